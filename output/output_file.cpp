// SPDX-License-Identifier: MIT
// Putting the text in place, on every system. The plan is decided once, when
// the target is opened, from what the system's calls found; closing carries
// it out, step by step, through the few calls each system gives
// (output_port.h). The text stays in memory until it is whole: nothing
// reaches the disk before.
//
// What a run reports, on every system:
//  1. "Conversion completed", status 0: the new text is under the name, on
//     the disk, and nothing of the run's stands beside it.
//  2. "Output file could not be written!", status 1: the name holds its old
//     text (a target the run created holds nothing and is gone) or the
//     whole new text, never a mix. Beside it stands at most one file of the
//     run's, the whole new text under the copy's documented name, and only
//     where a byte of the target changed.
//  3. An interrupted run never ends with status 0: on Linux it ends by the
//     signal, on Windows and DOS with status 1. What stands on the disk is
//     as after rule 2.
//  4. A file the run made and could not remove is never silent: the run
//     fails.
//  5. A write that fails may have changed bytes, however few it reports:
//     from the first write into the target on, the copy is kept.
// What becomes of the target is decided once, in Decide; what a failure or
// an interruption takes back is the record, Pending, below.
#include <cstring>

#include "config_image.h"
#include "output_port.h"

namespace qordext {
namespace {

using port::File;
using port::Result;

// What becomes of the target.
enum class Plan {
  Replace,  // the temporary file is what the target is, and takes its place
  InPlace,  // written over, behind a whole copy where the folder takes one
  Stream,   // no old text to keep: only written
  Fail      // nothing can be done without risking what the target holds
};

// What a failure or an interruption takes back; the handlers read nothing
// else. Its states:
//   none          nothing of this run's stands on the disk
//   pending       the temporary file, a target this run created, or both:
//                 removing them takes back all the run did
//   put in place  the text has the target's place: forgotten, nothing to remove
//   kept          the target is being written over: the temporary file holds
//                 the one whole new text, and is forgotten, so that it stays
// Each change of it goes with the step that changes the disk, interruptions
// held.
struct PendingFiles {
  bool temporary = false;
  bool created = false;
};

PendingFiles Pending;

// What the run knows of its text file, from CreateOutput to CloseOutput.
struct OutputFile {
  std::FILE* stream = nullptr;  // the text, in memory
  Plan plan = Plan::Fail;
  bool copy = false;     // a temporary file stands beside the target
  bool created = false;  // the target did not exist before this run
};

OutputFile Output;

// The longest text: every slot full, with a line feed between each two, and
// a NUL after it, which the memory stream may write and which ends it: no
// slot's text holds one, and Text holds nothing else before.
constexpr std::size_t TextCapacity = SlotCount * SlotSize + SlotCount;
char Text[TextCapacity];

// No text this tool writes holds a NUL byte, and a configuration holds
// many: an existing target that does, within what the longest text would
// cover, and that is not the configuration being read, is another
// program's data, most likely a second configuration named by mistake (two
// files that a wildcard matched). It is kept as it is. A target that cannot
// be read for this is written as before, as is an empty one; bytes that
// were read count, even where a later read failed.
bool IsAnotherProgramsData(const port::Target& target) {
  if (target.created || target.stream || target.input) return false;
  std::size_t size = 0;
  port::ReadStart(Text, sizeof Text, size);
  bool binary = false;
  for (std::size_t at = 0; at < size; ++at) {
    binary = binary || Text[at] == '\0';
    Text[at] = '\0';  // as it was: the text to come ends at its first NUL
  }
  return binary;
}

void TakeBack() {
  port::HoldInterruptions();
  RemovePending();
  port::ReleaseInterruptions();
}

// Decides what becomes of the target, and makes what that needs: the
// temporary file, given the old file's identity, or the copy that stands
// behind writing in place.
Plan Decide(const port::Target& target) {
  if (target.stream) return Plan::Stream;
  if (!target.beside) return Plan::InPlace;
  const Result made = port::CreateTemporary();
  if (made != Result::Done) return made == Result::Refused ? Plan::InPlace : Plan::Fail;
  Output.copy = true;
  if (target.shared) return Plan::InPlace;
  if (target.created) return Plan::Replace;
  switch (port::GiveIdentity(File::Temporary)) {
    case Result::Done:
      return Plan::Replace;
    case Result::Refused:
      return Plan::InPlace;
    case Result::Failed:
      break;
  }
  return Plan::Fail;
}

// Writes the whole text into the temporary file, puts it on the disk, and
// names it as whole. Refused: it cannot be named so, and is removed again:
// the target is written in place without a copy, as where none can be made.
Result WriteCopy(std::size_t size) {
  if (port::Write(File::Temporary, Text, size) != size || !port::Flush(File::Temporary))
    return Result::Failed;
  const Result named = port::NameWhole();
  if (named == Result::Refused) {
    port::HoldInterruptions();
    port::Remove(File::Temporary);
    Pending.temporary = false;
    port::ReleaseInterruptions();
    Output.copy = false;
  }
  return named;
}

// Writes the text over the target's own bytes, behind the whole copy
// written first where there is one, and on the disk with its name before a
// byte of the target changes. Another run writing the target is waited for
// first, with interruptions let in: nothing has changed yet. Then, with them
// held, its room is reserved, so that a full disk fails with not a byte
// changed; the text goes in from the start, the file is cut to its length
// only where it was longer, given back what the write (or the reservation)
// cleared, even where a step failed, and flushed; and only then is the copy
// removed. From the first write into the target on, that copy holds the one
// whole new text: a failure keeps it.
bool WriteInPlace(std::size_t size, bool copied) {
  if (Output.copy && !copied && WriteCopy(size) == Result::Failed) return false;
  if (Output.copy && !port::Flush(File::Folder)) return false;
  if (port::Lock() == Result::Failed) return false;
  port::HoldInterruptions();
  bool longer = false;
  bool changed = false;
  // Refused: the file system cannot reserve room, and it is written
  // without, as any program would write it.
  bool written = port::Reserve(size, longer) != Result::Failed;
  if (written) {
    // A write that fails may have changed bytes, however few it reports
    // (ntfs-3g overwrites the old ones, then fails for want of room): from
    // the first byte written on, the copy is kept.
    changed = size > 0;
    written = port::Write(File::Target, Text, size) == size && (!longer || port::Cut(size));
    changed = changed || (written && longer);
  }
  const bool given = port::GiveIdentity(File::Target) != Result::Failed;
  written = written && given && port::Flush(File::Target) &&
            (!Output.created || port::Flush(File::Folder));
  if (changed) Pending.temporary = false;  // kept, unless it goes below
  if (written) {
    Pending.created = false;  // put in place
    if (Output.copy) port::Remove(File::Temporary);
    Pending.temporary = false;
  }
  port::ReleaseInterruptions();
  return written;
}

// Carries out the plan for the text, `size` bytes in Text.
bool PutInPlace(std::size_t size) {
  bool copied = false;
  switch (Output.plan) {
    case Plan::Stream: {
      const bool written = port::Write(File::Target, Text, size) == size;
      if (written) Pending.created = false;
      return written;
    }
    case Plan::Replace: {
      const Result named = WriteCopy(size);
      if (named == Result::Failed) return false;
      if (named == Result::Done) {
        port::HoldInterruptions();
        const Result committed = port::Commit();
        if (committed == Result::Done) Pending = {};  // put in place
        port::ReleaseInterruptions();
        if (committed == Result::Done) return port::Flush(File::Folder);
        if (committed == Result::Failed) return false;
        // Refused: the one way on, as a move across file systems copies,
        // is to write the target in place, behind the copy just made.
        copied = true;
      }
      // Refused naming: in place with no copy, which WriteCopy removed.
      [[fallthrough]];
    }
    case Plan::InPlace:
      return WriteInPlace(size, copied);
    case Plan::Fail:
      break;
  }
  return false;
}

}  // namespace

void Record(File file) {
  if (file == File::Temporary) Pending.temporary = true;
  if (file == File::Target) Pending.created = true;
}

void RemovePending() {
  if (Pending.temporary) port::Remove(File::Temporary);
  if (Pending.created) port::Remove(File::Target);
  Pending = {};
}

void NoteInput(std::FILE* input, const PathChar* path) { port::IdentifyInput(input, path); }
void CatchInterruptions() { port::CatchInterruptions(); }

OutputOpening CreateOutput(const PathChar* path, std::FILE*& stream) {
  port::Target target;
  const OutputOpening opening = port::OpenTarget(path, target);
  if (opening != OutputOpening::Open) {
    port::CloseAll();
    return opening;
  }
  if (IsAnotherProgramsData(target)) {
    port::CloseAll();
    return OutputOpening::NotText;
  }
  Output.created = target.created;
  Output.plan = Decide(target);
  if (Output.plan != Plan::Fail) stream = Output.stream = port::OpenMemoryStream(Text, sizeof Text);
  if (Output.stream != nullptr) return OutputOpening::Open;
  TakeBack();
  port::CloseAll();
  return OutputOpening::NotPrepared;
}

bool CloseOutput() {
  bool written = port::CloseMemoryStream(Output.stream) && PutInPlace(std::strlen(Text));
  Output.stream = nullptr;
  if (!written) TakeBack();
  if (!port::CloseAll()) written = false;
  return written;
}

}  // namespace qordext
