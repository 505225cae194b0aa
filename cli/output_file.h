// SPDX-License-Identifier: MIT
// The text file as the run writes it: a new text replaces the old file whole,
// or the old file stays as it was.
//
// Where it can, CreateOutput opens a temporary file beside the target (named
// ".NAME.qordext-XXXXXX", so that one left by a power cut says whose it is),
// and CloseOutput renames it over the target in one step. Where a rename would
// change what the user sees, the target is written in place instead: a device
// or a FIFO, a file with more than one hard link (every name must show the new
// text), or a folder that takes no new file.
#pragma once

#include <cstdio>

namespace qordext {

#if defined(_WIN32)
using PathChar = wchar_t;  // wide, so that any file name opens
#else
using PathChar = char;
#endif

// Long enough for any path the system hands over; a longer one is written in
// place.
inline constexpr int PathCapacity = 4096;

struct OutputFile {
  std::FILE* stream = nullptr;       // binary; what the export writes to
  bool replacing = false;            // false: `stream` is the target itself
  bool created = false;              // the target did not exist before this run
  const PathChar* target = nullptr;  // the file replaced: the path given, or `resolved`
  // Left unset until written: clearing 8 KB would cost more instructions than
  // the conversion itself.
  PathChar resolved[PathCapacity];   // the file a symbolic link names
  PathChar temporary[PathCapacity];  // the file renamed over the target
};

// Creates the target `path` if it is absent, without changing a byte of it
// if it exists, and opens `output.stream` for the new text. Returns false,
// having left nothing behind, when the target cannot be created or opened for
// writing.
bool CreateOutput(const PathChar* path, OutputFile& output);

// Flushes and closes the stream and puts the new text in place. Returns false
// when any step failed: a replaced target then keeps its old bytes, a new one
// is removed, and no temporary file is left. A target written in place holds
// what was written.
bool CloseOutput(OutputFile& output);

}  // namespace qordext
