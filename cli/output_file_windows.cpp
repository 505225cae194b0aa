// SPDX-License-Identifier: MIT
// Replacing the text file on Windows: a temporary file in the target's folder,
// flushed to the disk, then ReplaceFileW over the target, which keeps the old
// file's attributes and access rights. Ctrl+C, Ctrl+Break or closing the
// console before the replace removes the temporary file, and a target that
// this run created.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <aclapi.h>

#include <cstdio>
#include <cwchar>

#include "output_file.h"

namespace qordext {
namespace {

// Long enough for any path: Windows opens paths of up to 32,767 UTF-16
// units where the system allows them.
constexpr int PathCapacity = 32768;

// What the run knows of its text file, from CreateOutput to CloseOutput.
struct OutputFile {
  std::FILE* stream = nullptr;      // binary; what the export writes to
  bool replacing = false;           // false: `stream` is the target itself
  bool created = false;             // the target did not exist before this run
  const wchar_t* target = nullptr;  // the file replaced: the path given, or `resolved`
  wchar_t resolved[PathCapacity];   // the file a link names
  wchar_t temporary[PathCapacity];  // the file that replaces the target
};

OutputFile Output;

constexpr DWORD Sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What ending the run from the console removes: the temporary file, while the
// old file still stands, and a target this run created. The console's handler
// runs on a thread of its own: the lock keeps it from running while the
// replace and this record change.
CRITICAL_SECTION Pending;
const wchar_t* PendingTemporary;
const wchar_t* PendingCreated;

BOOL WINAPI RemovePending(DWORD) {
  EnterCriticalSection(&Pending);
  // Open with their deletion shared: each goes once its last handle closes,
  // which ending the process does.
  if (PendingTemporary != nullptr) DeleteFileW(PendingTemporary);
  if (PendingCreated != nullptr) DeleteFileW(PendingCreated);
  ExitProcess(1);
}

void Forget(const wchar_t*& pending) {
  EnterCriticalSection(&Pending);
  pending = nullptr;
  LeaveCriticalSection(&Pending);
}

// Whether `path` names the file open as `target`: the same volume and file
// index. A path the system gave back for an open file is checked all the
// same: for a "\\?\" path that ends in a dot, Wine names the file without it.
bool NamesFile(const wchar_t* path, const BY_HANDLE_FILE_INFORMATION& target) {
  const HANDLE file =
      CreateFileW(path, 0, Sharing, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION found;
  const bool same = GetFileInformationByHandle(file, &found) &&
                    found.dwVolumeSerialNumber == target.dwVolumeSerialNumber &&
                    found.nFileIndexHigh == target.nFileIndexHigh &&
                    found.nFileIndexLow == target.nFileIndexLow;
  CloseHandle(file);
  return same;
}

// Removes the target this run created: the file found for it once that is
// known, else the path given, unless that is a link (DeleteFileW would
// remove the link, and the file made through it is elsewhere).
void RemoveCreated(const OutputFile& output, const wchar_t* path) {
  if (!output.created) return;
  if (output.target == output.resolved) {
    DeleteFileW(output.resolved);
  } else {
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
      DeleteFileW(path);
  }
  Forget(PendingCreated);
}

#if defined(QORDEXT_TEST_REPLACE_FAULT)
// A test build: the replace fails as its documentation says it may, with
// the old file moved away and the new one under its own name.
BOOL Replace(const wchar_t* target, const wchar_t*) {
  DeleteFileW(target);
  SetLastError(QORDEXT_TEST_REPLACE_FAULT);
  return FALSE;
}
#else
BOOL Replace(const wchar_t* target, const wchar_t* temporary) {
  return ReplaceFileW(target, temporary, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                      nullptr);
}
#endif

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
bool IsReplaceable(HANDLE target, BY_HANDLE_FILE_INFORMATION& information) {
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
// process. The part taken from the target's name is shortened, never within
// a surrogate pair, so that the name fits the 255 UTF-16 units of one name.
// Returns its handle, or INVALID_HANDLE_VALUE with the error set and nothing
// left.
HANDLE CreateTemporary(const wchar_t* target, wchar_t (&temporary)[PathCapacity]) {
  constexpr int NameLimit = 255;
  constexpr int Suffix = 9 + 8 + 2;  // ".qordext-", the process in hex, the attempt
  const wchar_t* slash = std::wcsrchr(target, L'\\');
  const int folder = slash == nullptr ? 0 : static_cast<int>(slash - target) + 1;
  int name = static_cast<int>(std::wcslen(target + folder));
  if (name > NameLimit - 1 - Suffix) {
    name = NameLimit - 1 - Suffix;
    // A low surrogate continues the character before it: cut before that.
    if (target[folder + name] >= 0xDC00 && target[folder + name] <= 0xDFFF) --name;
  }
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    wchar_t suffix[32];
    const int digits = _snwprintf(suffix, 32, L".qordext-%lx%02u", GetCurrentProcessId(), attempt);
    int length = 0;
    if (digits < 0 || !Append(temporary, length, target, folder) ||
        !Append(temporary, length, L".", 1) || !Append(temporary, length, target + folder, name) ||
        !Append(temporary, length, suffix, digits)) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return INVALID_HANDLE_VALUE;
    }
    // Its deletion is shared, so that a Ctrl+C can remove it while it is open.
    const HANDLE file = CreateFileW(temporary, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

// Gives the new file the old one's owner. ReplaceFileW keeps the old file's
// access rights and attributes, but the new file belongs to whoever made it:
// where that is someone else and the owner cannot be given, the old file is
// written in place instead.
bool GiveOwner(HANDLE target, HANDLE file, const wchar_t* temporary) {
  PSID old_owner = nullptr;
  PSID new_owner = nullptr;
  PSECURITY_DESCRIPTOR old_security = nullptr;
  PSECURITY_DESCRIPTOR new_security = nullptr;
  bool given = GetSecurityInfo(target, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &old_owner,
                               nullptr, nullptr, nullptr, &old_security) == ERROR_SUCCESS &&
               GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &new_owner,
                               nullptr, nullptr, nullptr, &new_security) == ERROR_SUCCESS;
  // A volume without security (FAT) has no owners to keep.
  if (given && old_owner != nullptr && (new_owner == nullptr || !EqualSid(old_owner, new_owner)))
    given = SetNamedSecurityInfoW(const_cast<wchar_t*>(temporary), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION, old_owner, nullptr, nullptr,
                                  nullptr) == ERROR_SUCCESS;
  LocalFree(old_security);
  LocalFree(new_security);
  return given;
}

std::FILE* Stream(HANDLE file) {
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (descriptor < 0) return nullptr;
  std::FILE* stream = _fdopen(descriptor, "wb");
  if (stream == nullptr) _close(descriptor);
  return stream;
}

// What becomes of the target, decided before a byte of it is written.
enum class Plan {
  Replace,  // the temporary file is ready to take its place
  InPlace,  // a replace would change what the file is, or the folder refuses it
  Fail      // neither can be done without losing what the file is
};

// Finds the file that was opened and makes its replacement ready in `file`;
// or says why it is written in place, or cannot be written.
Plan Prepare(HANDLE target, const wchar_t* path, OutputFile& output, HANDLE& file) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!IsReplaceable(target, information)) return Plan::InPlace;
  // ReplaceFileW deletes the old file, which another program that holds it
  // open without sharing the delete (as an editor may), or a right this user
  // lacks, refuses where it lets the file be written.
  if (!output.created) {
    const HANDLE deleting = ReOpenFile(target, DELETE, Sharing, 0);
    if (deleting == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ? Plan::InPlace
                                                                              : Plan::Fail;
    }
    CloseHandle(deleting);
  }
  // The final path: a link's target is the file replaced, in its own folder.
  DWORD length = GetFinalPathNameByHandleW(target, output.resolved, PathCapacity,
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= PathCapacity) {
    // Wine gives no final path longer than 260 characters. A file that is
    // no link is where its full path says; a link is not followed by name.
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Plan::Fail;
    length = GetFullPathNameW(path, PathCapacity, output.resolved, nullptr);
    if (length == 0 || length >= PathCapacity) return Plan::Fail;
  }
  // Another file under that name is never replaced, and the target is left.
  if (!NamesFile(output.resolved, information)) return Plan::Fail;
  file = CreateTemporary(output.resolved, output.temporary);
  if (file != INVALID_HANDLE_VALUE) PendingTemporary = output.temporary;
  if (file == INVALID_HANDLE_VALUE) {
    // A folder that takes no new file is written in place; any other failure
    // (a full disk, no handle left) leaves the target as it was.
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT ? Plan::InPlace
                                                                        : Plan::Fail;
  }
  // A file this run created is its own already.
  if (output.created || GiveOwner(target, file, output.temporary)) return Plan::Replace;
  CloseHandle(file);
  DeleteFileW(output.temporary);
  Forget(PendingTemporary);
  return Plan::InPlace;
}

OutputOpening Create(const wchar_t* path, OutputFile& output) {
  InitializeCriticalSection(&Pending);
  SetConsoleCtrlHandler(RemovePending, TRUE);
  const HANDLE target = OpenTarget(path, output.created);
  if (target == INVALID_HANDLE_VALUE) return OutputOpening::NotCreated;
  output.target = path;
  // Opened with its deletion shared: a Ctrl+C can remove it while it is open.
  // A link's own name is no file this run made.
  if (output.created) {
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
      PendingCreated = path;
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  const Plan plan = Prepare(target, path, output, file);

  if (plan == Plan::Replace) {
    CloseHandle(target);  // opened for writing, never written
    output.target = output.resolved;
    if (output.created) PendingCreated = output.resolved;
    output.stream = Stream(file);
    if (output.stream != nullptr) {
      output.replacing = true;
      return OutputOpening::Open;
    }
    CloseHandle(file);
    DeleteFileW(output.temporary);
    Forget(PendingTemporary);
    RemoveCreated(output, path);
    return OutputOpening::NotPrepared;
  }
  // In place: a disk file starts empty, as it would have with "wb". The
  // file was opened for writing already, so anything failing now is a
  // failure to write it.
  if (plan == Plan::InPlace && (GetFileType(target) != FILE_TYPE_DISK || SetEndOfFile(target)) &&
      (output.stream = Stream(target)) != nullptr)
    return OutputOpening::Open;
  CloseHandle(target);
  RemoveCreated(output, path);
  return OutputOpening::NotPrepared;
}

bool Close(OutputFile& output) {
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
  if (!output.replacing) {
    Forget(PendingCreated);
    return written;
  }
  if (written) {
    // From here a Ctrl+C waits for the replace, and then removes nothing.
    EnterCriticalSection(&Pending);
    PendingTemporary = PendingCreated = nullptr;
    bool replaced = Replace(output.target, output.temporary) != 0;
    const DWORD error = replaced ? ERROR_SUCCESS : GetLastError();
    // Moved away already (1176), or still there under another name (1177):
    // the old file no longer stands under its name, and the new text is the
    // temporary file. It takes the name, or is kept, the one copy left.
    const bool moved_away =
        error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
    if (moved_away)
      replaced = MoveFileExW(output.temporary, output.target, MOVEFILE_WRITE_THROUGH) != 0;
    LeaveCriticalSection(&Pending);
    if (replaced || moved_away) return replaced;
  }
  DeleteFileW(output.temporary);
  Forget(PendingTemporary);
  // The target did not exist before: it goes again.
  RemoveCreated(output, nullptr);
  return false;
}

}  // namespace

OutputOpening CreateOutput(const wchar_t* path, const ConfigImage&, std::FILE*& stream) {
  const OutputOpening opening = Create(path, Output);
  stream = Output.stream;
  return opening;
}

bool CloseOutput() { return Close(Output); }

}  // namespace qordext
