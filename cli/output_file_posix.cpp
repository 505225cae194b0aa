// SPDX-License-Identifier: MIT
// Replacing the text file on Linux: a temporary file beside the file that was
// opened and checked, made and renamed through a descriptor of that file's
// folder, given its owner, group, mode and extended attributes (ACLs among
// them), flushed to the disk, then renamed over it.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "output_file.h"

namespace qordext {
namespace {

// What becomes of the target, decided before a byte of it is written.
enum class Plan {
  Replace,  // the temporary file is ready to take its place
  InPlace,  // a rename would change what the file is, or the system refuses it
  Fail      // neither can be done without losing what the file is
};

// The system calls here are the *at forms throughout, fstatat for fstat too:
// each C library function the tool calls costs its start-up a symbol lookup,
// which is much of what a whole run costs.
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
  const ssize_t length = readlink(link, resolved, PathCapacity - 1);
  if (length > 0 && length < PathCapacity - 1 && resolved[0] == '/') {
    resolved[length] = '\0';
    return static_cast<std::size_t>(length);
  }
  // No /proc: the path, resolved once more; the check of the file found in
  // its folder catches a link changed meanwhile.
  static_assert(PathCapacity >= PATH_MAX, "realpath writes up to PATH_MAX bytes");
  if (realpath(path, resolved) == nullptr) return 0;
  std::size_t end = 0;
  while (resolved[end] != '\0') ++end;
  return end;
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
  return ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 &&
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
  char* const letters =
      std::copy(Mark.begin(), Mark.end(), std::copy(name, name + kept, temporary + 1));
  letters[Letters] = '\0';
  // The new file is private until it has the old one's mode; a new target
  // has the mode this run gave it, which the temporary file gets the same way.
  const mode_t mode = created ? 0666 : 0600;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[Letters];
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
      // Before the system has gathered entropy: the process and the attempt
      // still give a name no other run uses now.
      unsigned long seed = static_cast<unsigned long>(getpid()) * 100 + attempt;
      for (unsigned char& byte : random) byte = static_cast<unsigned char>(seed), seed /= 251;
    }
    for (std::size_t i = 0; i < Letters; ++i) letters[i] = Alphabet[random[i] % Alphabet.size()];
    const int file =
        openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file >= 0 || errno != EEXIST) return file;
  }
  return -1;
}

// Calls `visit` with each name of a list from flistxattr, until it says no.
template <typename Visit>
bool EveryName(const char* names, ssize_t size, Visit visit) {
  for (const char* name = names; name < names + size; name += std::strlen(name) + 1)
    if (!visit(name)) return false;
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
  const ssize_t old_size = flistxattr(from, OldNames, sizeof OldNames);
  if (old_size < 0) return errno == ENOTSUP ? Plan::Replace : Plan::InPlace;
  const ssize_t new_size = flistxattr(to, NewNames, sizeof NewNames);
  if (new_size < 0) return Plan::InPlace;
  const bool removed = EveryName(NewNames, new_size, [&](const char* name) {
    const bool kept = !EveryName(OldNames, old_size,
                                 [&](const char* old) { return std::strcmp(old, name) != 0; });
    return kept || fremovexattr(to, name) == 0;
  });
  const bool copied =
      removed && EveryName(OldNames, old_size, [&](const char* name) {
        const ssize_t size = fgetxattr(from, name, OldValue, sizeof OldValue);
        if (size < 0) return errno == ENODATA;  // gone meanwhile: nothing to keep
        // The same already, as a security label the system gave it may be: not
        // set again, which could need a right the user lacks.
        const ssize_t has = fgetxattr(to, name, NewValue, sizeof NewValue);
        if (has == size && std::memcmp(OldValue, NewValue, static_cast<std::size_t>(size)) == 0)
          return true;
        return fsetxattr(to, name, OldValue, static_cast<std::size_t>(size), 0) == 0;
      });
  return copied ? Plan::Replace : Plan::InPlace;
}

// Gives the temporary file what the old file is besides its bytes. A file
// that would change hands, or lose an attribute, is written in place.
Plan GiveOldFilesIdentity(int target, int file, const struct stat& old) {
  // Owner and group before the mode: a change of owner clears set-user-ID bits.
  if (fchown(file, old.st_uid, old.st_gid) != 0) return errno == EPERM ? Plan::InPlace : Plan::Fail;
  if (fchmod(file, old.st_mode & 07777) != 0) return Plan::Fail;
  return CopyAttributes(target, file);
}

// Removes the target this run created: by its name in its folder once that
// is known, else by the path given, unless that is a link (the file made
// through it is elsewhere).
void RemoveCreated(const OutputFile& output, const char* path) {
  if (!output.created) return;
  if (output.name != nullptr)
    unlinkat(output.folder, output.name, 0);
  else if (!IsLink(path))
    unlinkat(AT_FDCWD, path, 0);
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
    close(file);
    unlinkat(output.folder, output.temporary, 0);
  }
  return plan;
}

// Writes the new text, kept in the temporary file, into the target itself.
bool CopyIntoTarget(const OutputFile& output) {
  const int from = openat(output.folder, output.temporary, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return false;
  bool copied = ftruncate(output.target, 0) == 0;
  char buffer[4096];
  for (ssize_t got; copied && (got = read(from, buffer, sizeof buffer)) != 0;) {
    copied = got > 0;
    for (ssize_t done = 0, wrote; copied && done < got; done += wrote)
      copied =
          (wrote = write(output.target, buffer + done, static_cast<std::size_t>(got - done))) > 0;
  }
  close(from);
  return copied;
}

// Errors of a rename that the system will not do over this file, though it
// lets the file be written: a file mounted in place (EBUSY, EXDEV), a
// folder's sticky bit or flags (EPERM, EACCES).
bool IsRefusal(int error) {
  return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES;
}

void CloseDescriptors(OutputFile& output) {
  if (output.target >= 0) close(output.target);
  if (output.folder >= 0) close(output.folder);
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
    close(file);
    unlinkat(output.folder, output.temporary, 0);
    plan = Plan::Fail;
  }
  if (plan == Plan::InPlace) {
    // The descriptor already open is the target, so a FIFO sees one writer
    // only. A regular file starts empty, as it would have with "wb".
    if ((!S_ISREG(old.st_mode) || ftruncate(output.target, 0) == 0) &&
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
    written = std::fflush(output.stream) == 0 && fsync(fileno(output.stream)) == 0;
  // Closing flushes what is still buffered, and fails if that fails.
  if (std::fclose(output.stream) != 0) written = false;
  output.stream = nullptr;
  if (!output.replacing) return written;

  bool renamed = false;
  if (written) {
    renamed = renameat(output.folder, output.temporary, output.folder, output.name) == 0;
    // Refused, though the file may be written: the text goes into it.
    if (!renamed) written = IsRefusal(errno) && CopyIntoTarget(output);
  }
  if (!renamed) unlinkat(output.folder, output.temporary, 0);
  // The target did not exist before: as it was is gone.
  if (!written && output.created) unlinkat(output.folder, output.name, 0);
  CloseDescriptors(output);
  return written;
}

}  // namespace qordext
