// SPDX-License-Identifier: MIT
// Replacing the text file on POSIX systems: a temporary file in the target's
// folder, flushed to the disk, then rename(2) over the target.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>

#include "output_file.h"

namespace qordext {
namespace {

// Opens the target for writing, creating it when absent but never truncating
// it: until the rename its old bytes stay. Opening it, rather than looking at
// it, is what tells a file that cannot be created from one that can.
int OpenTarget(const char* path, bool& created) {
  int target = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  created = target >= 0;
  if (target < 0 && errno == EEXIST) target = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  return target;
}

// The file that `path` names. A symbolic link stays a link: the file it
// points to is the one replaced, in that file's own folder. A file this run
// created is none: O_EXCL creates no file through a link.
const char* ResolveTarget(const char* path, bool created, char (&resolved)[PathCapacity]) {
  struct stat link;
  if (created || (lstat(path, &link) == 0 && !S_ISLNK(link.st_mode))) return path;
  static_assert(PathCapacity >= PATH_MAX, "realpath writes up to PATH_MAX bytes");
  return realpath(path, resolved);
}

// Makes the temporary file beside `target`, with the mode of the file it will
// replace and, where this process may give them, its owner and group. Returns
// its descriptor, or -1 with nothing left.
int CreateTemporary(std::string_view target, const struct stat& old, bool created,
                    char (&temporary)[PathCapacity]) {
  constexpr std::string_view Suffix = ".qordext-XXXXXX";
  const std::size_t folder = target.rfind('/') + 1;  // 0 when there is no '/'
  if (target.size() + 1 + Suffix.size() >= PathCapacity) return -1;
  // std::copy, not string_view::copy: that one can throw, and would bring the
  // shared C++ runtime in.
  char* end = std::copy(target.begin(), target.begin() + folder, temporary);
  *end++ = '.';
  end = std::copy(target.begin() + folder, target.end(), end);
  *std::copy(Suffix.begin(), Suffix.end(), end) = '\0';
  const int file = mkstemp(temporary);
  if (file < 0) return -1;
  // A file this run created is its own already. Otherwise owner and group,
  // else the group alone, else the file stays this process's own; before the
  // mode, since a change of owner clears set-user-ID bits.
  if (!created) {
    const bool given = fchown(file, old.st_uid, old.st_gid) == 0 ||
                       fchown(file, static_cast<uid_t>(-1), old.st_gid) == 0;
    static_cast<void>(given);
  }
  if (fchmod(file, old.st_mode & 07777) != 0) {
    close(file);
    unlink(temporary);
    return -1;
  }
  return file;
}

// A regular file with one name, and not the console: a rename leaves it
// looking the same. A FIFO or a device is no file to replace, a second hard
// link would go on showing the old text, and a standard output redirected to
// the file (as /dev/stdout names it) would be parted from it.
bool IsReplaceable(const struct stat& old, bool created) {
  if (!S_ISREG(old.st_mode) || old.st_nlink != 1) return false;
  struct stat console;
  return created || fstat(STDOUT_FILENO, &console) != 0 || console.st_dev != old.st_dev ||
         console.st_ino != old.st_ino;
}

}  // namespace

bool CreateOutput(const char* path, OutputFile& output) {
  const int target = OpenTarget(path, output.created);
  if (target < 0) return false;
  struct stat old;
  if (fstat(target, &old) != 0) {
    close(target);
    if (output.created) unlink(path);
    return false;
  }

  output.target = path;
  const char* resolved = nullptr;
  if (IsReplaceable(old, output.created) &&
      (resolved = ResolveTarget(path, output.created, output.resolved)) != nullptr) {
    const int temporary = CreateTemporary(resolved, old, output.created, output.temporary);
    if (temporary >= 0) {
      close(target);  // opened for writing, never written
      output.target = resolved;
      output.stream = fdopen(temporary, "wb");
      if (output.stream != nullptr) {
        output.replacing = true;
        return true;
      }
      close(temporary);
      unlink(output.temporary);
      if (output.created) unlink(path);
      return false;
    }
  }

  // In place: the descriptor already open is the target, so a FIFO sees one
  // writer only. A regular file starts empty, as it would have with "wb".
  if ((S_ISREG(old.st_mode) && ftruncate(target, 0) != 0) ||
      (output.stream = fdopen(target, "wb")) == nullptr) {
    close(target);
    if (output.created) unlink(path);
    return false;
  }
  return true;
}

bool CloseOutput(OutputFile& output) {
  bool written = std::ferror(output.stream) == 0;
  // An existing file has something to lose: its replacement must be on the
  // disk before the rename, or a power cut could leave it empty.
  if (written && output.replacing && !output.created)
    written = std::fflush(output.stream) == 0 && fsync(fileno(output.stream)) == 0;
  // Closing flushes what is still buffered, and fails if that fails.
  if (std::fclose(output.stream) != 0) written = false;
  output.stream = nullptr;
  if (!output.replacing) return written;
  if (written && rename(output.temporary, output.target) == 0) return true;
  unlink(output.temporary);
  // The target did not exist before: as it was is gone.
  if (output.created) unlink(output.target);
  return false;
}

}  // namespace qordext
