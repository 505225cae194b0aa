// SPDX-License-Identifier: MIT
// Putting the text in place, on every system. The plan is decided once, when
// the target is opened, from what the system's calls found; closing carries
// it out, step by step, through the few calls each system gives
// (output_port.h). The text stays in memory until it is whole: nothing
// reaches the disk before. The code below says which rule each step keeps.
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
//
// What becomes of the target, decided when it is opened (Plan):
//  6. Replaced, where a new file may take its place and be what it is: the
//     temporary file beside it is given the old file's identity, written
//     whole, flushed, named whole, and renamed over it; then the folder is
//     flushed. Until the rename the target is as it was.
//  7. Written in place behind a copy, where a new file in its place would
//     part a name, a holder or a right from it, or be refused: the whole text
//     is first written into the temporary file, flushed and named whole,
//     with the folder flushed; then the target is written over (rule 9).
//  8. Written in place alone, where no file may stand beside it or its
//     folder refuses one: as rule 7, without the copy.
//  9. Writing in place waits for another run writing the target in place,
//     then, interruptions held, reserves the room (a full disk fails with not
//     a byte changed), writes from the start, cuts only where the old text
//     was longer, gives back what the write cleared (even where a step
//     failed), and flushes; only then is the copy removed.
// 10. Only written: a device, a FIFO, a terminal, which has no old text to
//     keep.
// 11. Refused, with the target as it was: another program's data (a NUL
//     byte near its start, and not the input), or a right of it the run could
//     not give back, or a step that failed before anything was written.
// 12. A full or failing disk (Failed) is never a reason for a less safe
//     plan: it ends the run (rule 2). Only a refusal (Refused) leads on to
//     another way: a rename refused at the end writes the target in place
//     behind the copy just made (rule 7); a copy that cannot be named whole
//     is removed, and the target written in place alone (rule 8).
//
// What a failure or an interruption takes back (the record, State): each of
// the run's two files is in one state, and changes only so:
//   Absent  -> Pending  the port made it (the target, or the temporary file)
//   Pending -> Absent   removed again: a failure, an interruption, a copy
//                       that cannot be named whole
//   Pending -> Kept     the copy, once a byte of the target may have changed
//   Pending -> Placed   the new text took the target's place: by the rename,
//                       or written whole into a target the run created
//   Kept    -> Absent   the copy, removed once the target is whole on the disk
// 13. Each change of the record goes with the step that changes the disk,
//     interruptions held, so that an interruption comes between steps, never
//     inside one.
// 14. A failure or an interruption removes what is Pending, and only that:
//     a Kept copy and a Placed text stay (rules 2 and 3).
#include <cstring>

#include "config_image.h"
#include "output_port.h"

namespace qordext {
namespace {

using port::File;
using port::Result;

// What becomes of the target.
enum class Plan {
  Replace,     // rule 6
  BehindCopy,  // rule 7: written in place, behind a whole copy
  InPlace,     // rule 8: written in place alone
  Stream,      // rule 10
  Fail         // rule 11
};

// What a file of the run's is to a failure or an interruption (rules 13
// and 14).
enum class State {
  Absent,   // none of the run's: it was there before, or it is gone
  Pending,  // made by the run, and not yet the text: removed on failure
  Kept,     // the copy, the one whole new text while the target is mixed
  Placed    // the new text, in the target's place
};

// One state for the target and one for the temporary file. The ports'
// handlers read it, through the RemovePending they are given.
State Files[2];

// The state of File::Target or File::Temporary.
State& Of(File file) { return Files[file == File::Target ? 0 : 1]; }

// Sets `file` from one state to the next, where it is in `from` (the
// transitions above).
void Move(File file, State from, State to) {
  if (Of(file) == from) Of(file) = to;
}

// What the run knows of its text file, from CreateOutput to CloseOutput.
struct OutputFile {
  std::FILE* stream = nullptr;  // the text, in memory
  Plan plan = Plan::Fail;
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
  if (!target.regular || target.created || target.input) return false;
  std::size_t size = 0;
  port::ReadStart(Text, sizeof Text, size);
  bool binary = false;
  for (std::size_t at = 0; at < size; ++at) {
    binary = binary || Text[at] == '\0';
    Text[at] = '\0';  // as it was: the text to come ends at its first NUL
  }
  return binary;
}

// Notes that `file` is the run's, made by the port: called in one step with
// the making, interruptions held (rule 13).
void Record(File file) { Move(file, State::Absent, State::Pending); }

// Removes what is Pending, and only that (rule 14), and forgets it. Called
// with interruptions held: by the failure path, and by the ports' handlers.
void RemovePending() {
  for (const File file : {File::Temporary, File::Target}) {
    if (Of(file) == State::Pending) port::Remove(file);
    Of(file) = State::Absent;
  }
}

// Whether the temporary file stands beside the target.
bool HasCopy() { return Of(File::Temporary) != State::Absent; }

// Rules 2, 3 and 14.
void TakeBack() {
  port::HoldInterruptions();
  RemovePending();
  port::ReleaseInterruptions();
}

// The plan, from what OpenTarget found (rules 6 to 11): the first row that
// holds decides. Above each row, the tests that show it.
Plan PlanFor(const port::Target& target) {
  // FifoTarget.IsWrittenDirectly
  if (!target.regular) return Plan::Stream;
  // RightNotGivenBack.IsFoundBeforeAnythingChanges
  if (!target.rights_kept) return Plan::Fail;
  // AppendOnlyFolder.IsWrittenInPlaceAndKeepsNoOtherFile
  if (!target.folder_takes_files) return Plan::InPlace;
  // HardLinkedTarget.IsWrittenInPlaceAndBothNamesShowTheText
  if (target.links) return Plan::BehindCopy;
  // HeldByTheCaller.IsWrittenInPlace, HeldTarget.IsWrittenInPlace (Windows)
  if (target.held) return Plan::BehindCopy;
  // ReplacedTarget.KeepsModeOwnerAndGroup, ConcurrentRuns.BothCreateTheFile
  return Plan::Replace;
}

// The plan once the temporary file is made (CreateTemporary came to
// `made`), and given the old file's identity where it is to replace it
// (GiveIdentity came to `given`; a target the run created has none to
// give). A refusal leads on to another way, a failure ends the run (rule 12).
Plan PlanMade(Plan plan, Result made, Result given) {
  // TargetInALockedFolder.IsWrittenInPlace
  if (made == Result::Refused) return Plan::InPlace;
  // NoInodeLeft.LeavesTheOldTextWhole
  if (made == Result::Failed) return Plan::Fail;
  if (plan != Plan::Replace || given == Result::Done) return plan;
  // StickyFolder.WritesAnotherUsersFileInPlace
  if (given == Result::Refused) return Plan::BehindCopy;
  // OwnerNotGiven.WritesInPlaceUnlessTheDiskFails
  return Plan::Fail;
}

// How often the target is opened before it is refused where other
// programs keep making, replacing or removing what its name leads to: four
// looks at the name, each of which may make it first.
constexpr int Opens = 8;

// Opens the target, making it first where it is absent, and records what
// it made, in one step with the making (rule 13).
Result Open(const PathChar* path, port::Target& target) {
  for (int open = 0; open < Opens; ++open) {
    target = {};
    const Result opened = port::OpenTarget(path, target);
    if (opened != Result::Done) return opened;
    if (target.absent) {
      port::HoldInterruptions();
      const Result made = port::CreateTarget();
      if (made == Result::Done) Record(File::Target);
      port::ReleaseInterruptions();
      // Done: opened next. Refused: another program made it meanwhile.
      if (made == Result::Failed) return Result::Refused;
    } else if (target.again) {
      TakeBack();  // the name leads elsewhere now: what the run made goes
    } else {
      return Result::Done;
    }
  }
  return Result::Refused;
}

// Makes what the plan needs: the temporary file, given the old file's
// identity where it replaces the target, or the copy behind writing in
// place. It is recorded in one step with its making (rule 13).
Plan Prepare(const port::Target& target, Plan plan) {
  if (plan != Plan::Replace && plan != Plan::BehindCopy) return plan;
  port::HoldInterruptions();
  const Result made = port::CreateTemporary();
  if (made == Result::Done) Record(File::Temporary);
  port::ReleaseInterruptions();
  const bool give = made == Result::Done && plan == Plan::Replace && !target.created;
  return PlanMade(plan, made, give ? port::GiveIdentity() : Result::Done);
}

// Writes the whole text into the temporary file, gives a replacement back
// what the write cleared of the old file's identity (rule 6), puts it on
// the disk, and names it as whole. Refused: it cannot be named so, and is
// removed again: the target is written in place without a copy, as where
// none can be made.
Result WriteCopy(std::size_t size) {
  if (port::Write(File::Temporary, Text, size) != size ||
      port::GiveBack(File::Temporary) != Result::Done || !port::Flush(File::Temporary))
    return Result::Failed;
  const Result named = port::NameWhole();
  if (named == Result::Refused) {
    port::HoldInterruptions();  // rules 12 and 13
    port::Remove(File::Temporary);
    Move(File::Temporary, State::Pending, State::Absent);
    port::ReleaseInterruptions();
  }
  return named;
}

// Writes the text over the target's own bytes (rule 9), behind the whole
// copy written first where there is one (rule 7), and on the disk with its
// name before a byte of the target changes. Another run writing the target
// is waited for first, with interruptions let in: nothing has changed yet.
// From the first write into the target on, the copy holds the one whole
// new text: a failure keeps it (rules 2 and 5).
bool WriteInPlace(std::size_t size, bool copied) {
  if (HasCopy() && !copied && WriteCopy(size) == Result::Failed) return false;
  if (HasCopy() && !port::Flush(File::Folder)) return false;
  if (port::Lock() == Result::Failed) return false;
  port::HoldInterruptions();
  bool longer = false;
  bool changed = false;
  // Refused: the file system cannot reserve room, and it is written
  // without, as any program would write it.
  bool written = port::Reserve(size, longer) != Result::Failed;
  if (written) {
    // Rule 5: a write may change bytes however few it reports (ntfs-3g
    // overwrites the old ones, then fails for want of room).
    changed = size > 0;
    const bool wrote = port::Write(File::Target, Text, size) == size;
    written = wrote && (!longer || port::Cut(size));
    // Not cut (DOSBox's disk images): the old text's start goes back where
    // the port kept it, so that the target holds its old text whole (rule 2).
    if (wrote && !written) port::PutBack(size);
    changed = changed || (written && longer);
  }
  const bool given = port::GiveBack(File::Target) != Result::Failed;
  // A target the run created has its name on the disk too (rule 1).
  written = written && given && port::Flush(File::Target) &&
            (Of(File::Target) != State::Pending || port::Flush(File::Folder));
  if (changed) Move(File::Temporary, State::Pending, State::Kept);
  if (written) {
    Move(File::Target, State::Pending, State::Placed);
    if (HasCopy()) port::Remove(File::Temporary);  // rule 9
    Of(File::Temporary) = State::Absent;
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
      if (written) Move(File::Target, State::Pending, State::Placed);
      return written;
    }
    case Plan::Replace: {
      const Result named = WriteCopy(size);
      if (named == Result::Failed) return false;
      if (named == Result::Done) {
        port::HoldInterruptions();
        const Result committed = port::Commit();
        if (committed == Result::Done) {  // rule 6: the copy is the target now
          Move(File::Temporary, State::Pending, State::Placed);
          Move(File::Target, State::Pending, State::Placed);
        }
        port::ReleaseInterruptions();
        if (committed == Result::Done) return port::Flush(File::Folder);
        if (committed == Result::Failed) return false;
        // Refused: the one way on, as a move across file systems copies,
        // is to write the target in place, behind the copy just made
        // (rule 12).
        copied = true;
      }
      // Refused naming: in place with no copy, which WriteCopy removed
      // (rule 12).
      [[fallthrough]];
    }
    case Plan::BehindCopy:
    case Plan::InPlace:
      return WriteInPlace(size, copied);
    case Plan::Fail:
      break;
  }
  return false;
}

}  // namespace

void NoteInput(std::FILE* input, const PathChar* path) { port::IdentifyInput(input, path); }
void CatchInterruptions() { port::CatchInterruptions(RemovePending); }

OutputOpening CreateOutput(const PathChar* path, std::FILE*& stream) {
  port::Target target;
  const Result opened = Open(path, target);
  Plan plan = opened == Result::Done ? PlanFor(target) : Plan::Fail;
  OutputOpening opening =
      opened == Result::Refused ? OutputOpening::NotCreated : OutputOpening::NotPrepared;
  if (plan != Plan::Fail && IsAnotherProgramsData(target)) {  // rule 11
    plan = Plan::Fail;
    opening = OutputOpening::NotText;
  }
  if (plan != Plan::Fail) Output.plan = plan = Prepare(target, plan);
  if (plan != Plan::Fail) stream = Output.stream = port::OpenMemoryStream(Text, sizeof Text);
  if (Output.stream != nullptr) return OutputOpening::Open;
  TakeBack();  // rule 2
  port::CloseAll();
  return opening;
}

bool CloseOutput() {
  bool written = port::CloseMemoryStream(Output.stream) && PutInPlace(std::strlen(Text));
  Output.stream = nullptr;
  if (!written) TakeBack();
  if (!port::CloseAll()) written = false;
  return written;
}

}  // namespace qordext
