// SPDX-License-Identifier: MIT
// Replacing the text file on Linux: a temporary file beside the file that was
// opened and checked, made and renamed through a descriptor of that file's
// folder, given its owner, group, mode and extended attributes (ACLs among
// them), flushed to the disk, then renamed over it.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <type_traits>

#include "output_file.h"

namespace qordext {
namespace {

// What becomes of the target, decided before a byte of it is written.
enum class Plan {
  Replace,  // the temporary file is ready to take its place
  InPlace,  // a rename would change what the file is, or the system refuses it
  Fail      // neither can be done without losing what the file is
};

// With immediate binding the dynamic linker looks up every C library
// function the tool imports before main runs, and start-up is most of what a
// run costs. So the system calls here go through syscall(2), one function
// for all of them, but for those whose form differs between architectures
// (fstatat, fchown, geteuid) or whose C library form adds a flag (openat's
// O_LARGEFILE); and those are the *at forms throughout, fstatat for fstat
// and lstat too.
template <typename Argument>
long Word(Argument argument) {
  if constexpr (std::is_pointer_v<Argument>)
    return reinterpret_cast<long>(argument);
  else
    return static_cast<long>(argument);
}

// The system call `number`, with every argument passed as the word the
// kernel reads. Returns -1 with errno set when it fails.
template <typename... Arguments>
long System(long number, Arguments... arguments) {
  return syscall(number, Word(arguments)...);
}

bool Status(int descriptor, struct stat& status) {
  return fstatat(descriptor, "", &status, AT_EMPTY_PATH) == 0;
}

bool IsLink(const char* path) {
  struct stat link;
  return fstatat(AT_FDCWD, path, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
}

// Opens the target for writing, creating it when absent but never truncating
// it: until the rename its old bytes stay. Opening it, rather than looking at
// it, is what tells a file that cannot be created from one that can. An
// existing file is opened without O_CREAT, which a sticky folder may refuse
// for another user's file.
int OpenTarget(const char* path, bool& created) {
  int target = openat(AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
  created = false;
  if (target >= 0 || errno != ENOENT) return target;
  target = openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // EEXIST: the name is a link to a file that does not exist (O_EXCL makes
  // none through a link), or the file appeared meanwhile.
  if (target < 0 && errno == EEXIST && IsLink(path))
    target = openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  created = target >= 0;
  return target;
}

// A regular file with one name, and not the console: a rename leaves it
// looking the same. A FIFO or a device is no file to replace, a second hard
// link would go on showing the old text, and a standard output redirected to
// the file (as /dev/stdout names it) would be parted from it.
bool IsReplaceable(const struct stat& old, bool created) {
  if (!S_ISREG(old.st_mode) || old.st_nlink != 1) return false;
  struct stat console;
  return created || !Status(STDOUT_FILENO, console) || console.st_dev != old.st_dev ||
         console.st_ino != old.st_ino;
}

// The path of the file open as `target`, as the system knows it: where a link
// pointed when it was opened, not where it points now. Returns its length,
// or 0.
std::size_t ResolveTarget(int target, const char* path, char (&resolved)[PathCapacity]) {
  char link[32] = "/proc/self/fd/";
  char* digit = link + sizeof "/proc/self/fd/" - 1;
  char reversed[12];
  int count = 0;
  for (unsigned number = static_cast<unsigned>(target); count == 0 || number != 0; number /= 10)
    reversed[count++] = static_cast<char>('0' + number % 10);
  while (count > 0) *digit++ = reversed[--count];
  *digit = '\0';
  const long length = System(SYS_readlinkat, AT_FDCWD, link, resolved, PathCapacity - 1);
  if (length > 0 && length < PathCapacity - 1 && resolved[0] == '/') {
    resolved[length] = '\0';
    return static_cast<std::size_t>(length);
  }
  // No /proc: a path that is no link is the file's path, taken from the
  // folder it names ("./" when it names none); the check of the file found
  // there catches one changed meanwhile. A link is not followed again.
  if (IsLink(path)) return 0;
  std::size_t end = 0;
  bool folder = false;
  for (; path[end] != '\0'; ++end) folder = folder || path[end] == '/';
  const std::size_t start = folder ? 0 : 2;
  if (start + end >= PathCapacity) return 0;
  for (std::size_t i = 0; i <= end; ++i) resolved[start + i] = path[i];
  if (!folder) resolved[0] = '.', resolved[1] = '/';
  return start + end;
}

// A descriptor of the folder of `resolved`, an absolute path whose last '/'
// is `slash`. Read access is needed only to ask for the folder's flags, so a
// folder without it is opened as a place to work in.
int OpenFolder(char* resolved, char* slash) {
  *slash = '\0';
  const char* const folder = slash == resolved ? "/" : resolved;
  int descriptor = openat(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0 && errno == EACCES)
    descriptor = openat(AT_FDCWD, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  *slash = '/';
  return descriptor;
}

// An append-only or immutable folder lets a file be created but not renamed
// or removed: a temporary file made there could never go away.
bool KeepsEveryName(int folder) {
  int flags = 0;
  return System(SYS_ioctl, folder, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// In a folder with the sticky bit, only the owner of a file or of the folder
// (or root) may rename over it, while anyone with write access may write it.
bool StickyFolderRefusesRename(int folder, const struct stat& old) {
  const uid_t user = geteuid();
  if (user == 0 || old.st_uid == user) return false;
  struct stat status;
  return Status(folder, status) && (status.st_mode & S_ISVTX) != 0 && status.st_uid != user;
}

// Makes the temporary file ".NAME.qordext-XXXXXX" in `folder`, beside `name`
// of `length` bytes.
// The part taken from NAME is shortened, at a character's start, so that the
// whole fits the 255 bytes of one name. Returns its descriptor, or -1 with
// errno set and nothing made.
int CreateTemporary(int folder, const char* name, std::size_t length, bool created,
                    char (&temporary)[256]) {
  constexpr std::string_view Mark = ".qordext-";
  constexpr std::size_t Letters = 6;
  constexpr std::string_view Alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::size_t kept = std::min(length, sizeof temporary - 2 - Mark.size() - Letters);
  // A byte 10xxxxxx continues a UTF-8 character: cut before its start.
  while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
  temporary[0] = '.';
  char* letters = temporary + 1;
  for (std::size_t i = 0; i < kept; ++i) *letters++ = name[i];
  for (const char c : Mark) *letters++ = c;
  letters[Letters] = '\0';
  // The new file is private until it has the old one's mode; a new target
  // has the mode this run gave it, which the temporary file gets the same way.
  const mode_t mode = created ? 0666 : 0600;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[Letters];
    if (System(SYS_getrandom, random, sizeof random, GRND_NONBLOCK) !=
        static_cast<long>(sizeof random)) {
      // Before the system has gathered entropy: where the stack lies, which
      // address randomization chose, and the attempt. O_EXCL keeps a name
      // that is taken from being used.
      unsigned long seed = reinterpret_cast<unsigned long>(&random) / 16 + attempt;
      for (unsigned char& byte : random) byte = static_cast<unsigned char>(seed), seed /= 251;
    }
    for (std::size_t i = 0; i < Letters; ++i) letters[i] = Alphabet[random[i] % Alphabet.size()];
    const int file =
        openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file >= 0 || errno != EEXIST) return file;
  }
  return -1;
}

// Whether `size` bytes are the same, and whether two names are: loops of
// this file's own rather than memcmp and strcmp, each of which would be one
// more function to bind at start-up.
bool SameBytes(const char* left, const char* right, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (left[i] != right[i]) return false;
  return true;
}

bool SameName(const char* left, const char* right) {
  for (;; ++left, ++right) {
    if (*left != *right) return false;
    if (*left == '\0') return true;
  }
}

// Calls `visit` with each name of a list of `size` bytes from flistxattr,
// each ended by a NUL, until it says no.
template <typename Visit>
bool EveryName(const char* names, long size, Visit visit) {
  for (long start = 0, end = 0; end < size; ++end) {
    if (names[end] != '\0') continue;
    if (!visit(names + start)) return false;
    start = end + 1;
  }
  return true;
}

// Room for any list of names and any one value the system holds (64 KiB
// each). Static: a run that copies no attribute never touches them.
char OldNames[XATTR_LIST_MAX];
char NewNames[XATTR_LIST_MAX];
char OldValue[XATTR_SIZE_MAX];
char NewValue[XATTR_SIZE_MAX];

// Gives `to` exactly the extended attributes of `from`: the ACL, the user's
// attributes, a security label. One the folder gave the new file (an ACL from
// the folder's default) and the old one lacks is removed, since it could
// allow more than the old file did. Called after the mode, so that an ACL's
// mask sets the group bits as it did on the old file.
Plan CopyAttributes(int from, int to) {
  const long old_size = System(SYS_flistxattr, from, OldNames, sizeof OldNames);
  if (old_size < 0) return errno == ENOTSUP ? Plan::Replace : Plan::InPlace;
  const long new_size = System(SYS_flistxattr, to, NewNames, sizeof NewNames);
  if (new_size < 0) return Plan::InPlace;
  const bool removed = EveryName(NewNames, new_size, [&](const char* name) {
    const bool kept =
        !EveryName(OldNames, old_size, [&](const char* old) { return !SameName(old, name); });
    return kept || System(SYS_fremovexattr, to, name) == 0;
  });
  const bool copied =
      removed && EveryName(OldNames, old_size, [&](const char* name) {
        const long size = System(SYS_fgetxattr, from, name, OldValue, sizeof OldValue);
        if (size < 0) return errno == ENODATA;  // gone meanwhile: nothing to keep
        // The same already, as a security label the system gave it may be: not
        // set again, which could need a right the user lacks.
        const long has = System(SYS_fgetxattr, to, name, NewValue, sizeof NewValue);
        if (has == size && SameBytes(OldValue, NewValue, static_cast<std::size_t>(size)))
          return true;
        return System(SYS_fsetxattr, to, name, OldValue, size, 0) == 0;
      });
  return copied ? Plan::Replace : Plan::InPlace;
}

// Gives the temporary file what the old file is besides its bytes. A file
// that would change hands, or lose an attribute, is written in place.
Plan GiveOldFilesIdentity(int target, int file, const struct stat& old) {
  // Owner and group before the mode: a change of owner clears set-user-ID bits.
  if (fchown(file, old.st_uid, old.st_gid) != 0) return errno == EPERM ? Plan::InPlace : Plan::Fail;
  if (System(SYS_fchmod, file, old.st_mode & 07777) != 0) return Plan::Fail;
  return CopyAttributes(target, file);
}

// Removes the target this run created: by its name in its folder once that
// is known, else by the path given, unless that is a link (the file made
// through it is elsewhere).
void RemoveCreated(const OutputFile& output, const char* path) {
  if (!output.created) return;
  if (output.name != nullptr)
    System(SYS_unlinkat, output.folder, output.name, 0);
  else if (!IsLink(path))
    System(SYS_unlinkat, AT_FDCWD, path, 0);
}

// Finds the file that was opened, in its folder, and makes its replacement
// ready in `file`; or says why it is written in place, or cannot be written.
Plan Prepare(const char* path, const struct stat& old, OutputFile& output, int& file) {
  const std::size_t length = ResolveTarget(output.target, path, output.resolved);
  if (length == 0) return Plan::Fail;
  char* slash = output.resolved + length;
  while (*--slash != '/') continue;
  output.folder = OpenFolder(output.resolved, slash);
  if (output.folder < 0) return Plan::Fail;
  const char* const name = slash + 1;
  struct stat found;
  if (fstatat(output.folder, name, &found, AT_SYMLINK_NOFOLLOW) != 0) return Plan::Fail;
  if (found.st_dev != old.st_dev || found.st_ino != old.st_ino) {
    // The name leads to another file now: neither is touched.
    output.created = false;
    return Plan::Fail;
  }
  output.name = name;
  if (KeepsEveryName(output.folder) ||
      (!output.created && StickyFolderRefusesRename(output.folder, old)))
    return Plan::InPlace;
  file = CreateTemporary(output.folder, name,
                         static_cast<std::size_t>(output.resolved + length - name), output.created,
                         output.temporary);
  if (file < 0)
    return errno == EACCES || errno == EPERM || errno == EROFS ? Plan::InPlace : Plan::Fail;
  // A file this run created is its own already.
  const Plan plan = output.created ? Plan::Replace : GiveOldFilesIdentity(output.target, file, old);
  if (plan != Plan::Replace) {
    System(SYS_close, file);
    System(SYS_unlinkat, output.folder, output.temporary, 0);
  }
  return plan;
}

// Writes the new text, kept in the temporary file, into the target itself.
bool CopyIntoTarget(const OutputFile& output) {
  const int from = openat(output.folder, output.temporary, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return false;
  bool copied = System(SYS_ftruncate, output.target, 0) == 0;
  char buffer[4096];
  for (long got; copied && (got = System(SYS_read, from, buffer, sizeof buffer)) != 0;) {
    copied = got > 0;
    for (ssize_t done = 0, wrote; copied && done < got; done += wrote)
      copied = (wrote = System(SYS_write, output.target, buffer + done, got - done)) > 0;
  }
  System(SYS_close, from);
  return copied;
}

// Errors of a rename that the system will not do over this file, though it
// lets the file be written: a file mounted in place (EBUSY, EXDEV), a
// folder's sticky bit or flags (EPERM, EACCES).
bool IsRefusal(int error) {
  return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES;
}

void CloseDescriptors(OutputFile& output) {
  if (output.target >= 0) System(SYS_close, output.target);
  if (output.folder >= 0) System(SYS_close, output.folder);
  output.target = output.folder = -1;
}

}  // namespace

OutputOpening CreateOutput(const char* path, OutputFile& output) {
  output.target = OpenTarget(path, output.created);
  if (output.target < 0) return OutputOpening::NotCreated;
  struct stat old;
  int file = -1;
  Plan plan = Plan::Fail;
  if (Status(output.target, old))
    plan = IsReplaceable(old, output.created) ? Prepare(path, old, output, file) : Plan::InPlace;

  if (plan == Plan::Replace) {
    output.stream = fdopen(file, "wb");
    if (output.stream != nullptr) {
      output.replacing = true;
      return OutputOpening::Open;
    }
    System(SYS_close, file);
    System(SYS_unlinkat, output.folder, output.temporary, 0);
    plan = Plan::Fail;
  }
  if (plan == Plan::InPlace) {
    // The descriptor already open is the target, so a FIFO sees one writer
    // only. A regular file starts empty, as it would have with "wb".
    if ((!S_ISREG(old.st_mode) || System(SYS_ftruncate, output.target, 0) == 0) &&
        (output.stream = fdopen(output.target, "wb")) != nullptr) {
      output.target = -1;  // the stream's now
      CloseDescriptors(output);
      return OutputOpening::Open;
    }
  }
  RemoveCreated(output, path);
  CloseDescriptors(output);
  return plan == Plan::InPlace ? OutputOpening::NotCreated : OutputOpening::NotPrepared;
}

bool CloseOutput(OutputFile& output) {
  bool written = std::ferror(output.stream) == 0;
  // An existing file has something to lose: its replacement must be on the
  // disk before the rename, or a power cut could leave it empty.
  if (written && output.replacing && !output.created)
    written = std::fflush(output.stream) == 0 && System(SYS_fsync, fileno(output.stream)) == 0;
  // Closing flushes what is still buffered, and fails if that fails.
  if (std::fclose(output.stream) != 0) written = false;
  output.stream = nullptr;
  if (!output.replacing) return written;

  bool renamed = false;
  if (written) {
    renamed =
        System(SYS_renameat2, output.folder, output.temporary, output.folder, output.name, 0) == 0;
    // Refused, though the file may be written: the text goes into it.
    if (!renamed) written = IsRefusal(errno) && CopyIntoTarget(output);
  }
  if (!renamed) System(SYS_unlinkat, output.folder, output.temporary, 0);
  // The target did not exist before: as it was is gone.
  if (!written && output.created) System(SYS_unlinkat, output.folder, output.name, 0);
  CloseDescriptors(output);
  return written;
}

}  // namespace qordext
