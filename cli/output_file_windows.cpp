// SPDX-License-Identifier: MIT
// Replacing the text file on Windows: a temporary file in the target's folder,
// flushed to the disk, then ReplaceFileW over the target, which keeps the old
// file's attributes and access rights.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "output_file.h"

namespace qordext {
namespace {

constexpr DWORD Sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the target for writing, creating it when absent but never truncating
// it: until the replace its old bytes stay. Opening it, rather than looking at
// it, is what tells a file that cannot be created from one that can.
HANDLE OpenTarget(const wchar_t* path, bool& created) {
  const HANDLE target = CreateFileW(path, GENERIC_WRITE, Sharing, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  created = target != INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS;
  return target;
}

// A plain file on a disk with one name: one that a replace leaves looking the
// same. NUL and CON are character devices; a file with hard links would lose
// them.
bool IsReplaceable(HANDLE target) {
  BY_HANDLE_FILE_INFORMATION information;
  return GetFileType(target) == FILE_TYPE_DISK &&
         GetFileInformationByHandle(target, &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         information.nNumberOfLinks == 1;
}

// Appends `text` to `path` at `length`, keeping it NUL-terminated.
bool Append(wchar_t (&path)[PathCapacity], int& length, const wchar_t* text, int count) {
  if (count >= PathCapacity - length) return false;
  wmemcpy(path + length, text, static_cast<std::size_t>(count));
  length += count;
  path[length] = L'\0';
  return true;
}

// Makes the temporary file beside `target`, named for the target and this
// process. Returns its handle, or INVALID_HANDLE_VALUE with nothing left.
HANDLE CreateTemporary(const wchar_t* target, wchar_t (&temporary)[PathCapacity]) {
  const wchar_t* slash = std::wcsrchr(target, L'\\');
  const int folder = slash == nullptr ? 0 : static_cast<int>(slash - target) + 1;
  const int name = static_cast<int>(std::wcslen(target + folder));
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    wchar_t suffix[32];
    const int digits = _snwprintf(suffix, 32, L".qordext-%lx%02u", GetCurrentProcessId(), attempt);
    int length = 0;
    if (digits < 0 || !Append(temporary, length, target, folder) ||
        !Append(temporary, length, L".", 1) || !Append(temporary, length, target + folder, name) ||
        !Append(temporary, length, suffix, digits))
      return INVALID_HANDLE_VALUE;
    const HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

std::FILE* Stream(HANDLE file) {
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (descriptor < 0) return nullptr;
  std::FILE* stream = _fdopen(descriptor, "wb");
  if (stream == nullptr) _close(descriptor);
  return stream;
}

}  // namespace

bool CreateOutput(const wchar_t* path, OutputFile& output) {
  const HANDLE target = OpenTarget(path, output.created);
  if (target == INVALID_HANDLE_VALUE) return false;

  // The final path: a link's target is the file replaced, in its own folder.
  output.target = path;
  if (IsReplaceable(target)) {
    const DWORD length = GetFinalPathNameByHandleW(target, output.resolved, PathCapacity,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length > 0 && length < PathCapacity) {
      const HANDLE temporary = CreateTemporary(output.resolved, output.temporary);
      if (temporary != INVALID_HANDLE_VALUE) {
        CloseHandle(target);  // opened for writing, never written
        output.target = output.resolved;
        output.stream = Stream(temporary);
        if (output.stream != nullptr) {
          output.replacing = true;
          return true;
        }
        CloseHandle(temporary);
        DeleteFileW(output.temporary);
        if (output.created) DeleteFileW(path);
        return false;
      }
    }
  }

  // In place: a disk file starts empty, as it would have with "wb".
  const bool disk = GetFileType(target) == FILE_TYPE_DISK;
  if ((disk && !SetEndOfFile(target)) || (output.stream = Stream(target)) == nullptr) {
    CloseHandle(target);
    if (output.created) DeleteFileW(path);
    return false;
  }
  return true;
}

bool CloseOutput(OutputFile& output) {
  bool written = std::ferror(output.stream) == 0;
  // An existing file has something to lose: its replacement must be on the
  // disk before the replace, or a power cut could leave it empty.
  if (written && output.replacing && !output.created) {
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(output.stream)));
    written = std::fflush(output.stream) == 0 && FlushFileBuffers(file) != 0;
  }
  // Closing flushes what is still buffered, and fails if that fails.
  if (std::fclose(output.stream) != 0) written = false;
  output.stream = nullptr;
  if (!output.replacing) return written;
  if (written && ReplaceFileW(output.target, output.temporary, nullptr,
                              REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
    return true;
  DeleteFileW(output.temporary);
  // The target did not exist before: as it was is gone.
  if (output.created) DeleteFileW(output.target);
  return false;
}

}  // namespace qordext
