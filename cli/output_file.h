// SPDX-License-Identifier: MIT
// The text file as the run writes it: a new text replaces the old file whole,
// or the old file stays as it was.
//
// Where it can, CreateOutput opens a temporary file beside the target (named
// ".NAME.qordext-XXXXXX", so that one left by a power cut says whose it is),
// and CloseOutput renames it over the target in one step. Where a rename would
// change what the user sees, or the system would refuse it, the target is
// written in place instead: a device or a FIFO, the console, a file with more
// than one hard link (every name must show the new text), a folder that takes
// no new file or lets none be renamed, and a file whose owner, group or
// extended attributes the new file could not be given.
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
// `image`: a system that must find the room on the disk before it writes
// (DOS) sizes it first. Anything but Open leaves the target as it was, and
// removes it again if this run created it. Each system keeps what it knows of
// the target to itself, from here to CloseOutput.
OutputOpening CreateOutput(const PathChar* path, const ConfigImage& image, std::FILE*& stream);

// Closes `stream`, the one CreateOutput opened, and puts the new text in
// place. Returns false when any step failed: a replaced target then keeps
// its old bytes, a new one is removed, and no temporary file is left but one
// that holds the only whole copy of the text.
bool CloseOutput(std::FILE* stream);

}  // namespace qordext
