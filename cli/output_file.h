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

#include <cstddef>
#include <cstdio>

namespace qordext {

#if defined(_WIN32)
using PathChar = wchar_t;  // wide, so that any file name opens
#else
using PathChar = char;
#endif

// Long enough for any path the system hands over: 4096 bytes on Linux,
// 32,767 UTF-16 units on Windows, which opens paths that long where the
// system allows them. DOS paths are at most 128 bytes, and there every byte
// of the stack counts.
#if defined(QORDEXT_FOR_DOS)
inline constexpr int PathCapacity = 128;
#elif defined(_WIN32)
inline constexpr int PathCapacity = 32768;
#else
inline constexpr int PathCapacity = 4096;
#endif

// What CreateOutput made of the target.
enum class OutputOpening {
  Open,        // `stream` is ready for the new text
  NotCreated,  // the target cannot be created or opened for writing
  NotPrepared  // it can, but its replacement could not be made ready
};

struct OutputFile {
  std::FILE* stream = nullptr;  // binary; what the export writes to
  bool replacing = false;       // false: `stream` is the target itself
  bool created = false;         // the target did not exist before this run
#if defined(_WIN32) || defined(QORDEXT_FOR_DOS)
  const PathChar* target = nullptr;  // the file replaced: the path given, or `resolved`
  // Left unset until written: clearing them would cost more instructions
  // than the conversion itself.
  PathChar resolved[PathCapacity];   // the file a link names
  PathChar temporary[PathCapacity];  // the file renamed over the target
#else
  const char* path = nullptr;  // as given
  // The target as opened and checked, kept open: the file replaced is this
  // one, and the text can still be written into it if the rename is refused.
  int target = -1;
  int folder = -1;                  // the folder of the file replaced
  int replacement = -1;             // the temporary file, while it is open
  const char* name = nullptr;       // the file's name in `folder`, within `resolved`
  bool kept = false;                // the temporary file holds the only whole text
  PathChar resolved[PathCapacity];  // the file's path, as found
  PathChar temporary[256];          // the temporary file's name in `folder`
#endif
};

// Creates the target `path` if it is absent, without changing a byte of it
// if it exists, and opens `output.stream` for the new text, which will be
// `size` bytes: a system that must find the room on the disk before it
// writes (DOS) looks for it first. Anything but Open leaves the target as it
// was, and removes it again if this run created it.
OutputOpening CreateOutput(const PathChar* path, std::size_t size, OutputFile& output);

// Flushes and closes the stream and puts the new text in place. Returns false
// when any step failed: a replaced target then keeps its old bytes, a new one
// is removed, and no temporary file is left. A target written in place holds
// what was written.
bool CloseOutput(OutputFile& output);

}  // namespace qordext
