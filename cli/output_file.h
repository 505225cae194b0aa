// SPDX-License-Identifier: MIT
// The text file as the run writes it: a new text replaces the old file whole,
// or the old file stays as it was.
//
// What becomes of the file is decided once, by CreateOutput: where it can, it
// opens a temporary file beside the target (named ".NAME.qordext-XXXXXX" on
// Linux and Windows, QORDEXT.Tnn on DOS, so that one left by a power cut says
// whose it is), and CloseOutput puts it in the target's place in one step.
// Where a rename would change what the user sees, or the system would refuse
// it, the target is written in place instead (on Linux behind a whole copy
// of the new text, where its folder takes one): a device or a FIFO, the
// console or a file the caller holds open, a file with more than one hard
// link (every name must show the new text), a folder that takes no new file
// or lets none be renamed, and a file whose owner, group or extended
// attributes the new file could not be given, or cannot even be seen.
//
// Each system keeps in its own file what it knows of the target, the stream
// among it, from CreateOutput to CloseOutput, and one record of what a
// signal or Ctrl+C must remove, named alike on every system: the pending
// temporary file, and a pending target that the run created.
#pragma once

#include <cstdio>

#include "config_image.h"

namespace qordext {

#if defined(_WIN32)
using PathChar = wchar_t;  // wide, so that any file name opens
#else
using PathChar = char;
#endif

// What CreateOutput made of the target.
enum class OutputOpening {
  Open,        // `stream` is ready for the new text
  NotCreated,  // the target cannot be created or opened for writing
  NotPrepared  // it can, but its replacement could not be made ready
};

// Creates the target `path` if it is absent, without changing a byte of it
// if it exists, and sets `stream` to a binary stream for the text of
// `image`. Only DOS looks at `image`: it must find the room on the disk
// before it writes, and sizes the text first. Anything but Open leaves the
// target as it was, and removes it again if this run created it.
OutputOpening CreateOutput(const PathChar* path, const ConfigImage& image, std::FILE*& stream);

// Closes the stream that CreateOutput set, and puts the new text in place.
// Returns false when any step failed: a replaced target then keeps its old
// bytes, a new one is removed, and no temporary file is left but one that
// holds the only whole copy of the text.
bool CloseOutput();

}  // namespace qordext
