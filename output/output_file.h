// SPDX-License-Identifier: MIT
// The text file as the run writes it: a new text replaces the old file whole,
// or the old file stays as it was.
//
// What becomes of the file is decided once, by CreateOutput, when the target
// is opened; CloseOutput only carries it out (output_file.cpp). Where it can,
// the new text goes to a temporary file beside the target, which then takes
// the target's name. Where that would change what the user sees, or the
// system refuses it, the target is written in place, behind a whole copy of
// the new text where its folder takes one. A device, a FIFO or the console is
// only written.
#pragma once

#include <cstdio>

namespace qordext {

#if defined(_WIN32)
using PathChar = wchar_t;  // wide, so that any file name opens
#else
using PathChar = char;
#endif

// Sets what an interruption from outside (Ctrl+C, a signal, the console
// closed) does to the run: called once, at its start, so that one that comes
// before the text file is opened ends the run as one that comes after does.
void CatchInterruptions();

// What CreateOutput made of the target.
enum class OutputOpening {
  Open,         // `stream` is ready for the new text
  NotCreated,   // the target cannot be created or opened for writing
  NotPrepared,  // it can, but its new text could not be made ready
  NotText       // it is another program's data, which stays as it is
};

// Notes which file the run reads its configuration from, while `input` is
// open, so that CreateOutput knows it again when the same file is the target.
void NoteInput(std::FILE* input, const PathChar* path);

// Creates the target `path` if it is absent, without changing a byte of it
// if it exists, and sets `stream` to a binary stream for the new text, which
// stays in memory until CloseOutput. Anything but Open leaves the target as
// it was, and removes it again if this run created it. An existing file that
// holds a NUL byte near its start, and is not the input, is NotText: no text
// this tool writes holds one, and a configuration does.
OutputOpening CreateOutput(const PathChar* path, std::FILE*& stream);

// Closes the stream that CreateOutput set, and puts the new text in place.
// Returns true once it is on the disk. Returns false when any step failed:
// the target then holds its old text (a new one is removed again), unless it
// was being written over, in which case a whole copy of the new text stays
// beside it.
bool CloseOutput();

}  // namespace qordext
