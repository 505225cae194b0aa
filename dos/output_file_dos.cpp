// SPDX-License-Identifier: MIT
// Replacing the text file on DOS. Its rename cannot replace a file, so the
// new text goes to a temporary file in the target's folder, which is
// committed to the disk and closed; then the old file is deleted and the
// temporary file renamed to its name. Until the delete the old file is
// whole; between the two steps the new text stands whole under the
// temporary name, QORDEXT.Tnn, so nothing is lost.
#include <stdio.h>
#include <unistd.h>

#include "output_file.h"

namespace qordext {
namespace {

// QORDEXT.T00 to QORDEXT.T99, in the target's folder: 8.3 names that say
// whose they are. One left by a power cut is skipped, never overwritten: it
// may hold the only copy of a text.
FILE* CreateTemporary(const char* target, char (&temporary)[PathCapacity]) {
  int folder = 0;
  for (int i = 0; target[i] != '\0'; ++i)
    if (target[i] == '\\' || target[i] == '/' || target[i] == ':') folder = i + 1;
  constexpr char Name[] = "QORDEXT.T00";
  if (folder + static_cast<int>(sizeof Name) > PathCapacity) return nullptr;
  for (int i = 0; i < folder; ++i) temporary[i] = target[i];
  for (int i = 0; i < static_cast<int>(sizeof Name); ++i) temporary[folder + i] = Name[i];
  char* const digits = temporary + folder + sizeof Name - 3;
  for (int number = 0; number < 100; ++number) {
    digits[0] = static_cast<char>('0' + number / 10);
    digits[1] = static_cast<char>('0' + number % 10);
    FILE* existing = fopen(temporary, "rb");
    if (existing != nullptr) {
      fclose(existing);
      continue;
    }
    return fopen(temporary, "wb");
  }
  return nullptr;
}

}  // namespace

OutputOpening CreateOutput(const char* path, OutputFile& output) {
  // Open the target without truncating it, or create it: either tells that
  // it can be written, and an existing one keeps its bytes until the end.
  FILE* target = fopen(path, "r+b");
  output.created = target == nullptr;
  if (target == nullptr) target = fopen(path, "wb");
  if (target == nullptr) return OutputOpening::NotCreated;
  output.target = path;

  // A device (NUL, CON, PRN) is written as it is.
  if (isatty(fileno(target))) {
    output.stream = target;
    return OutputOpening::Open;
  }
  fclose(target);  // opened for writing, never written
  output.stream = CreateTemporary(path, output.temporary);
  if (output.stream != nullptr) {
    output.replacing = true;
    return OutputOpening::Open;
  }
  // No new file in its folder (a full directory, a write-protected disk):
  // in place, truncated as before.
  output.stream = fopen(path, "wb");
  if (output.stream == nullptr && output.created) remove(path);
  return output.stream != nullptr ? OutputOpening::Open : OutputOpening::NotCreated;
}

bool CloseOutput(OutputFile& output) {
  bool written = ferror(output.stream) == 0;
  // The new text goes to the disk before the old one is deleted.
  if (written && output.replacing) written = fsync(fileno(output.stream)) == 0;
  if (fclose(output.stream) != 0) written = false;
  output.stream = nullptr;
  if (!output.replacing) return written;
  if (!written || remove(output.target) != 0) {
    remove(output.temporary);
    if (output.created) remove(output.target);
    return false;
  }
  // The old file is gone: from here on the temporary file holds the text,
  // and is kept even if the rename fails.
  return rename(output.temporary, output.target) == 0;
}

}  // namespace qordext
