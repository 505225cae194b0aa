// SPDX-License-Identifier: MIT
// Replacing the text file on Windows. The new text is kept in memory (a
// pipe's buffer) until it is whole. Then it goes to a temporary file in the
// target's folder, flushed to the disk, and ReplaceFileW puts it over the
// target, which keeps the old file's attributes and access rights. Where the
// target is written in place instead, that temporary file is the whole copy
// of the new text that stands behind the overwrite; the old file is never
// emptied first. Ctrl+C, Ctrl+Break or closing the console before the text
// is in place removes the temporary file, and a target that this run
// created; one that comes during the replace or the overwrite waits for it.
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

// What becomes of the target, decided before a byte of it is written.
enum class Plan {
  Replace,  // the temporary file is ready to take its place
  InPlace,  // a replace would change what the file is, or the folder refuses it
  Fail      // neither can be done without losing what the file is
};

// What the run knows of its text file, from CreateOutput to CloseOutput.
struct OutputFile {
  std::FILE* stream = nullptr;  // binary; what the export writes to
  HANDLE text = nullptr;        // the read end of the pipe `stream` writes into
  Plan plan = Plan::Fail;
  bool created = false;                // the target did not exist before this run
  HANDLE file = INVALID_HANDLE_VALUE;  // the target, open while it is written in place
  const wchar_t* target = nullptr;     // the file replaced: the path given, or `resolved`
  wchar_t resolved[PathCapacity];      // the file a link names
  // The temporary file: the replacement, or the copy behind writing in
  // place. Empty where there is none.
  HANDLE replacement = INVALID_HANDLE_VALUE;
  wchar_t temporary[PathCapacity];
};

// The longest text: every slot full, with a line feed between each two.
constexpr std::size_t TextCapacity = SlotCount * SlotSize + SlotCount - 1;
char Text[TextCapacity];

OutputFile Output;

constexpr DWORD Sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What ending the run from the console removes: the pending temporary file,
// and a pending target that this run created. Recorded once each exists, and
// forgotten once the text is in place, or once the temporary file holds the
// one whole copy of it. The console's handler runs on a thread of its own:
// the lock keeps it from running while the replace, the overwrite and this
// record change.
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
  const HANDLE target = CreateFileW(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, Sharing, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  created = target != INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS;
  return target;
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

// The hidden and system attributes, which Wine's ReplaceFileW does not carry
// over; Windows' own does.
constexpr DWORD KeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Finds the file that was opened and makes its temporary file beside it: the
// replacement, given what the old file is, or the copy that stands behind
// writing the target in place, wherever its folder takes one. Says which.
Plan Prepare(HANDLE target, const wchar_t* path, OutputFile& output) {
  BY_HANDLE_FILE_INFORMATION information;
  // NUL and CON are character devices, with no old text to keep.
  if (GetFileType(target) != FILE_TYPE_DISK || !GetFileInformationByHandle(target, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return Plan::InPlace;
  // A file with hard links would lose them. ReplaceFileW deletes the old
  // file, which another program that holds it open without sharing the
  // delete (as an editor may), or a right this user lacks, refuses where it
  // lets the file be written.
  bool in_place = information.nNumberOfLinks != 1;
  if (!output.created && !in_place) {
    const HANDLE deleting = ReOpenFile(target, DELETE, Sharing, 0);
    if (deleting == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) return Plan::Fail;
      in_place = true;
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
  EnterCriticalSection(&Pending);
  output.replacement = CreateTemporary(output.resolved, output.temporary);
  const DWORD error = GetLastError();
  if (output.replacement != INVALID_HANDLE_VALUE) PendingTemporary = output.temporary;
  LeaveCriticalSection(&Pending);
  if (output.replacement == INVALID_HANDLE_VALUE) {
    output.temporary[0] = L'\0';
    // A folder that takes no new file is written in place; any other failure
    // (a full disk, no handle left) leaves the target as it was.
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT ? Plan::InPlace
                                                                        : Plan::Fail;
  }
  if (in_place || output.created) return in_place ? Plan::InPlace : Plan::Replace;
  // The new file is what the old one is: its owner, and its hidden and
  // system attributes, with the archive bit any write sets. A file that
  // cannot be given them is written in place.
  const DWORD kept = information.dwFileAttributes & KeptAttributes;
  if (kept != 0 && !SetFileAttributesW(output.temporary, kept | FILE_ATTRIBUTE_ARCHIVE))
    return Plan::InPlace;
  return GiveOwner(target, output.replacement, output.temporary) ? Plan::Replace : Plan::InPlace;
}

// A stream whose bytes stay in a pipe's buffer until the pipe's other end
// reads them: the text, at most TextCapacity bytes, fits in it whole, so a
// write never waits for a reader.
std::FILE* MemoryStream(HANDLE& text) {
  HANDLE end = nullptr;
  if (!CreatePipe(&text, &end, nullptr, 65536)) return nullptr;
  std::FILE* stream = Stream(end);
  if (stream == nullptr) CloseHandle(end);
  return stream;
}

// Reads the whole text from the pipe once its writing end is closed; sets
// `length` to its size.
bool ReadText(HANDLE text, std::size_t& length) {
  length = 0;
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(text, Text + length, static_cast<DWORD>(sizeof Text - length), &read, nullptr))
      return GetLastError() == ERROR_BROKEN_PIPE;  // its end: the writing end is closed
    length += read;
    if (length == sizeof Text) {
      // Whole, unless there is more than any text has.
      char more;
      return !ReadFile(text, &more, 1, &read, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
    }
  }
}

bool WriteAll(HANDLE file, const char* bytes, std::size_t size) {
  while (size > 0) {
    DWORD wrote = 0;
    if (!WriteFile(file, bytes, static_cast<DWORD>(size), &wrote, nullptr) || wrote == 0)
      return false;
    bytes += wrote;
    size -= wrote;
  }
  return true;
}

void RemoveTemporary(OutputFile& output) {
  if (output.replacement != INVALID_HANDLE_VALUE) CloseHandle(output.replacement);
  output.replacement = INVALID_HANDLE_VALUE;
  if (output.temporary[0] != L'\0') DeleteFileW(output.temporary);
  output.temporary[0] = L'\0';
  Forget(PendingTemporary);
}

OutputOpening Create(const wchar_t* path, OutputFile& output) {
  InitializeCriticalSection(&Pending);
  SetConsoleCtrlHandler(RemovePending, TRUE);
  output.temporary[0] = L'\0';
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
  output.plan = Prepare(target, path, output);
  if (output.plan == Plan::Replace) {
    CloseHandle(target);  // opened for writing, never written
    output.target = output.resolved;
    if (output.created) PendingCreated = output.resolved;
  } else {
    output.file = target;
  }
  if (output.plan != Plan::Fail && (output.stream = MemoryStream(output.text)) != nullptr)
    return OutputOpening::Open;
  if (output.text != nullptr) CloseHandle(output.text);
  if (output.file != INVALID_HANDLE_VALUE) CloseHandle(output.file);
  RemoveTemporary(output);
  RemoveCreated(output, output.target);
  return OutputOpening::NotPrepared;
}

// Writes the text into the target itself. A disk file is written behind the
// whole copy, flushed first where there is one, with the console's handler
// held off: the room is reserved, the old bytes are written over from the
// start, the file is cut to the text's length only where it is longer, and
// flushed; only then is the copy removed. A full disk fails before anything
// changed. A device (NUL, CON) is only written.
bool WriteInPlace(OutputFile& output, std::size_t length) {
  if (GetFileType(output.file) != FILE_TYPE_DISK) {
    const bool written = WriteAll(output.file, Text, length);
    if (written) Forget(PendingCreated);
    return written;
  }
  if (output.replacement != INVALID_HANDLE_VALUE) {
    const bool copied =
        WriteAll(output.replacement, Text, length) && FlushFileBuffers(output.replacement) != 0;
    CloseHandle(output.replacement);
    output.replacement = INVALID_HANDLE_VALUE;
    if (!copied) return false;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(output.file, &size)) return false;
  const auto end = static_cast<LONGLONG>(length);
  EnterCriticalSection(&Pending);
  FILE_ALLOCATION_INFO room;
  room.AllocationSize.QuadPart = end;
  // Only room beyond the old end: less would cut the file. A volume that
  // cannot reserve it is written without.
  bool written = size.QuadPart >= end ||
                 SetFileInformationByHandle(output.file, FileAllocationInfo, &room, sizeof room) ||
                 (GetLastError() != ERROR_DISK_FULL && GetLastError() != ERROR_HANDLE_DISK_FULL);
  if (written) {
    PendingTemporary = nullptr;  // kept, until the target holds the text
    LARGE_INTEGER start{};
    written = SetFilePointerEx(output.file, start, nullptr, FILE_BEGIN) &&
              WriteAll(output.file, Text, length) &&
              (size.QuadPart <= end || SetEndOfFile(output.file)) &&
              FlushFileBuffers(output.file) != 0;
  }
  if (written) {
    PendingCreated = nullptr;  // put in place
    if (output.temporary[0] != L'\0') DeleteFileW(output.temporary);
    output.temporary[0] = L'\0';
  } else if (PendingTemporary == nullptr) {
    output.temporary[0] = L'\0';  // the one whole copy: kept
  }
  LeaveCriticalSection(&Pending);
  return written;
}

// Puts the text, whole, in place through the temporary file: written,
// flushed when there is an old file to lose, and put over the target.
bool PutInPlace(OutputFile& output, std::size_t length) {
  bool written = WriteAll(output.replacement, Text, length);
  // An existing file has something to lose: its replacement must be on the
  // disk before the replace, or a power cut could leave it empty.
  if (written && !output.created) written = FlushFileBuffers(output.replacement) != 0;
  CloseHandle(output.replacement);
  output.replacement = INVALID_HANDLE_VALUE;
  if (!written) return false;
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
  if (replaced || moved_away) output.temporary[0] = L'\0';
  LeaveCriticalSection(&Pending);
  return replaced;
}

bool Close(OutputFile& output) {
  // Closing the stream puts what is still buffered into the pipe, and fails
  // if that fails; the text is then read back whole.
  bool written = std::ferror(output.stream) == 0;
  if (std::fclose(output.stream) != 0) written = false;
  output.stream = nullptr;
  std::size_t length = 0;
  written = ReadText(output.text, length) && written;
  CloseHandle(output.text);
  if (written && output.plan == Plan::Replace) written = PutInPlace(output, length);
  if (written && output.plan == Plan::InPlace) written = WriteInPlace(output, length);
  if (output.file != INVALID_HANDLE_VALUE && !CloseHandle(output.file)) written = false;
  output.file = INVALID_HANDLE_VALUE;
  if (written) return true;
  RemoveTemporary(output);
  // The target did not exist before: it goes again.
  RemoveCreated(output, output.target);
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
