// SPDX-License-Identifier: MIT
// The calls that put the text in place on Windows (output_port.h). The
// target is opened by the path given, and found again by its final path: a
// temporary file beside it is given its owner, access rights and
// attributes, and is renamed over it in one step; where that would part a
// name, a holder or a right from the file, the target is written in place
// behind that file, the whole copy. A device (NUL, CON) is only written.
// Ctrl+C, Ctrl+Break or closing the console takes back what the run has on
// disk; one that comes during a step waits for it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <aclapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "output_port.h"

namespace qordext {
namespace port {
namespace {

// Long enough for any path: Windows opens paths of up to 32,767 UTF-16
// units where the system allows them.
constexpr int PathCapacity = 32768;

constexpr DWORD Sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What a handle that deletes a file asks for: the right to delete it, to
// read which file it is (without it, a file just made would stay), and to
// clear its read-only attribute (Dispose).
constexpr DWORD Deleting = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

// The one table of what an error means. A refusal says that the system will
// not do this here, though the target may still be written in place: a right
// the user lacks or an owner the user may not give (ERROR_ACCESS_DENIED,
// ERROR_INVALID_OWNER, ERROR_PRIVILEGE_NOT_HELD), a write-protected volume
// (ERROR_WRITE_PROTECT), a file that another program holds open
// (ERROR_SHARING_VIOLATION), a name on another volume
// (ERROR_NOT_SAME_DEVICE), a file system that keeps no such thing or knows
// no such call (ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION,
// ERROR_INVALID_PARAMETER; Wine: ERROR_CALL_NOT_IMPLEMENTED, where it
// reserves no room for FileAllocationInfo). A full disk or quota
// (ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL, ERROR_DISK_QUOTA_EXCEEDED,
// ERROR_NOT_ENOUGH_QUOTA), a failing disk (ERROR_IO_DEVICE), or anything
// else, is none of them: taking a less safe path there could lose the text.
Result Meaning(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_OWNER:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return Result::Refused;
    default:
      return Result::Failed;
  }
}

// The target, from OpenTarget to CloseAll.
struct TargetFile {
  // Open from OpenTarget on; every later step that reads or writes it takes
  // it from Opened(). Closed only where Windows would rename nothing over
  // it: before the rename, and for a target this run made, from OpenTarget
  // on, so that another run can rename over it. Opened() then opens it
  // again by its name, checked to be the same file, where it is written
  // after all.
  HANDLE handle = INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION information{};  // which file it is, and its attributes
  bool locked = false;                       // against other runs writing it in place
  bool created = false;                      // this run made it
  bool written = false;
  bool rights = true;              // its volume keeps access rights (FAT, exFAT keep none)
  const wchar_t* given = nullptr;  // the path as given
  wchar_t path[PathCapacity];      // its final path: a link's target, not the link
};

// The temporary file beside it: the replacement, or the copy behind writing
// in place.
struct TemporaryFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION information{};  // which file it is
  bool written = false;
  wchar_t path[PathCapacity];  // its name now
};

// The text, in a pipe's buffer until the pipe's other end reads it into
// `buffer`: the text, a few KiB, fits in it whole, so a write never waits
// for a reader.
struct MemoryStream {
  HANDLE text = nullptr;  // the read end
  char* buffer = nullptr;
  std::size_t capacity = 0;
};

constexpr DWORD PipeSize = 65536;

TargetFile TheTarget;
TemporaryFile TheTemporary;
// The configuration's file, as the run read it: which file it is.
BY_HANDLE_FILE_INFORMATION Input{};
bool InputKnown = false;
MemoryStream Memory;
wchar_t NewName[PathCapacity];

// Runs that write one text file take turns, from opening it to closing it:
// Windows renames nothing over a file that is open, and a run whose rename
// is refused writes the target in place, which fails where its name leads to
// another run's file by then. The turn is a mutex named for the target's
// final path, which the system hands on when a run ends in any way.
HANDLE Turn = nullptr;
// A file of this run's that Remove could not remove: the run fails.
bool LeftBehind = false;

// The console's handler runs on a thread of its own: this lock keeps it out
// of every step that changes the disk and the run's record together.
CRITICAL_SECTION Interruptions;
bool Catching = false;
// The procedure's clean-up, which the handler calls.
void (*TakeBack)() = nullptr;

void Close(HANDLE& handle) {
  if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& one, const BY_HANDLE_FILE_INFORMATION& other) {
  return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

// Whether `handle` is the file that `information` describes: the same
// volume and file index.
bool Is(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& information) {
  BY_HANDLE_FILE_INFORMATION found;
  return GetFileInformationByHandle(handle, &found) && SameFile(found, information);
}

// Opens what `path` itself names, a link rather than the file it leads to,
// with `access`.
HANDLE OpenNamed(const wchar_t* path, DWORD access) {
  return CreateFileW(path, access | FILE_READ_ATTRIBUTES, Sharing, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Appends `count` units of `text` to `path` at `length`, keeping it
// NUL-terminated.
bool Append(wchar_t (&path)[PathCapacity], int& length, const wchar_t* text, int count) {
  if (count >= PathCapacity - length) return false;
  wmemcpy(path + length, text, static_cast<std::size_t>(count));
  length += count;
  path[length] = L'\0';
  return true;
}

// Whether `path` names the file that `information` describes, and not a
// link to it. A path the system gave back for an open file is checked all
// the same. Wine: for a file opened by a "\\?\" path that ends in a dot,
// GetFinalPathNameByHandleW gives the name without the dot, another file's;
// Windows gives the name of the file opened.
bool NamesOurs(const wchar_t* path, const BY_HANDLE_FILE_INFORMATION& information) {
  HANDLE file = OpenNamed(path, 0);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool same = Is(file, information);
  Close(file);
  return same;
}

// The final path of the file open as `handle`, in `path`: its length, or 0
// where the system gives none.
int FinalPath(HANDLE handle, wchar_t (&path)[PathCapacity]) {
  const DWORD length =
      GetFinalPathNameByHandleW(handle, path, PathCapacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  return length < PathCapacity ? static_cast<int>(length) : 0;
}

// The final path of the file or folder that `path` names, in `into`: its
// length, or 0 where there is none or the system gives none.
int FinalPathOf(const wchar_t* path, wchar_t (&into)[PathCapacity]) {
  HANDLE found = CreateFileW(path, FILE_READ_ATTRIBUTES, Sharing, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (found == INVALID_HANDLE_VALUE) return 0;
  const int length = FinalPath(found, into);
  Close(found);
  return length;
}

// The full path of `path`, in `full`: its length, or 0 where it has none
// that fits.
int FullPath(const wchar_t* path, wchar_t (&full)[PathCapacity]) {
  const DWORD length = GetFullPathNameW(path, PathCapacity, full, nullptr);
  return length < PathCapacity ? static_cast<int>(length) : 0;
}

// Waits for the turn of the text file that `path` names, `full` its full
// path: the mutex is named for its final path, or where it is absent, for
// its folder's and its name, in capitals, as NTFS compares names. A run that
// holds it is waited for as long as it takes, with interruptions let in;
// where the mutex cannot be had, the run goes on without.
void TakeTurn(const wchar_t* path, const wchar_t* full) {
  wchar_t key[PathCapacity];
  int length = FinalPathOf(path, key);
  if (length == 0) {
    const wchar_t* slash = std::wcsrchr(full, L'\\');
    wchar_t folder[PathCapacity];
    const auto cut = static_cast<std::size_t>(slash == nullptr ? 0 : slash - full + 1);
    wmemcpy(folder, full, cut);
    folder[cut] = L'\0';
    length = FinalPathOf(folder, key);
    if (length == 0 || !(key[length - 1] == L'\\' || Append(key, length, L"\\", 1)) ||
        !Append(key, length, full + cut, static_cast<int>(std::wcslen(full + cut)))) {
      length = 0;
      Append(key, length, full, static_cast<int>(std::wcslen(full)));
    }
  }
  // "\\?\" or none before the drive: the same name.
  const wchar_t* name = std::wcsncmp(key, L"\\\\?\\", 4) == 0 ? key + 4 : key;
  CharUpperBuffW(key, static_cast<DWORD>(length));
  // FNV-1a over its UTF-16 units: its 64-bit offset basis and prime.
  unsigned long long hash = 14695981039346656037ull;
  constexpr unsigned long long Prime = 1099511628211ull;
  for (const wchar_t* unit = name; *unit != L'\0'; ++unit) {
    hash ^= static_cast<unsigned short>(*unit);
    hash *= Prime;
  }
  wchar_t mutex[48];
  _snwprintf(mutex, std::size(mutex), L"Local\\qordext-%016llx", hash);
  Turn = CreateMutexW(nullptr, FALSE, mutex);
  if (Turn == nullptr) return;
  const DWORD waited = WaitForSingleObject(Turn, INFINITE);
  // A run that ended while it held the turn hands it on all the same.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(Turn);
    Turn = nullptr;
  }
}

// Finds the name of the target in its own folder: its final path, or where
// the system gives none, the full path given. Wine: GetFinalPathNameByHandleW
// gives no path longer than MAX_PATH (260 units); Windows gives any. A name
// that leads to another file is no name of the target.
bool FindName(const wchar_t* path) {
  const int length = FinalPath(TheTarget.handle, TheTarget.path);
  return (length > 0 || FullPath(path, TheTarget.path) > 0) &&
         NamesOurs(TheTarget.path, TheTarget.information);
}

// The target's handle, opened again by its name where it was closed.
HANDLE Opened() {
  if (TheTarget.handle != INVALID_HANDLE_VALUE) return TheTarget.handle;
  HANDLE file = CreateFileW(TheTarget.path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, Sharing, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE && !Is(file, TheTarget.information)) Close(file);
  HoldInterruptions();
  TheTarget.handle = file;
  ReleaseInterruptions();
  return TheTarget.handle;
}

// Marks the file open as `handle` for deletion: it goes once its last
// handle is closed. Neither system deletes a read-only file: where the file
// is one, the attribute is cleared first, through a handle that may write
// attributes. Wine: a file with no write bit is read-only, as the copy of a
// 0464 file is (0444: its DACL names no group); on Windows no file of the
// run's is.
bool Dispose(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
    return true;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0)
    return false;
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = information.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) &&
         SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

// One name's limit: 255 UTF-16 units on NTFS and FAT. Wine: 255 bytes of
// UTF-8 as well, the limit of the disks of the machine beneath it (ext4,
// ntfs-3g), where a name of 255 UTF-16 units may not fit.
constexpr int NameLimit = 255;
// The temporary file's names: the target's, a dot before it, and after it
// the marker, the kind (the partial one's, or none once whole), the
// process's number in hexadecimal (a DWORD's digits at most) and the
// attempt's, in decimal, all ASCII.
constexpr wchar_t Marker[] = L".qordext-";
constexpr wchar_t Partial[] = L"partial-";
constexpr int ProcessDigits = 2 * sizeof(DWORD);
constexpr int AttemptDigits = 2;
constexpr unsigned Attempts = 100;  // as many as the attempt's digits count
// What the longer kind of name adds to the target's.
constexpr int NameAdded = 1 + static_cast<int>(std::size(Marker) - 1) +
                          static_cast<int>(std::size(Partial) - 1) + ProcessDigits + AttemptDigits;

// How many UTF-16 units of `name` (`length` units) to keep so that they take
// no more than `room` units and `room` bytes of UTF-8, never cutting a
// surrogate pair.
int Kept(const wchar_t* name, int length, int room) {
  int units = 0;
  int bytes = 0;
  while (units < length) {
    const wchar_t unit = name[units];
    const bool pair = unit >= 0xD800 && unit <= 0xDBFF && units + 1 < length &&
                      name[units + 1] >= 0xDC00 && name[units + 1] <= 0xDFFF;
    const int taken = pair ? 2 : 1;
    const int encoded = pair ? 4 : unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    if (units + taken > room || bytes + encoded > room) break;
    units += taken;
    bytes += encoded;
  }
  return units;
}

// Puts into `path` the name, beside the target, of the temporary file of
// this process and `attempt`: ".NAME.qordext-…" once whole, and before, of
// `kind` Partial, ".NAME.qordext-partial-…". The part taken from the
// target's name is shortened, never within a character, so that the longer
// of the two fits one name in UTF-16 units and in bytes of UTF-8 alike.
bool TemporaryName(wchar_t (&path)[PathCapacity], const wchar_t* kind, unsigned attempt) {
  const wchar_t* slash = std::wcsrchr(TheTarget.path, L'\\');
  const int folder = slash == nullptr ? 0 : static_cast<int>(slash - TheTarget.path) + 1;
  const int name =
      Kept(TheTarget.path + folder, static_cast<int>(std::wcslen(TheTarget.path + folder)),
           NameLimit - NameAdded);
  wchar_t suffix[NameAdded];
  const int digits =
      _snwprintf(suffix, std::size(suffix), L"%ls%ls%lx%0*u", Marker, kind,
                 static_cast<unsigned long>(GetCurrentProcessId()), AttemptDigits, attempt);
  int length = 0;
  return digits > 0 && Append(path, length, TheTarget.path, folder) &&
         Append(path, length, L".", 1) && Append(path, length, TheTarget.path + folder, name) &&
         Append(path, length, suffix, digits);
}

BOOL WINAPI EndRun(DWORD) {
  HoldInterruptions();
  TakeBack();
  // Not ExitProcess: the C library's clean-up could wait for a lock the
  // main thread holds. The handles close, and with them the files marked
  // for deletion go.
  TerminateProcess(GetCurrentProcess(), 1);
  return TRUE;
}

// The old file's owner, group and access rights, as its security
// descriptor gives them, for comparing and giving.
struct Security {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL rights = nullptr;      // the DACL
  bool is_protected = false;  // inherits nothing from its folder

  ~Security() { LocalFree(descriptor); }
};

DWORD Read(HANDLE file, Security& security) {
  // Not INVALID_HANDLE_VALUE, which GetSecurityInfo takes for the process.
  if (file == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  const DWORD error = GetSecurityInfo(
      file, SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      &security.owner, &security.group, &security.rights, nullptr, &security.descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (error == ERROR_SUCCESS &&
      GetSecurityDescriptorControl(security.descriptor, &control, &revision))
    security.is_protected = (control & SE_DACL_PROTECTED) != 0;
  return error;
}

bool SameRights(const Security& one, const Security& other) {
  if (one.rights == nullptr || other.rights == nullptr) return one.rights == other.rights;
  ACL_SIZE_INFORMATION size_one{};
  ACL_SIZE_INFORMATION size_other{};
  return one.is_protected == other.is_protected &&
         GetAclInformation(one.rights, &size_one, sizeof size_one, AclSizeInformation) &&
         GetAclInformation(other.rights, &size_other, sizeof size_other, AclSizeInformation) &&
         size_one.AclBytesInUse == size_other.AclBytesInUse &&
         std::memcmp(one.rights, other.rights, size_one.AclBytesInUse) == 0;
}

GENERIC_MAPPING FileMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                               FILE_ALL_ACCESS};

// What the temporary file is made with, so that it never lets anyone in
// whom the target does not, from its first moment: the target's DACL,
// protected from what its folder would add, with no one's right to run it:
// a text file's copy is never run. (Wine: a right to run the file is the
// mode's x bit, which would make the copy an executable until its rights are
// given; Windows keeps it in the DACL alone.) Where the target's DACL cannot
// be read, an owner-only one.
struct MadeRights {
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
  alignas(DWORD) BYTE acl[65536];  // an ACL's largest size
};

MadeRights Made;

// Gives `acl` one ACE, all but running the file for the run's own user.
bool OwnerOnly(PACL acl) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(DWORD) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const bool read = GetTokenInformation(token, TokenUser, user, sizeof user, &size) != 0;
  CloseHandle(token);
  return read && InitializeAcl(acl, sizeof Made.acl, ACL_REVISION) &&
         AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS & ~FILE_EXECUTE,
                             reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
}

// The security attributes for CreateFileW: none where the volume keeps no
// rights, where the target is one this run made (it has what any new file in
// its folder gets, and so does the temporary file), or where the target has
// no DACL, which lets everyone in.
SECURITY_ATTRIBUTES* TemporaryRights() {
  if (!TheTarget.rights || TheTarget.created) return nullptr;
  Security old;
  const PACL acl = reinterpret_cast<PACL>(Made.acl);
  if (Read(Opened(), old) == ERROR_SUCCESS) {
    if (old.rights == nullptr) return nullptr;
    ACL_SIZE_INFORMATION size{};
    // An ACL's size is a WORD: it always fits.
    if (!GetAclInformation(old.rights, &size, sizeof size, AclSizeInformation)) return nullptr;
    std::memcpy(acl, old.rights, old.rights->AclSize);
    // Each ACE as the file's own: a protected DACL inherits none.
    for (DWORD index = 0; index < size.AceCount; ++index) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      if (!GetAce(acl, index, reinterpret_cast<void**>(&ace))) continue;
      ace->Header.AceFlags &= static_cast<BYTE>(~INHERITED_ACE);
      if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
        MapGenericMask(&ace->Mask, &FileMapping);
        ace->Mask &= ~FILE_EXECUTE;
      }
    }
  } else if (!OwnerOnly(acl)) {
    return nullptr;
  }
  if (!InitializeSecurityDescriptor(&Made.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&Made.descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&Made.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return nullptr;
  Made.attributes = {sizeof Made.attributes, &Made.descriptor, FALSE};
  return &Made.attributes;
}

// Whether `made` holds the ACEs of `old`, in order, as TemporaryRights asks
// for them: the same kinds and SIDs, no one's right to run it, and whether
// inherited or not.
bool AskedFor(PACL old, PACL made) {
  ACL_SIZE_INFORMATION size_old{};
  ACL_SIZE_INFORMATION size_made{};
  if (old == nullptr || made == nullptr ||
      !GetAclInformation(old, &size_old, sizeof size_old, AclSizeInformation) ||
      !GetAclInformation(made, &size_made, sizeof size_made, AclSizeInformation) ||
      size_old.AceCount != size_made.AceCount)
    return false;
  for (DWORD index = 0; index < size_old.AceCount; ++index) {
    ACCESS_ALLOWED_ACE* one = nullptr;
    ACCESS_ALLOWED_ACE* other = nullptr;
    if (!GetAce(old, index, reinterpret_cast<void**>(&one)) ||
        !GetAce(made, index, reinterpret_cast<void**>(&other)) ||
        one->Header.AceType != other->Header.AceType ||
        one->Header.AceSize != other->Header.AceSize)
      return false;
    if (one->Header.AceType != ACCESS_ALLOWED_ACE_TYPE &&
        one->Header.AceType != ACCESS_DENIED_ACE_TYPE)
      continue;  // compared no further
    ACCESS_MASK mask = one->Mask;
    MapGenericMask(&mask, &FileMapping);
    if (one->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) mask &= ~FILE_EXECUTE;
    ACCESS_MASK given = other->Mask;
    MapGenericMask(&given, &FileMapping);
    if (one->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) given &= ~FILE_EXECUTE;
    if (mask != given || ((one->Header.AceFlags ^ other->Header.AceFlags) & ~INHERITED_ACE) != 0 ||
        !EqualSid(reinterpret_cast<PSID>(&one->SidStart), reinterpret_cast<PSID>(&other->SidStart)))
      return false;
  }
  return true;
}

// The rights a file gets from `acl` for `sid`: the allowed ones.
ACCESS_MASK Allowed(PACL acl, PSID sid) {
  ACL_SIZE_INFORMATION size{};
  if (!GetAclInformation(acl, &size, sizeof size, AclSizeInformation)) return 0;
  ACCESS_MASK allowed = 0;
  for (DWORD index = 0; index < size.AceCount; ++index) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (GetAce(acl, index, reinterpret_cast<void**>(&ace)) &&
        ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
        (ace->Header.AceFlags & INHERIT_ONLY_ACE) == 0 &&
        EqualSid(reinterpret_cast<PSID>(&ace->SidStart), sid)) {
      ACCESS_MASK mask = ace->Mask;
      MapGenericMask(&mask, &FileMapping);
      allowed |= mask;
    }
  }
  return allowed;
}

// Whether the target's folder passes on to a new file a right that the
// target does not give: a DACL that inherits takes all that its folder
// passes on, so that a new file there with the target's rights would let
// someone in whom the target does not. (Wine's rights are a mode: a 0600
// file in a folder that others may read is such a one.)
bool FolderWidens(const Security& old) {
  wchar_t folder[PathCapacity];
  const wchar_t* slash = std::wcsrchr(TheTarget.path, L'\\');
  if (slash == nullptr) return true;
  auto length = static_cast<std::size_t>(slash - TheTarget.path);
  wmemcpy(folder, TheTarget.path, length);
  if (length > 0 && folder[length - 1] == L':') folder[length++] = L'\\';  // a drive's root
  folder[length] = L'\0';
  HANDLE handle = CreateFileW(folder, READ_CONTROL, Sharing, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return true;
  Security passed;
  const DWORD error = Read(handle, passed);
  Close(handle);
  if (error != ERROR_SUCCESS) return true;
  if (passed.rights == nullptr) return old.rights != nullptr;
  ACL_SIZE_INFORMATION size{};
  if (!GetAclInformation(passed.rights, &size, sizeof size, AclSizeInformation)) return true;
  SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
  PSID creator_owner = nullptr;
  if (!AllocateAndInitializeSid(&creator, 1, SECURITY_CREATOR_OWNER_RID, 0, 0, 0, 0, 0, 0, 0,
                                &creator_owner))
    return true;
  bool wider = false;
  for (DWORD index = 0; index < size.AceCount && !wider; ++index) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(passed.rights, index, reinterpret_cast<void**>(&ace))) {
      wider = true;
    } else if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
               (ace->Header.AceFlags & OBJECT_INHERIT_ACE) != 0) {
      PSID sid = reinterpret_cast<PSID>(&ace->SidStart);
      if (EqualSid(sid, creator_owner)) sid = old.owner;
      ACCESS_MASK mask = ace->Mask;
      MapGenericMask(&mask, &FileMapping);
      wider = (mask & ~Allowed(old.rights, sid)) != 0;
    }
  }
  FreeSid(creator_owner);
  return wider;
}

// Gives the temporary file the target's owner and access rights. Where the
// system keeps them its own way, so that the new file reads back other
// rights than the old one, or where the folder would give it more, it is
// refused, and the target is written in place, where it keeps its own.
Result GiveSecurity() {
  // A volume that keeps no rights (FAT, exFAT) has none to give.
  if (!TheTarget.rights) return Result::Done;
  Security old;
  Security made;
  DWORD error = Read(Opened(), old);
  if (error == ERROR_SUCCESS) error = Read(TheTemporary.handle, made);
  if (error != ERROR_SUCCESS) return Meaning(error);
  if (old.owner == nullptr) return Result::Done;
  if (old.rights != nullptr && !old.is_protected && FolderWidens(old)) return Result::Refused;
  if (made.owner == nullptr || !EqualSid(old.owner, made.owner)) {
    HANDLE owning = ReOpenFile(TheTemporary.handle, WRITE_OWNER, Sharing, 0);
    if (owning == INVALID_HANDLE_VALUE) return Meaning(GetLastError());
    error = SetSecurityInfo(owning, SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, old.owner,
                            old.group, nullptr, nullptr);
    Close(owning);
    if (error != ERROR_SUCCESS) return Meaning(error);
  }
  // Rights that are the old file's already are not given again. Wine:
  // setting a DACL sets the mode anew, the group's bits from what the DACL
  // shows, which changes them; on Windows it would change nothing.
  if (SameRights(old, made)) return Result::Done;
  // Made with them, less the right to run it: where the system gave it
  // others, giving them now would not keep them. Wine: a file made with a
  // DACL loses from its mode what the wineserver's umask takes; Windows
  // gives a new file the DACL asked for.
  if (!AskedFor(old.rights, made.rights)) return Result::Refused;
  error = SetSecurityInfo(
      TheTemporary.handle, SE_FILE_OBJECT,
      DACL_SECURITY_INFORMATION | (old.is_protected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                    : UNPROTECTED_DACL_SECURITY_INFORMATION),
      nullptr, nullptr, old.rights, nullptr);
  if (error != ERROR_SUCCESS) return Meaning(error);
  Security given;
  error = Read(TheTemporary.handle, given);
  if (error != ERROR_SUCCESS) return Meaning(error);
  return SameRights(old, given) ? Result::Done : Result::Refused;
}

// The attributes kept: hidden, system and not indexed, with the archive bit
// that any write sets; and the time the text file was first made.
constexpr DWORD KeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The attributes are given only where the new file lacks them (0 leaves
// them). Wine: on fusefat every call that sets attributes fails
// (ERROR_GEN_FAILURE), though the new file needs none; Windows sets them on
// every disk.
Result GiveAttributes() {
  FILE_BASIC_INFO basic{};
  basic.CreationTime.LowPart = TheTarget.information.ftCreationTime.dwLowDateTime;
  basic.CreationTime.HighPart =
      static_cast<LONG>(TheTarget.information.ftCreationTime.dwHighDateTime);
  const DWORD wanted =
      (TheTarget.information.dwFileAttributes & KeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
  BY_HANDLE_FILE_INFORMATION made;
  if (!GetFileInformationByHandle(TheTemporary.handle, &made)) return Meaning(GetLastError());
  if ((made.dwFileAttributes & (KeptAttributes | FILE_ATTRIBUTE_ARCHIVE)) != wanted)
    basic.FileAttributes = wanted;
  if (SetFileInformationByHandle(TheTemporary.handle, FileBasicInfo, &basic, sizeof basic))
    return Result::Done;
  return Meaning(GetLastError());
}

}  // namespace

void CatchInterruptions(void (*take_back)()) {
  TakeBack = take_back;
  if (!Catching) InitializeCriticalSection(&Interruptions);
  Catching = true;
  SetConsoleCtrlHandler(EndRun, TRUE);
}

void HoldInterruptions() { EnterCriticalSection(&Interruptions); }

void ReleaseInterruptions() { LeaveCriticalSection(&Interruptions); }

std::FILE* OpenMemoryStream(char* buffer, std::size_t capacity) {
  if (capacity > PipeSize) return nullptr;
  HANDLE end = nullptr;
  if (!CreatePipe(&Memory.text, &end, nullptr, PipeSize)) return nullptr;
  Memory.buffer = buffer;
  Memory.capacity = capacity;
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(end), _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(end);
    return nullptr;
  }
  std::FILE* stream = _fdopen(descriptor, "wb");
  if (stream == nullptr) _close(descriptor);
  return stream;
}

bool CloseMemoryStream(std::FILE* stream) {
  // Closing the stream puts what is still buffered into the pipe, and fails
  // if that fails; the text is then read back whole, with the buffer's last
  // byte left a NUL, which ends it.
  bool written = stream != nullptr && std::ferror(stream) == 0;
  if (stream != nullptr && std::fclose(stream) != 0) written = false;
  const std::size_t room = Memory.capacity - 1;
  std::size_t size = 0;
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(Memory.text, Memory.buffer + size, static_cast<DWORD>(room - size), &read,
                  nullptr)) {
      // Its end: the writing end is closed.
      written = written && GetLastError() == ERROR_BROKEN_PIPE;
      break;
    }
    size += read;
    if (size == room) {
      // Whole, unless there is more than the buffer holds.
      char more;
      written = written && !ReadFile(Memory.text, &more, 1, &read, nullptr) &&
                GetLastError() == ERROR_BROKEN_PIPE;
      break;
    }
  }
  Close(Memory.text);
  return written;
}

// Opening it, rather than looking at it, is what tells a file that cannot
// be created from one that can. It is never truncated: until it is
// written, its old bytes stay.
Result OpenTarget(const PathChar* path, port::Target& target) {
  TheTarget.given = path;
  // One that CreateTarget made is open already.
  if (!TheTarget.created) {
    // A name with a colon after its folder's is an NTFS stream of the file
    // before the colon: no file beside it can take its place, and making it
    // would make that file too. It is refused before anything is made.
    wchar_t full[PathCapacity];
    if (FullPath(path, full) == 0) return Result::Refused;
    const wchar_t* last = std::wcsrchr(full, L'\\');
    if (last != nullptr && std::wcschr(last, L':') != nullptr) return Result::Refused;
    if (Turn == nullptr) TakeTurn(path, full);
    TheTarget.handle = CreateFileW(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, Sharing, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    target.absent =
        TheTarget.handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND;
    if (target.absent) return Result::Done;
  }
  if (TheTarget.handle == INVALID_HANDLE_VALUE) return Result::Refused;
  target.created = TheTarget.created;
  // NUL and CON are character devices, and a pipe is none of the disk's:
  // no old text to keep.
  target.regular = GetFileType(TheTarget.handle) == FILE_TYPE_DISK;
  if (!target.regular) return Result::Done;
  // One that CreateTarget made is known already, and is read no more: the
  // console's handler may be removing it now, by what is known of it.
  if (!target.created && !GetFileInformationByHandle(TheTarget.handle, &TheTarget.information))
    return Result::Failed;
  target.input = InputKnown && SameFile(Input, TheTarget.information);
  // Where the volume cannot say, it is taken to keep rights, and they are
  // given. (Wine: a FUSE disk not mapped as a drive cannot say.)
  DWORD volume = 0;
  TheTarget.rights = !GetVolumeInformationByHandleW(TheTarget.handle, nullptr, 0, nullptr, nullptr,
                                                    &volume, nullptr, 0) ||
                     (volume & FILE_PERSISTENT_ACLS) != 0;
  // A read-only file is refused, as Windows refuses to open it for
  // writing (ERROR_ACCESS_DENIED). Wine: as root, it opens one.
  if ((TheTarget.information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 && !target.created)
    return Result::Refused;
  // A file with hard links would lose them. A new file in its place deletes
  // the old one, which another program that holds it open without sharing
  // the delete (as an editor may), or a right this user lacks, refuses where
  // it lets the file be written. A file this run made has none of these.
  target.links = !target.created && TheTarget.information.nNumberOfLinks != 1;
  if (!target.created && !target.links) {
    HANDLE deleting = ReOpenFile(TheTarget.handle, DELETE, Sharing, 0);
    if (deleting == INVALID_HANDLE_VALUE) {
      if (Meaning(GetLastError()) == Result::Failed) return Result::Failed;
      target.held = true;
    }
    Close(deleting);
  }
  // Another file under the name found is never replaced, and the target is
  // left as it was: a target this run made goes again with the failure.
  if (!FindName(path)) return Result::Failed;
  // Whether a new file may stand beside it, making one tells.
  target.folder_takes_files = true;
  // A file this run made is closed until it is written: another run that
  // finds it can then rename its own text over it, as over any file that no
  // program holds.
  if (target.created) {
    HoldInterruptions();
    Close(TheTarget.handle);
    ReleaseInterruptions();
  }
  return Result::Done;
}

// OpenTarget found nothing there just before. Wine: through a link that
// leads nowhere, OPEN_ALWAYS makes the file and says that it existed already
// (ERROR_ALREADY_EXISTS), and CREATE_NEW makes nothing (ERROR_FILE_EXISTS);
// Windows makes the file the link leads to, as for any name that is free, and
// says that a file existed only of one that did. So a file said to exist
// that holds a byte is another program's, made since OpenTarget looked: it
// is Refused, and opened again as any file there, never taken for this
// run's. (An empty one is taken for it.)
Result CreateTarget() {
  HANDLE made = CreateFileW(TheTarget.given, GENERIC_WRITE | FILE_READ_ATTRIBUTES, Sharing, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (made == INVALID_HANDLE_VALUE) return Result::Failed;
  LARGE_INTEGER size{};
  if (GetLastError() == ERROR_ALREADY_EXISTS &&
      (!GetFileSizeEx(made, &size) || size.QuadPart != 0)) {
    Close(made);
    return Result::Refused;
  }
  // Known by its volume and file index, or removed again at once.
  if (GetFileType(made) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(made, &TheTarget.information)) {
    TheTarget.handle = made;
    TheTarget.created = true;
    return Result::Done;
  }
  HANDLE deleting = ReOpenFile(made, Deleting, Sharing, 0);
  if (deleting != INVALID_HANDLE_VALUE) Dispose(deleting);
  Close(deleting);
  Close(made);
  return Result::Failed;
}

void IdentifyInput(std::FILE* input, const PathChar*) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input)));
  InputKnown = handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &Input);
}

// Opened again to be read, by the name found for it, and checked to be the
// same file.
Result ReadStart(char* bytes, std::size_t capacity, std::size_t& size) {
  size = 0;
  HANDLE file = OpenNamed(TheTarget.path, GENERIC_READ);
  if (file == INVALID_HANDLE_VALUE) return Result::Refused;
  bool read = Is(file, TheTarget.information);
  while (read && size < capacity) {
    DWORD got = 0;
    read = ReadFile(file, bytes + size, static_cast<DWORD>(capacity - size), &got, nullptr) != 0;
    if (got == 0) break;
    size += got;
  }
  Close(file);
  return read ? Result::Done : Result::Refused;
}

Result CreateTemporary() {
  for (unsigned attempt = 0; attempt < Attempts; ++attempt) {
    if (!TemporaryName(TheTemporary.path, Partial, attempt)) return Result::Refused;
    // Its deletion is shared, so that it can be renamed while it is open.
    TheTemporary.handle =
        CreateFileW(TheTemporary.path, GENERIC_WRITE | DELETE | WRITE_DAC, FILE_SHARE_DELETE,
                    TemporaryRights(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    const bool made = TheTemporary.handle != INVALID_HANDLE_VALUE;
    // Known by its volume and file index, or removed at once.
    const bool known =
        made && GetFileInformationByHandle(TheTemporary.handle, &TheTemporary.information);
    if (made && !known) {
      Dispose(TheTemporary.handle);
      Close(TheTemporary.handle);
    }
    if (made) return known ? Result::Done : Result::Failed;
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return Meaning(error);
  }
  return Result::Failed;
}

Result GiveIdentity() {
  const Result security = GiveSecurity();
  return security == Result::Done ? GiveAttributes() : security;
}

// Writing a file clears nothing on Windows but sets its archive bit, as it
// should.
Result GiveBack(File) { return Result::Done; }

std::size_t Write(File file, const char* bytes, std::size_t size) {
  const HANDLE handle = file == File::Temporary ? TheTemporary.handle : Opened();
  if (handle == INVALID_HANDLE_VALUE) return 0;
  (file == File::Temporary ? TheTemporary.written : TheTarget.written) = true;
  const LARGE_INTEGER start{};
  if (GetFileType(handle) == FILE_TYPE_DISK &&
      !SetFilePointerEx(handle, start, nullptr, FILE_BEGIN))
    return 0;
  std::size_t done = 0;
  while (done < size) {
    DWORD wrote = 0;
    const DWORD part = size - done > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size - done);
    const bool ok = WriteFile(handle, bytes + done, part, &wrote, nullptr) != 0;
    done += wrote;
    if (!ok || wrote == 0) break;
  }
  return done;
}

bool Flush(File file) {
  switch (file) {
    case File::Temporary:
      return FlushFileBuffers(TheTemporary.handle) != 0;
    case File::Target: {
      const HANDLE handle = Opened();
      return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != 0;
    }
    case File::Folder:
      // Windows has no call that flushes a folder's names: its file systems
      // write them through their own journal, in order.
      return true;
  }
  return false;
}

Result NameWhole() {
  for (unsigned attempt = 0; attempt < Attempts; ++attempt) {
    if (!TemporaryName(NewName, L"", attempt)) return Result::Failed;
    // Never over another file: an earlier run's whole copy may be the only
    // one of a text.
    HoldInterruptions();
    const bool named = MoveFileExW(TheTemporary.path, NewName, MOVEFILE_WRITE_THROUGH) != 0;
    const DWORD error = GetLastError();
    if (named) wmemcpy(TheTemporary.path, NewName, std::wcslen(NewName) + 1);
    ReleaseInterruptions();
    if (named) return Result::Done;
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return Result::Failed;
  }
  return Result::Failed;
}

// One rename over the old name, which stands for the old file or the new one
// at every moment. Windows renames over no file that is open, the target's
// own handle too: it is closed first, and opened again where the rename is
// refused and the target is written in place instead.
Result Commit() {
  Close(TheTarget.handle);
  if (MoveFileExW(TheTemporary.path, TheTarget.path,
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Result::Done;
  return Meaning(GetLastError());
}

// The lock is on every byte the file may hold, and waits for another run's.
Result Lock() {
  const HANDLE handle = Opened();
  if (handle == INVALID_HANDLE_VALUE) return Result::Failed;
  OVERLAPPED whole{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
    return Meaning(GetLastError());
  TheTarget.locked = true;
  return Result::Done;
}

// The size that decides the cut is read once the lock is held.
Result Reserve(std::size_t size, bool& longer) {
  const HANDLE handle = Opened();
  if (handle == INVALID_HANDLE_VALUE) return Result::Failed;
  LARGE_INTEGER length;
  if (!GetFileSizeEx(handle, &length)) return Result::Failed;
  const auto end = static_cast<LONGLONG>(size);
  longer = length.QuadPart > end;
  // Only room beyond the old end: less would cut the file.
  if (length.QuadPart >= end) return Result::Done;
  FILE_ALLOCATION_INFO room{};
  room.AllocationSize.QuadPart = end;
  if (SetFileInformationByHandle(handle, FileAllocationInfo, &room, sizeof room))
    return Result::Done;
  return Meaning(GetLastError());
}

bool Cut(std::size_t size) {
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  const HANDLE handle = Opened();
  return handle != INVALID_HANDLE_VALUE && SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) &&
         SetEndOfFile(handle);
}

// Nothing of the old text is kept: SetEndOfFile cuts on every file system.
void PutBack(std::size_t) {}

// A file is deleted through a handle opened by its name and checked to be
// the file this run made, the same volume and file index. Wine: a file
// marked through a handle is deleted by the name that handle was opened
// with, which a rename since may have made another's (the temporary file's
// partial name); Windows deletes the file the handle is. A target still
// open is deleted through that handle, which no other file can have taken
// the place of, and which reaches it where its name is not known yet or
// does not lead to it. A target this run made and never wrote is empty:
// where it is not, another run, which could not rename over it while it was
// open, wrote its own text into it, which stays. Once closed, a file of this
// run's that still stands under its name was not removed, and the run then
// fails. (Wine: ntfs-3g fails to unlink on a full disk, after the handle
// that marked it is closed.)
void Remove(File file) {
  const bool temporary = file == File::Temporary;
  const wchar_t* path = temporary ? TheTemporary.path : TheTarget.path;
  const BY_HANDLE_FILE_INFORMATION& information =
      temporary ? TheTemporary.information : TheTarget.information;
  HANDLE deleting = !temporary && TheTarget.handle != INVALID_HANDLE_VALUE
                        ? ReOpenFile(TheTarget.handle, Deleting, Sharing, 0)
                        : OpenNamed(path, Deleting);
  const DWORD error = GetLastError();
  LARGE_INTEGER size{};
  const bool ours =
      deleting != INVALID_HANDLE_VALUE && Is(deleting, information) &&
      (temporary || TheTarget.written || (GetFileSizeEx(deleting, &size) && size.QuadPart == 0));
  if (ours && !Dispose(deleting)) LeftBehind = true;
  // A name that leads nowhere, or to another file, holds nothing of this
  // run's; a file that cannot be opened to be deleted stays.
  if (deleting == INVALID_HANDLE_VALUE && error != ERROR_FILE_NOT_FOUND &&
      error != ERROR_PATH_NOT_FOUND)
    LeftBehind = true;
  Close(deleting);
  // It goes once its last handle is closed.
  if (temporary) Close(TheTemporary.handle);
  if (ours && (temporary || TheTarget.handle == INVALID_HANDLE_VALUE) &&
      NamesOurs(path, information))
    LeftBehind = true;
}

bool CloseAll() {
  bool closed = true;
  Close(Memory.text);
  HoldInterruptions();
  if (TheTemporary.handle != INVALID_HANDLE_VALUE && !CloseHandle(TheTemporary.handle) &&
      TheTemporary.written)
    closed = false;
  TheTemporary.handle = INVALID_HANDLE_VALUE;
  if (TheTarget.handle != INVALID_HANDLE_VALUE) {
    OVERLAPPED whole{};
    if (TheTarget.locked) UnlockFileEx(TheTarget.handle, 0, MAXDWORD, MAXDWORD, &whole);
    if (!CloseHandle(TheTarget.handle) && TheTarget.written) closed = false;
  }
  TheTarget.handle = INVALID_HANDLE_VALUE;
  TheTarget.locked = TheTarget.created = TheTarget.written = TheTemporary.written = false;
  if (LeftBehind) closed = false;
  LeftBehind = false;
  if (Turn != nullptr) {
    ReleaseMutex(Turn);
    CloseHandle(Turn);
  }
  Turn = nullptr;
  ReleaseInterruptions();
  return closed;
}

}  // namespace port
}  // namespace qordext
