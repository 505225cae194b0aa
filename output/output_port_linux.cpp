// SPDX-License-Identifier: MIT
// The calls that put the text in place on Linux (output_port.h). The path
// is resolved twice, for two things that one resolution cannot give: an
// existing target is opened as the shell's `>` opens it, by the kernel, for
// the path as given, so that every protection the kernel holds that open to
// applies; and its links are followed here, one by one, to find its folder
// and its own name there, which no call gives for a descriptor without
// /proc. The two must lead to one file. A new target is made in that folder,
// under that name. Beside it, the new text is written into an unnamed file
// (O_TMPFILE), which gets a name only once it is whole and on the disk;
// where the file system has no unnamed files, into one whose name says that
// it is not whole yet.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "output_port.h"

namespace qordext {
namespace port {
namespace {

// The one table of what an error means. A refusal says that the system will
// not do this here, though the target may still be written: a right the user
// lacks (EPERM, EACCES), a read-only folder (EROFS), a file system that keeps
// or shows no such thing or knows no such call (ENOTSUP, EINVAL, ENOSYS,
// ENODEV, ENOLCK), a file mounted in place or a rename across file systems
// (EBUSY, EXDEV). A full or failing disk (ENOSPC, EDQUOT, EFBIG, EIO), no
// descriptor or memory left, or anything else, is none of them: taking a
// less safe path there could lose the text.
Result Meaning(int error) {
  switch (error) {
    case EPERM:
    case EACCES:
    case EROFS:
    case ENOTSUP:
    case EINVAL:
    case ENOSYS:
    case ENODEV:
    case ENOLCK:
    case EBUSY:
    case EXDEV:
      return Result::Refused;
    default:
      return Result::Failed;
  }
}

// A mode's access rights: its permission, set-ID and sticky bits.
constexpr mode_t Rights = 07777;
// A file this run makes for the text: as the shell's `>` makes one, less
// the umask.
constexpr mode_t Shared = 0666;
// A temporary file until it has the old file's rights, and a copy that
// could not be given them all.
constexpr mode_t Private = 0600;

bool Status(int descriptor, struct stat& status) {
  return fstatat(descriptor, "", &status, AT_EMPTY_PATH) == 0;
}

bool SameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Removes `name` from `folder` only while it is, without following a link,
// the file `file`. False where that cannot be known, or the removal fails; a
// name that is gone, or leads to another file now, is none of this run's.
bool Unlink(int folder, const char* name, const struct stat& file) {
  struct stat named;
  if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return !SameFile(named, file) || unlinkat(folder, name, 0) == 0 || errno == ENOENT;
}

// Long enough for any path the system hands over.
constexpr int PathCapacity = PATH_MAX;
// The longest name in a folder, and its ending NUL.
constexpr std::size_t NameCapacity = NAME_MAX + 1;

// The target, from OpenTarget to CloseAll.
struct TargetFile {
  const char* path = nullptr;  // as given
  int file = -1;
  struct stat old {};    // as it was opened, before any change
  bool created = false;  // this run made it
  bool written = false;  // a byte of it may have changed
  // The size of its file capability (Capability), which a write clears: -1
  // where it has none.
  ssize_t capability_size = -1;
  // Its folder, -1 where the path leads to a descriptor that the caller
  // holds (/dev/stdout), and its name there, within `resolved`.
  int folder = -1;
  // Whether the folder is open to read (OpenFolderOf), the one fact that
  // decides how it is flushed (Flush) and whether its flags can be asked
  // (MayBeAppendOnlyOrImmutable).
  bool folder_readable = false;
  const char* name = nullptr;
  // The path as it is followed, link by link: one of the two buffers of
  // Paths holds it, the other takes the next link's text.
  char* resolved = nullptr;
};

TargetFile Opened;

// The configuration's file, as the run read it: which file it is.
struct stat Input;
bool InputKnown = false;

// The target's buffers, beside it so that the record itself is set up
// before the program starts, with nothing to run. A run touches only what
// it uses of them: the path's bytes, each link's text, a capability where
// the file has one.
char Capability[XATTR_SIZE_MAX];
char Paths[2][PathCapacity];

// What leads linkat to the unnamed temporary file: its descriptor itself
// (AT_EMPTY_PATH), or its path in /proc, "/proc/self/fd/N"
// (AT_SYMLINK_FOLLOW).
struct LinkSource {
  int folder = -1;
  const char* path = "";
  int flags = 0;
};

// Room for "/proc/self/fd/N", whatever N.
constexpr std::size_t ProcPathCapacity = 32;

// The temporary file beside the target, from CreateTemporary to CloseAll.
struct TemporaryFile {
  int file = -1;
  struct stat made {};
  // Where it has no name yet, what links it into the folder (CreateUnnamed
  // chose it); where it has one, that name (`named`) gives way to the whole
  // one by a rename.
  LinkSource source;
  bool named = false;     // it has a name in the folder: `name`
  bool identity = false;  // it was given the old file's identity
  bool written = false;
  char name[NameCapacity] = {};
  char proc[ProcPathCapacity] = {};  // /proc/self/fd/N
};

// A file of this run's that it could not remove: the run fails, never
// silently leaving it (CloseAll).
bool RemovalFailed = false;

TemporaryFile Temporary;

// Every signal that can be held, while a step runs; those that end a
// run from outside among them. Steps may nest: only the outermost one
// changes the mask.
sigset_t Held;
sigset_t Unheld;
int HeldDepth = 0;

// The procedure's clean-up, which the handler calls.
void (*TakeBack)() = nullptr;

void CleanUpOnSignal(int signal) {
  const int saved = errno;
  TakeBack();
  errno = saved;
  // The handler was reset to the default on entry: the signal, pending until
  // this returns, then ends the run as it would have.
  raise(signal);
}

constexpr const char* CapabilityName = "security.capability";

// Opens the folder of `path`, relative to `from` (a folder, or the working
// directory), and sets `name` to the last part of `path`, which it cuts
// there. Read access is needed only to ask for the folder's flags and to
// flush it; a folder the user may not read can be opened only as a place to
// work in (O_PATH), which holds it for every other call.
int OpenFolderOf(int from, char* path, const char*& name, bool& readable) {
  const std::size_t slash = std::string_view(path).rfind('/');
  const char* folder = ".";
  name = path;
  if (slash != std::string_view::npos) {
    path[slash] = '\0';
    folder = slash == 0 ? "/" : path;
    name = path + slash + 1;
  }
  int descriptor = openat(from, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  readable = descriptor >= 0;
  if (descriptor < 0 && errno == EACCES)
    descriptor = openat(from, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return descriptor;
}

// Whether `folder` is on the file system of /proc, where a link such as
// /proc/self/fd/1 stands for a descriptor, not for a name.
bool IsProcfs(int folder) {
  struct stat in, proc;
  return Status(folder, in) && fstatat(AT_FDCWD, "/proc/self", &proc, 0) == 0 &&
         in.st_dev == proc.st_dev;
}

void CloseFolder(TargetFile& target) {
  if (target.folder >= 0) close(target.folder);
  target.folder = -1;
}

// How many links the kernel follows in one path, as it counts them
// (MAXSYMLINKS): one more fails with ELOOP.
constexpr int MaxLinks = 40;

// What following the target's links came to.
enum class Walk {
  Name,    // `folder` and `name` are the file's own; `linked` where a link led there
  Procfs,  // a link in /proc (/dev/stdout, /dev/fd/3): a descriptor the caller holds
  Failed
};

// Follows the links of the path, one by one, each relative to its own
// folder, as the kernel follows them (MaxLinks at most), so that /proc is
// not needed. A path, or a link's text, longer than the kernel takes
// (PathCapacity) fails, as the kernel's own open would (ENAMETOOLONG).
Walk FollowLinks(TargetFile& target, bool& linked) {
  linked = false;
  const std::size_t size = std::strlen(target.path) + 1;
  if (size > PathCapacity) {
    errno = ENAMETOOLONG;
    return Walk::Failed;
  }
  target.resolved = Paths[0];
  std::memcpy(target.resolved, target.path, size);
  target.folder = OpenFolderOf(AT_FDCWD, target.resolved, target.name, target.folder_readable);
  if (target.folder < 0) return Walk::Failed;
  for (int links = 0; links <= MaxLinks; ++links) {
    char* const link = target.resolved == Paths[0] ? Paths[1] : Paths[0];
    const ssize_t length = readlinkat(target.folder, target.name, link, PathCapacity - 1);
    if (length < 0) return errno == EINVAL || errno == ENOENT ? Walk::Name : Walk::Failed;
    if (IsProcfs(target.folder)) return Walk::Procfs;
    link[length] = '\0';
    target.resolved = link;
    linked = true;
    const int from = target.folder;
    target.folder = OpenFolderOf(from, target.resolved, target.name, target.folder_readable);
    const int error = errno;
    close(from);
    errno = error;
    if (target.folder < 0) return Walk::Failed;
  }
  errno = ELOOP;
  return Walk::Failed;
}

// The mode that the open of a file that is there gives a file it makes,
// which it does only where the name went away between the look and the open
// (another program removed it, or put a link to nothing in its place): none,
// which tells that file from the one the run looked at.
constexpr mode_t MadeByTheOpen = 0;

// Whether `file`, opened where the name had led to another, is one that the
// open made: empty, this user's, with one name and no rights. It is the
// run's, and goes again at once, found where the path leads now, as any
// file of the run's is removed: only while its name leads to it. A removal
// that fails fails the run (CloseAll).
void RemoveWhatTheOpenMade(TargetFile& target, const struct stat& file) {
  if (!S_ISREG(file.st_mode) || (file.st_mode & Rights) != MadeByTheOpen || file.st_size != 0 ||
      file.st_nlink != 1 || file.st_uid != geteuid())
    return;
  CloseFolder(target);
  bool linked = false;
  if (FollowLinks(target, linked) != Walk::Name || !Unlink(target.folder, target.name, file))
    RemovalFailed = true;
}

// Opens the target that is there: the file the kernel opens for the path as
// given, with O_CREAT but without O_TRUNC, as the shell's `>` does, so that
// fs.protected_symlinks, protected_regular and protected_fifos hold it as
// they hold that; and the one that its folder names once its links are
// followed, by device and inode, or none. Where no file is there, `absent`
// is set and nothing opened. Where the name led to another file as it was
// opened, `again` is set. Returns the descriptor, or -1 with nothing open.
int OpenKernelsFile(TargetFile& target, bool& absent, bool& again) {
  constexpr int Write = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
  CloseFolder(target);  // an earlier look's
  bool linked = false;
  const Walk walk = FollowLinks(target, linked);
  if (walk == Walk::Failed) return -1;
  // A descriptor the caller holds: opened as the system opens it, with no
  // folder. Its status says what it is: a regular file reached so is the
  // file it is, written in place, cut and flushed.
  if (walk == Walk::Procfs) CloseFolder(target);
  struct stat named {};
  if (walk == Walk::Name && fstatat(target.folder, target.name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return -1;
    // Through a link to a file that does not exist, the link is followed
    // as the kernel follows it for the path as given, so that a link it
    // would not follow (fs.protected_symlinks) is refused before anything
    // is made.
    if (linked) {
      const int probe = openat(AT_FDCWD, target.path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (probe >= 0) close(probe);  // made meanwhile
      if (probe < 0 && errno != ENOENT) return -1;
      (probe >= 0 ? again : absent) = true;
      return -1;
    }
    absent = true;
    return -1;
  }
  const int file = openat(AT_FDCWD, target.path, Write, MadeByTheOpen);
  const int error = errno;
  // The one its name led to just before.
  struct stat opened;
  const bool known = file >= 0 && Status(file, opened);
  if (known && (walk == Walk::Procfs || SameFile(opened, named))) {
    target.old = opened;
    return file;
  }
  if (file >= 0) {
    if (known && walk == Walk::Name) RemoveWhatTheOpenMade(target, opened);
    close(file);
    again = walk == Walk::Name;
  }
  errno = error;
  return -1;
}

// An append-only or immutable folder lets a file be created but not renamed
// or removed: a temporary file made there could never go away. statx
// answers for a folder opened only as a place to work in (O_PATH) too.
// Where its mask does not say (a FUSE file system, a kernel before Linux
// 4.11), the folder's flags are asked for, which needs it open to read; a
// folder whose flags cannot be had is taken as such a folder, and the
// target is written in place with nothing beside it.
bool MayBeAppendOnlyOrImmutable(int folder, bool readable) {
  constexpr unsigned long long Flags = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  struct statx status;  // filled by the kernel
  if (statx(folder, "", AT_EMPTY_PATH, 0, &status) == 0 &&
      (status.stx_attributes_mask & Flags) == Flags)
    return (status.stx_attributes & Flags) != 0;
  int flags = 0;  // the kernel reads and writes an int, whatever the header says
  if (readable && ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0)
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  return true;
}

// Room for the names of the descriptors this process holds.
alignas(dirent64) char Listing[4096];

// Whether a descriptor other than the run's own leads to `file`: one that
// the caller handed down, standard input, output and error or any other,
// which a rename would part from the file. They are listed in
// /proc/self/fd; where /proc is not there, what cannot be known is taken as
// held, and the file is written in place, as a file with another name is.
// Failed where the listing fails otherwise.
Result HeldByCaller(const struct stat& file, bool& held) {
  const int listing = openat(AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  held = true;
  if (listing < 0) return errno == ENOENT ? Result::Done : Meaning(errno);
  // Each entry is named for a descriptor, and leads to what it holds: the
  // run's own descriptor of the file is one, any other makes two. The
  // folder and the listing are folders, never the file.
  int holders = 0;
  ssize_t size;
  while (holders < 2 && (size = getdents64(listing, Listing, sizeof Listing)) > 0) {
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(Listing + at);
      at += entry->d_reclen;
      struct stat status;
      if (fstatat(listing, entry->d_name, &status, 0) == 0 && SameFile(status, file)) ++holders;
    }
  }
  close(listing);
  held = holders > 1;
  return size >= 0 || held ? Result::Done : Result::Failed;
}

// Names in a list from flistxattr, each ended by a NUL.
bool Contains(const char* names, ssize_t size, std::string_view name) {
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
    if (names + at == name) return true;
  return false;
}

// Room for any list of names and any one value the system holds (64 KiB
// each). Static: a run that copies no attribute never touches them.
char OldNames[XATTR_LIST_MAX];
char NewNames[XATTR_LIST_MAX];
char OldValue[XATTR_SIZE_MAX];
char NewValue[XATTR_SIZE_MAX];

// Gives `to` exactly the extended attributes of `from`: the ACL, the user's
// attributes, a security label, file capabilities. One the folder gave the
// new file (an ACL from the folder's default) and the old one lacks is
// removed, since it could allow more than the old file did. Called after the
// mode, so that an ACL's mask sets the group bits as it did on the old file.
// Attributes that cannot be listed (a network or FUSE file system that shows
// none) may still be there: that is an error too, and the file is written in
// place.
bool CopyAttributes(int from, int to) {
  const ssize_t old_size = flistxattr(from, OldNames, sizeof OldNames);
  if (old_size < 0) return false;
  const ssize_t new_size = flistxattr(to, NewNames, sizeof NewNames);
  if (new_size < 0) return false;
  for (ssize_t at = 0; at < new_size; at += static_cast<ssize_t>(std::strlen(NewNames + at)) + 1) {
    const char* const name = NewNames + at;
    if (!Contains(OldNames, old_size, name) && fremovexattr(to, name) != 0) return false;
  }
  for (ssize_t at = 0; at < old_size; at += static_cast<ssize_t>(std::strlen(OldNames + at)) + 1) {
    const char* const name = OldNames + at;
    const ssize_t size = fgetxattr(from, name, OldValue, sizeof OldValue);
    if (size < 0) {
      if (errno == ENODATA) continue;  // gone meanwhile: nothing to keep
      return false;
    }
    // The same already, as a security label the system gave it may be: not
    // set again, which could need a right the user lacks.
    const ssize_t has = fgetxattr(to, name, NewValue, sizeof NewValue);
    if (has == size && std::memcmp(OldValue, NewValue, static_cast<std::size_t>(size)) == 0)
      continue;
    if (fsetxattr(to, name, OldValue, static_cast<std::size_t>(size), 0) != 0) return false;
  }
  return true;
}

// Gives `file` the access rights of `mode`. False where they are not its
// rights then, with errno set: by the call that said no, or EACCES, a right
// the user lacks, where the kernel kept a bit back without a word, as it
// drops a set-group-ID bit that the user may not set.
bool GiveMode(int file, mode_t mode) {
  struct stat now;
  if (fchmod(file, mode & Rights) != 0 || !Status(file, now)) return false;
  if ((now.st_mode & Rights) == (mode & Rights)) return true;
  errno = EACCES;
  return false;
}

// Gives `file` the old file's capability.
bool GiveCapability(int file) {
  return fsetxattr(file, CapabilityName, Capability,
                   static_cast<std::size_t>(Opened.capability_size), 0) == 0;
}

// Gives `file`, just written, the set-ID bits and the file capability of the
// old file, which the kernel clears when a file is written or its room
// reserved. Only what was cleared: a mode set again could lose a
// set-group-ID bit that the write left alone. A user who is not the file's
// owner may not: the kernel clears them as on any write of theirs, and that
// is the one refusal (EPERM from the kernel). Any other is a right lost, a
// bit the kernel kept back without a word too: Failed, as a capability
// refused is, which CanGiveBack found this run may set.
Result GiveBackWhatAWriteClears(int file) {
  if ((Opened.old.st_mode & (S_ISUID | S_ISGID)) == 0 && Opened.capability_size < 0)
    return Result::Done;  // nothing that a write clears
  struct stat now;
  if (!Status(file, now)) return Result::Failed;
  if ((now.st_mode & Rights) != (Opened.old.st_mode & Rights) &&
      !GiveMode(file, Opened.old.st_mode))
    return errno == EPERM && geteuid() != Opened.old.st_uid ? Result::Refused : Result::Failed;
  const bool kept = Opened.capability_size < 0 || fgetxattr(file, CapabilityName, NewValue, 0) >= 0;
  return kept || GiveCapability(file) ? Result::Done : Result::Failed;
}

// Whether this run can give the old file back what a write clears, or
// would lose it without a word: the set-group-ID bit of a group its owner is
// not in, or a file capability, which only a user with CAP_SETFCAP may set.
// The kernel is asked, as it would answer after the write, on an unnamed
// file in the same folder that goes again when it is closed: that holds in
// a user namespace too. A user who is not the file's owner loses its set-ID
// bits as on any write of theirs (a write by a user with CAP_FSETID clears
// none): that is no reason to refuse. The kernel is asked about a
// set-group-ID bit whether or not group-execute is set: without it, the
// kernel clears the bit too (since Linux 6.2) when the writer is not in the
// group. Where the folder takes no new file, the kernel is asked the same
// in /tmp: whether the user is the owner, and in the group or with
// CAP_FSETID, and with CAP_SETFCAP, does not depend on the folder; nor for a
// file reached through a descriptor, which has none. Where no such file can
// be made anywhere, the answer is no.
bool CanGiveBack() {
  const mode_t mode = Opened.old.st_mode;
  const bool group_id = (mode & S_ISGID) != 0;
  if (!group_id && Opened.capability_size < 0) return true;
  constexpr int Probe = O_TMPFILE | O_WRONLY | O_CLOEXEC;
  int probe = Opened.folder < 0 ? -1 : openat(Opened.folder, ".", Probe, Private);
  if (probe < 0 && (Opened.folder < 0 || Meaning(errno) == Result::Refused))
    probe = openat(AT_FDCWD, "/tmp", Probe, Private);
  if (probe < 0) return false;
  struct stat made;
  bool can = Status(probe, made);
  if (can && group_id && made.st_uid == Opened.old.st_uid) {
    can = (made.st_gid == Opened.old.st_gid ||
           fchown(probe, static_cast<uid_t>(-1), Opened.old.st_gid) == 0) &&
          GiveMode(probe, mode);
  }
  if (can && Opened.capability_size >= 0) can = GiveCapability(probe);
  close(probe);
  return can;
}

// How many letters a temporary file's name ends with, and how many names are
// tried before a folder whose names are all taken fails the run.
constexpr std::size_t Letters = 6;
constexpr unsigned Attempts = 100;

// The letters of a name that no other run picks at the same moment, and
// that no other user can foresee: from where the stack lies, which address
// randomization chooses anew for every run, and, once the copy is made, its
// inode and the nanosecond of its making; and the attempt. O_EXCL, or a link
// that replaces nothing, keeps a name that is taken from being used.
void PickLetters(char* letters, unsigned attempt) {
  constexpr std::string_view Alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The stack is aligned to 16 bytes: its address's lowest bits are the
  // same in every run.
  constexpr std::uintptr_t StackAlignment = 16;
  // 2^64 over the golden ratio: spreads an inode's few changing bits over
  // all of the seed.
  constexpr unsigned long long Spread = 0x9E3779B97F4A7C15ULL;
  // A nanosecond count, below 2^30, moved up from the lowest bits, where
  // the attempt is added.
  constexpr int NanosecondShift = 20;
  unsigned long long seed = reinterpret_cast<std::uintptr_t>(&attempt) / StackAlignment;
  seed ^= static_cast<unsigned long long>(Temporary.made.st_ino) * Spread;
  seed ^= static_cast<unsigned long long>(Temporary.made.st_ctim.tv_nsec) << NanosecondShift;
  seed += attempt;
  for (std::size_t i = 0; i < Letters; ++i, seed /= Alphabet.size())
    letters[i] = Alphabet[seed % Alphabet.size()];
}

// Copies `text` to `at`, and returns where it ends.
char* Append(char* at, std::string_view text) {
  for (const char c : text) *at++ = c;
  return at;
}

constexpr std::string_view Mark = ".qordext-";
constexpr std::string_view NotWhole = "partial-";

// Writes into `into` ".NAME.qordext-", then "partial-" where `whole` is
// false, then room for the letters, where it returns. The part taken from
// NAME is shortened, at a character's start, so that the longer of the two
// names fits the 255 bytes of one name.
char* StartName(char (&into)[NameCapacity], bool whole) {
  const std::string_view name = Opened.name;
  // Besides NAME: the dot before it, what follows it, and the ending NUL.
  constexpr std::size_t Around = 1 + Mark.size() + NotWhole.size() + Letters + 1;
  std::size_t kept = std::min(name.size(), NameCapacity - Around);
  // A byte 10xxxxxx continues a UTF-8 character: cut before its start.
  while (kept > 0 && kept < name.size() && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80)
    --kept;
  char* at = into;
  *at++ = '.';
  at = Append(at, name.substr(0, kept));
  at = Append(at, Mark);
  if (!whole) at = Append(at, NotWhole);
  at[Letters] = '\0';
  return at;
}

// Links the unnamed temporary file into the target's folder as `name`,
// through what CreateUnnamed found leads to it.
int Link(const char* name) {
  const LinkSource& source = Temporary.source;
  return linkat(source.folder, source.path, Opened.folder, name, source.flags);
}

// What making the unnamed temporary file came to.
enum class Unnamed { Made, Unsupported, Failed };

// Makes the unnamed temporary file, and decides what will link it into the
// folder: its descriptor, or where the kernel lets only a user with
// CAP_DAC_READ_SEARCH link one, its path in /proc. Each is asked by a link
// to ".", which exists: EEXIST says the file itself would have been taken,
// ENOENT that it cannot be. Nothing is made. Unsupported, with nothing open,
// where the file system or the kernel has no unnamed files or neither can
// link them; Failed with errno set.
Unnamed CreateUnnamed(mode_t mode) {
  Temporary.file = openat(Opened.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  int error = errno;
  // Known by device and inode, as a named one is.
  const bool made = Temporary.file >= 0 && Status(Temporary.file, Temporary.made);
  if (!made && Temporary.file >= 0) {
    error = errno;
    close(Temporary.file);
    Temporary.file = -1;
  }
  if (!made) {
    errno = error;
    // A kernel older than O_TMPFILE takes it for O_DIRECTORY: EISDIR.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL ? Unnamed::Unsupported
                                                                     : Unnamed::Failed;
  }
  std::snprintf(Temporary.proc, sizeof Temporary.proc, "/proc/self/fd/%d", Temporary.file);
  for (const LinkSource source : {LinkSource{Temporary.file, "", AT_EMPTY_PATH},
                                  LinkSource{AT_FDCWD, Temporary.proc, AT_SYMLINK_FOLLOW}}) {
    Temporary.source = source;
    if (Link(".") != 0 && errno == EEXIST) return Unnamed::Made;
  }
  close(Temporary.file);
  Temporary.file = -1;
  return Unnamed::Unsupported;
}

// Makes the file `name` in the target's folder, with O_EXCL, so that a
// file another program made meanwhile is never taken for this run's, and
// sets `made` to what it is, by device and inode, before it is the run's: a
// handler removes it only while its name still leads to that, and a file
// made but not known goes again at once. Returns its descriptor, or -1 with
// errno set and nothing made.
int MakeFile(const char* name, mode_t mode, struct stat& made) {
  constexpr int Make = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  const int file = openat(Opened.folder, name, Make, mode);
  if (file < 0 || Status(file, made)) return file;
  const int error = errno;
  unlinkat(Opened.folder, name, 0);  // just made, with O_EXCL: this run's
  close(file);
  errno = error;
  return -1;
}

// Makes the temporary file under a name that says it is not whole.
bool CreateNamed(mode_t mode) {
  char* const letters = StartName(Temporary.name, false);
  for (unsigned attempt = 0; attempt < Attempts; ++attempt) {
    PickLetters(letters, attempt);
    Temporary.file = MakeFile(Temporary.name, mode, Temporary.made);
    Temporary.named = Temporary.file >= 0;
    if (Temporary.named || errno != EEXIST) return Temporary.named;
  }
  return false;
}

// Writes all `size` bytes of `bytes` to `file`. Returns how many went in.
std::size_t WriteAll(int file, const char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote = write(file, bytes + done, size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  return done;
}

// Puts `file` on the disk. EINVAL: a file that keeps nothing to flush.
bool Sync(int file) { return fsync(file) == 0 || errno == EINVAL; }

// A folder the user may not read cannot be opened to be flushed: its whole
// file system is, through the target's descriptor, where the target is on
// it, as it always is once the text took its place by a rename, or the
// target was made there. A file mounted over the target is on another: then
// nothing leads there, and the flush fails.
bool SyncFileSystemOfFolder() {
  struct stat folder;
  return Status(Opened.folder, folder) && folder.st_dev == Opened.old.st_dev &&
         syncfs(Opened.file) == 0;
}

}  // namespace

void CatchInterruptions(void (*take_back)()) {
  TakeBack = take_back;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // A write past a file-size limit then fails with EFBIG, as on a full disk,
  // instead of ending the run with nothing said.
  sigaction(SIGXFSZ, &ignore, nullptr);
  sigfillset(&Held);
  struct sigaction cleanup {};
  cleanup.sa_handler = CleanUpOnSignal;
  cleanup.sa_flags = SA_RESETHAND;
  cleanup.sa_mask = Held;  // the handler runs as the steps do, every signal held
  // Every signal that ends a run from outside unless it is caught: Ctrl+C
  // and Ctrl+\, a closed terminal, kill's default; SIGPIPE too, a reader
  // that goes away while a message is written; a script's own, a timer's,
  // a CPU limit's, a power failure's (init's), a coprocessor's stack fault;
  // and every real-time signal the C library leaves to programs, which ends
  // one as SIGTERM does. A core, where one is dumped, is dumped after all
  // the same, once the run's files are gone.
  const auto catch_signal = [&](int signal) {
    struct sigaction previous;  // filled by the call that reads it
    // One the caller ignores (nohup, a background job) stays ignored: its
    // disposition is read before any is set, so there is no moment at which
    // it would end the run.
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
      sigaction(signal, &cleanup, nullptr);
  };
  for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
                           SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT})
    catch_signal(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) catch_signal(signal);
}

void HoldInterruptions() {
  if (HeldDepth++ == 0) sigprocmask(SIG_BLOCK, &Held, &Unheld);
}

// Back to the mask the caller gave: a signal it held stays held.
void ReleaseInterruptions() {
  if (--HeldDepth == 0) sigprocmask(SIG_SETMASK, &Unheld, nullptr);
}

std::FILE* OpenMemoryStream(char* buffer, std::size_t capacity) {
  return fmemopen(buffer, capacity, "wb");
}

bool CloseMemoryStream(std::FILE* stream) {
  const bool written = std::ferror(stream) == 0;
  return std::fclose(stream) == 0 && written;
}

Result OpenTarget(const PathChar* path, port::Target& target) {
  Opened.path = path;
  // The one CreateTarget made is open already.
  if (!Opened.created) Opened.file = OpenKernelsFile(Opened, target.absent, target.again);
  if (target.absent || target.again) return Result::Done;
  if (Opened.file < 0) return Result::Refused;
  target.created = Opened.created;
  target.input = InputKnown && SameFile(Input, Opened.old);
  // A FIFO, a device or a terminal has no old text to keep.
  target.regular = S_ISREG(Opened.old.st_mode);
  if (!target.regular) return Result::Done;
  if (!Opened.created) {
    // Read before anything is written: a write, and a reservation of room,
    // clears it. None, or a file system that keeps no such attribute, is no
    // capability; an answer that cannot be read (EACCES from a security
    // module) is not: the file may have one that the run would lose.
    Opened.capability_size = fgetxattr(Opened.file, CapabilityName, Capability, sizeof Capability);
    target.rights_kept =
        (Opened.capability_size >= 0 || errno == ENODATA || errno == ENOTSUP) && CanGiveBack();
  }
  target.folder_takes_files =
      Opened.folder >= 0 && !MayBeAppendOnlyOrImmutable(Opened.folder, Opened.folder_readable);
  // More than one name, which must all go on showing the new text, or a
  // descriptor the caller holds, which must go on writing to the file.
  target.links = Opened.old.st_nlink != 1;
  target.held = Opened.folder < 0;
  if (!target.held && !target.links && !Opened.created &&
      HeldByCaller(Opened.old, target.held) == Result::Failed)
    return Result::Failed;
  return Result::Done;
}

// Made where the links led, in the folder they led to: its descriptor is
// the target's from now on.
Result CreateTarget() {
  Opened.file = MakeFile(Opened.name, Shared, Opened.old);
  if (Opened.file < 0) return errno == EEXIST ? Result::Refused : Result::Failed;
  Opened.created = true;
  return Result::Done;
}

void IdentifyInput(std::FILE* input, const PathChar*) {
  InputKnown = fstat(fileno(input), &Input) == 0;
}

// Opened again to be read, by the path as given, as the kernel opens it
// for any reader; without waiting, should another program have put a FIFO
// there meanwhile, which is then not the target.
Result ReadStart(char* bytes, std::size_t capacity, std::size_t& size) {
  size = 0;
  const int file = openat(AT_FDCWD, Opened.path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return Meaning(errno);
  struct stat status;
  Result result =
      Status(file, status) && SameFile(status, Opened.old) ? Result::Done : Result::Refused;
  while (result == Result::Done && size < capacity) {
    const ssize_t got = read(file, bytes + size, capacity - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) result = Meaning(errno);
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  close(file);
  return result;
}

Result CreateTemporary() {
  // The new file is private until it has the old one's mode; a new target
  // has the mode this run gave it, which the temporary file gets the same way.
  const mode_t mode = Opened.created ? Shared : Private;
  const Unnamed unnamed = CreateUnnamed(mode);
  if (unnamed == Unnamed::Failed) return Meaning(errno);
  if (unnamed == Unnamed::Unsupported && !CreateNamed(mode)) return Meaning(errno);
  return Result::Done;
}

// File::Temporary: owner and group first, since a change of owner clears
// set-ID bits; and only where they differ, since a file system that keeps no
// owners refuses every change. Another user's file is thus written in place,
// in a folder with the sticky bit too, which would refuse the rename. The
// kernel drops a set-group-ID bit without a word where the user is not in
// the group: a mode that did not take is a refusal too. A refusal leaves
// the copy, which then stands behind writing in place, private again:
// without the old file's ACL, its mode alone could let in the group that the
// ACL shut out, or a user the folder's default ACL named.
Result GiveIdentity() {
  const struct stat& made = Temporary.made;
  if ((made.st_uid != Opened.old.st_uid || made.st_gid != Opened.old.st_gid) &&
      fchown(Temporary.file, Opened.old.st_uid, Opened.old.st_gid) != 0)
    return Meaning(errno);
  Result given = Result::Done;
  if (!GiveMode(Temporary.file, Opened.old.st_mode) || !CopyAttributes(Opened.file, Temporary.file))
    given = Meaning(errno);
  if (given == Result::Refused && fchmod(Temporary.file, Private) != 0) return Result::Failed;
  Temporary.identity = given == Result::Done;
  return given;
}

Result GiveBack(File file) {
  if (file == File::Target) return GiveBackWhatAWriteClears(Opened.file);
  return Temporary.identity ? GiveBackWhatAWriteClears(Temporary.file) : Result::Done;
}

std::size_t Write(File file, const char* bytes, std::size_t size) {
  if (file == File::Target) {
    Opened.written = true;
    return WriteAll(Opened.file, bytes, size);
  }
  Temporary.written = true;
  return WriteAll(Temporary.file, bytes, size);
}

bool Flush(File file) {
  switch (file) {
    case File::Target:
      return Sync(Opened.file);
    case File::Temporary:
      return Sync(Temporary.file);
    case File::Folder:
      if (Opened.folder < 0) return true;
      return Opened.folder_readable ? Sync(Opened.folder) : SyncFileSystemOfFolder();
  }
  return false;
}

// Renames the temporary file, named as not whole, to `whole`: one rename,
// so that one name stands for the copy at every moment, and one that never
// takes a name that is another run's copy. A file system or a kernel that
// cannot promise that (Linux before 3.15) renames it as any rename: random
// letters are not another run's.
int Rename(const char* whole) {
  const int renamed =
      renameat2(Opened.folder, Temporary.name, Opened.folder, whole, RENAME_NOREPLACE);
  if (renamed == 0 || (errno != EINVAL && errno != ENOSYS)) return renamed;
  return renameat(Opened.folder, Temporary.name, Opened.folder, whole);
}

// The whole name is made in a buffer of its own and becomes the file's in
// one step with the link or the rename, so that an interruption removes the
// file by the name it has.
Result NameWhole() {
  char whole[NameCapacity];
  char* const letters = StartName(whole, true);
  for (unsigned attempt = 0; attempt < Attempts; ++attempt) {
    PickLetters(letters, attempt);
    HoldInterruptions();
    const int named = Temporary.named ? Rename(whole) : Link(whole);
    const int error = errno;
    if (named == 0) {
      std::memcpy(Temporary.name, whole, sizeof whole);
      Temporary.named = true;
    }
    ReleaseInterruptions();
    if (named == 0) break;
    if (error != EEXIST || attempt + 1 == Attempts) return Result::Failed;
  }
  // Its descriptor is done with: a failed close can be the last word of a
  // failed write, and the copy must be known whole before it takes the
  // target's place.
  const bool closed = close(Temporary.file) == 0;
  Temporary.file = -1;
  return closed ? Result::Done : Result::Failed;
}

Result Commit() {
  const auto rename = [] {
    return renameat(Opened.folder, Temporary.name, Opened.folder, Opened.name) == 0;
  };
  // Once more after ENOENT: an NFS client may still hold in its cache a name
  // deleted on the server, and looks again.
  if (!rename() && (errno != ENOENT || !rename())) return Meaning(errno);
  Temporary.named = false;  // it is the target now
  return Result::Done;
}

Result Lock() {
  // Another run writing the same file in place is waited for here, until it
  // has closed it; a signal meanwhile ends the run as at any other wait.
  int locked;
  while ((locked = flock(Opened.file, LOCK_EX)) != 0 && errno == EINTR) {
  }
  return locked == 0 ? Result::Done : Meaning(errno);
}

Result Reserve(std::size_t size, bool& longer) {
  // The length to cut to is read only now, with the lock taken.
  struct stat now;
  if (!Status(Opened.file, now)) return Result::Failed;
  // A file-size limit fails as a full disk does, before a byte changes: a
  // write would stop at it part-way, and the reservation does not heed it.
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return Result::Failed;
  if (limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
    errno = EFBIG;
    return Result::Failed;
  }
  longer = now.st_size > static_cast<off_t>(size);
  if (size == 0 || fallocate(Opened.file, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0)
    return Result::Done;
  return Meaning(errno);
}

bool Cut(std::size_t size) { return ftruncate(Opened.file, static_cast<off_t>(size)) == 0; }

// Nothing of the old text is kept: ftruncate cuts on every file system.
void PutBack(std::size_t) {}

void Remove(File file) {
  if (file == File::Target) {
    if (Opened.created && Opened.folder >= 0 && !Unlink(Opened.folder, Opened.name, Opened.old))
      RemovalFailed = true;
    Opened.created = false;
    return;
  }
  if (Temporary.named) {
    if (!Unlink(Opened.folder, Temporary.name, Temporary.made)) RemovalFailed = true;
    Temporary.named = false;
  }
}

bool CloseAll() {
  bool closed = !RemovalFailed;
  RemovalFailed = false;
  // The old file's descriptor, where the text took its place by a rename,
  // was never written: how its closing went changes nothing.
  if (Opened.file >= 0 && close(Opened.file) != 0 && Opened.written) closed = false;
  if (Temporary.file >= 0 && close(Temporary.file) != 0 && Temporary.written) closed = false;
  CloseFolder(Opened);
  Opened.file = Temporary.file = -1;
  Opened.created = Opened.written = false;
  Temporary.named = Temporary.identity = Temporary.written = false;
  Opened.capability_size = -1;
  return closed;
}

}  // namespace port
}  // namespace qordext
