// SPDX-License-Identifier: MIT
// Replacing the text file on Linux. What becomes of the file is decided when
// it is opened: its links are followed first, then it is opened by its own
// name in its own folder, and a temporary file beside it is made and given
// its owner, group, mode and extended attributes (ACLs among them). If that
// file is then what the old one is, the new text goes into it and it is
// renamed over the old one; if not, the old file is written in place, behind
// a whole copy of the new text in that temporary file. The text is kept in
// memory until it is whole: nothing reaches the disk before.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "config_image.h"
#include "output_file.h"

namespace qordext {
namespace {

// Long enough for any path the system hands over.
constexpr int PathCapacity = PATH_MAX;

// What becomes of the target.
enum class Plan {
  Replace,  // the temporary file is what the target is, and takes its place
  InPlace,  // a rename would change what the file is, or the system refuses it
  Fail      // neither can be done without risking what the file holds
};

// The one table of what an error means. A refusal says that the system will
// not let a new file stand beside the old one, or be what the old one is,
// though the old file itself may be written: a right the user lacks, a
// read-only folder, a file system that keeps no such thing, shows none, or
// knows no such call. A full or failing disk (ENOSPC, EDQUOT, EFBIG, EIO), or
// no descriptor or memory left, is none of them: writing in place there could
// lose the text.
bool MeansInPlace(int error) {
  return error == EPERM || error == EACCES || error == EROFS || error == ENOTSUP ||
         error == EINVAL || error == ENOSYS;
}

Plan Outcome(int error) { return MeansInPlace(error) ? Plan::InPlace : Plan::Fail; }

// Errors of a rename that the system will not do over this file, though it
// lets the file be written: a file mounted in place (EBUSY, EXDEV), a
// folder's sticky bit or flags (EPERM, EACCES), a kernel without the call
// (ENOSYS: on arm64 the C library renames with renameat2, which came with
// Linux 3.15).
bool RefusesRename(int error) {
  return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES || error == ENOSYS;
}

bool Status(int descriptor, struct stat& status) {
  return fstatat(descriptor, "", &status, AT_EMPTY_PATH) == 0;
}

bool SameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// What a signal that ends the run removes, and a failure too; the handler
// reads nothing else. Its states:
//   none     nothing is recorded: nothing of this run's is to be removed
//   pending  `temporary`, and `created` (a target this run made, while its
//            name still leads to that file), stand in `folder`: removing
//            them takes back all the run did
//   put in place, or kept: forgotten again, once the text has the target's
//            place, or once the temporary file holds its one whole copy
// Each step that changes the disk and this record together runs with the
// signals held (HoldSignals), so that a signal comes between two steps and
// finds the record as the disk is, never inside one.
struct PendingFiles {
  int folder = AT_FDCWD;
  const char* temporary = nullptr;
  const char* created = nullptr;
  dev_t created_device = 0;
  ino_t created_inode = 0;
};

PendingFiles Pending;

// Removes what the record holds, and forgets it. A created target only while
// its name leads to the file this run made: another run may have replaced
// it with its own text since.
void RemovePending() {
  if (Pending.temporary != nullptr) unlinkat(Pending.folder, Pending.temporary, 0);
  struct stat created;
  if (Pending.created != nullptr &&
      fstatat(Pending.folder, Pending.created, &created, AT_SYMLINK_NOFOLLOW) == 0 &&
      created.st_dev == Pending.created_device && created.st_ino == Pending.created_inode)
    unlinkat(Pending.folder, Pending.created, 0);
  Pending.temporary = Pending.created = nullptr;
}

void CleanUpOnSignal(int signal) {
  const int saved = errno;
  RemovePending();
  errno = saved;
  // The handler was reset to the default on entry: the signal, pending until
  // this returns, then ends the run as it would have.
  raise(signal);
}

// Every signal that can be held, while a step runs: the three that end a
// run from outside among them. The mask that the steps are held from.
sigset_t Held;
sigset_t Unheld;

void HoldSignals() { sigprocmask(SIG_BLOCK, &Held, &Unheld); }
// Back to the mask the caller gave: a signal it held stays held.
void ReleaseSignals() { sigprocmask(SIG_SETMASK, &Unheld, nullptr); }

void CatchSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // A write past a file-size limit then fails with EFBIG, as on a full disk,
  // instead of ending the run with nothing said.
  sigaction(SIGXFSZ, &ignore, nullptr);
  sigfillset(&Held);
  struct sigaction cleanup {};
  cleanup.sa_handler = CleanUpOnSignal;
  cleanup.sa_flags = SA_RESETHAND;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    // One the caller ignores (nohup, a background job) stays ignored.
    if (sigaction(signal, &cleanup, &previous) == 0 && previous.sa_handler == SIG_IGN)
      sigaction(signal, &previous, nullptr);
  }
}

// What the run knows of its text file, from CreateOutput to CloseOutput.
struct OutputFile {
  const char* path = nullptr;   // as given
  std::FILE* stream = nullptr;  // the text, kept in memory until it is whole
  Plan plan = Plan::Fail;
  bool created = false;  // the target did not exist before this run
  // The target, open: the file replaced is this one, and the text can still
  // be written into it if the rename is refused.
  int target = -1;
  struct stat old {};  // the target as it was opened, before any change
  // Its file capability, which a write clears: -1 where it has none.
  ssize_t capability_size = -1;
  char capability[XATTR_SIZE_MAX];
  // The target's folder, -1 where the target was reached through a
  // descriptor the caller holds, and its name there, within `resolved`.
  int folder = -1;
  const char* name = nullptr;
  // The path as it is followed, link by link: one of the two buffers holds
  // it, the other takes the next link's text.
  char paths[2][PathCapacity];
  char* resolved = paths[0];
  // The temporary file: the replacement, or the copy that stands behind a
  // target written in place. -1 where there is none.
  int replacement = -1;
  char temporary[256];  // its name in `folder`
};

OutputFile Output;

// The longest text: every slot full, with a line feed between each two. The
// memory stream may end it with a NUL, which needs one byte more.
constexpr std::size_t TextCapacity = SlotCount * SlotSize + SlotCount;
char Text[TextCapacity];

// Opens the folder of `path`, relative to `from` (a folder, or the working
// directory), and sets `name` to the last part of `path`, which it cuts
// there. Read access is needed only to ask for the folder's flags, so a
// folder without it is opened as a place to work in.
int OpenFolderOf(int from, char* path, const char*& name) {
  const std::size_t slash = std::string_view(path).rfind('/');
  const char* folder = ".";
  name = path;
  if (slash != std::string_view::npos) {
    path[slash] = '\0';
    folder = slash == 0 ? "/" : path;
    name = path + slash + 1;
  }
  int descriptor = openat(from, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0 && errno == EACCES)
    descriptor = openat(from, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return descriptor;
}

bool IsProcfs(int folder) {
  struct statfs system;
  return fstatfs(folder, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// Creates `name` in `folder`, and records it as this run's, in one step.
int CreateTarget(OutputFile& output) {
  HoldSignals();
  const int target = openat(output.folder, output.name,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  const int error = errno;
  struct stat created;
  if (target >= 0 && Status(target, created)) {
    Pending.folder = output.folder;
    Pending.created = output.name;
    Pending.created_device = created.st_dev;
    Pending.created_inode = created.st_ino;
  }
  ReleaseSignals();
  errno = error;
  return target;
}

// Opens the target for writing, creating it when absent but never truncating
// it: its old bytes stay until the new text is whole. The links of the path
// are followed first, one by one, each relative to its own folder, as the
// system would follow them (at most 40), so neither /proc nor a limit on a
// path's length is needed. The last name is then opened in its folder without
// following a link, and made with O_EXCL when it is new: folder, name and
// file agree by construction. A name in /proc/self/fd (/dev/stdout,
// /dev/fd/3) stands for a descriptor the caller holds: it is opened as the
// system opens it, and has no folder. An existing file is opened without
// O_CREAT, which a sticky folder may refuse for another user's file.
int OpenTarget(OutputFile& output) {
  const std::size_t size = std::strlen(output.path) + 1;
  if (size > PathCapacity) {
    errno = ENAMETOOLONG;
    return -1;
  }
  output.resolved = output.paths[0];
  std::memcpy(output.resolved, output.path, size);
  output.folder = OpenFolderOf(AT_FDCWD, output.resolved, output.name);
  if (output.folder < 0) return -1;
  // Each turn follows a link, or looks again at a name that another run
  // made, replaced or unlinked meanwhile.
  for (int links = 0, again = 0; links <= 40 && again < 4;) {
    int target = openat(output.folder, output.name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0 && errno == ENOENT) {
      target = CreateTarget(output);
      output.created = target >= 0;
    }
    if (target >= 0) return target;
    if (errno == EEXIST) {  // made meanwhile, or a link to a file that does not exist
      ++again;
      continue;
    }
    if (errno != ELOOP) return -1;
    if (IsProcfs(output.folder)) {
      target = openat(output.folder, output.name, O_WRONLY | O_CLOEXEC);
      const int error = errno;
      close(output.folder);
      output.folder = -1;
      errno = error;
      return target;
    }
    char* const link = output.resolved == output.paths[0] ? output.paths[1] : output.paths[0];
    const ssize_t length = readlinkat(output.folder, output.name, link, PathCapacity - 1);
    if (length < 0) {
      if (errno != EINVAL) return -1;
      ++again;  // no longer a link
      continue;
    }
    link[length] = '\0';
    output.resolved = link;
    const int from = output.folder;
    output.folder = OpenFolderOf(from, output.resolved, output.name);
    const int error = errno;
    close(from);
    errno = error;
    if (output.folder < 0) return -1;
    ++links;
  }
  errno = ELOOP;
  return -1;
}

// A file that standard input, output or error names: the caller holds a
// descriptor of it, which a rename would part from the file.
bool HeldByCaller(const struct stat& old) {
  for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat held;
    if (Status(descriptor, held) && SameFile(held, old)) return true;
  }
  return false;
}

// An append-only or immutable folder lets a file be created but not renamed
// or removed: a temporary file made there could never go away.
bool IsAppendOnlyOrImmutable(int folder) {
  int flags = 0;
  return ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// Makes the temporary file ".NAME.qordext-XXXXXX" in the target's folder,
// and records it, in one step. The part taken from NAME is shortened, at a
// character's start, so that the whole fits the 255 bytes of one name.
// Returns its descriptor, or -1 with errno set and nothing made.
int CreateTemporary(OutputFile& output) {
  constexpr std::string_view Mark = ".qordext-";
  constexpr std::size_t Letters = 6;
  constexpr std::string_view Alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string_view name = output.name;
  char(&temporary)[256] = output.temporary;
  std::size_t kept = std::min(name.size(), sizeof temporary - 2 - Mark.size() - Letters);
  // A byte 10xxxxxx continues a UTF-8 character: cut before its start.
  while (kept > 0 && kept < name.size() && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80)
    --kept;
  temporary[0] = '.';
  char* letters = temporary + 1;
  std::memcpy(letters, name.data(), kept);
  std::memcpy(letters + kept, Mark.data(), Mark.size());
  letters += kept + Mark.size();
  letters[Letters] = '\0';
  // The new file is private until it has the old one's mode; a new target
  // has the mode this run gave it, which the temporary file gets the same way.
  const mode_t mode = output.created ? 0666 : 0600;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[Letters];
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
      // Before the system has gathered entropy, or on a kernel without the
      // call: where the stack lies, which address randomization chose, and
      // the attempt. O_EXCL keeps a name that is taken from being used.
      unsigned long seed = reinterpret_cast<unsigned long>(&random) / 16 + attempt;
      for (unsigned char& byte : random) byte = static_cast<unsigned char>(seed), seed /= 251;
    }
    for (std::size_t i = 0; i < Letters; ++i) letters[i] = Alphabet[random[i] % Alphabet.size()];
    HoldSignals();
    const int file = openat(output.folder, temporary,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    const int error = errno;
    if (file >= 0) {
      Pending.folder = output.folder;
      Pending.temporary = temporary;
    }
    ReleaseSignals();
    if (file >= 0 || error != EEXIST) {
      errno = error;
      return file;
    }
  }
  return -1;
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

constexpr const char* CapabilityName = "security.capability";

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

// Gives the empty replacement what the old file is besides its bytes, all
// of which a write leaves alone but its set-ID bits and file capability
// (GiveBackWhatAWriteClears). Owner and group first, since a change of owner
// clears set-ID bits; and only where they differ, since a file system that
// keeps no owners refuses every change. Another user's file is thus written
// in place, in a folder with the sticky bit too, which would refuse the
// rename.
bool GiveIdentity(const OutputFile& output) {
  struct stat now;
  if (!Status(output.replacement, now)) return false;
  if ((now.st_uid != output.old.st_uid || now.st_gid != output.old.st_gid) &&
      fchown(output.replacement, output.old.st_uid, output.old.st_gid) != 0)
    return false;
  return fchmod(output.replacement, output.old.st_mode & 07777) == 0 &&
         CopyAttributes(output.target, output.replacement);
}

// The old file's capability, read before anything is written: a write, and
// a reservation of room, clears it.
bool ReadCapability(OutputFile& output) {
  output.capability_size =
      fgetxattr(output.target, CapabilityName, output.capability, sizeof output.capability);
  return output.capability_size >= 0 || errno == ENODATA || MeansInPlace(errno);
}

// Gives `file`, just written, the set-ID bits and the file capability of the
// old file, which the system clears when a file is written.
bool GiveBackWhatAWriteClears(const OutputFile& output, int file) {
  if ((output.old.st_mode & (S_ISUID | S_ISGID)) != 0 &&
      fchmod(file, output.old.st_mode & 07777) != 0)
    return false;
  return output.capability_size < 0 ||
         fsetxattr(file, CapabilityName, output.capability,
                   static_cast<std::size_t>(output.capability_size), 0) == 0;
}

// Decides what becomes of the target, open as `output.target`, and makes
// what that needs: the temporary file, given the old file's identity, or the
// copy that stands behind writing in place, wherever the folder takes one.
// A FIFO, a device or a terminal has no old text to keep: it is just written.
Plan Prepare(OutputFile& output) {
  if (!Status(output.target, output.old)) return Plan::Fail;
  if (!S_ISREG(output.old.st_mode)) return Plan::InPlace;
  if (!output.created && !ReadCapability(output)) return Plan::Fail;
  if (output.folder < 0 || IsAppendOnlyOrImmutable(output.folder)) return Plan::InPlace;
  // More than one name, which must all go on showing the new text, or a
  // descriptor the caller holds, which must go on writing to the file.
  const bool in_place = output.old.st_nlink != 1 || (!output.created && HeldByCaller(output.old));
  output.replacement = CreateTemporary(output);
  if (output.replacement < 0) {
    const Plan plan = Outcome(errno);
    output.temporary[0] = '\0';  // no copy
    return plan;
  }
  if (in_place) return Plan::InPlace;
  if (!output.created && !GiveIdentity(output)) return Outcome(errno);
  return Plan::Replace;
}

void CloseDescriptors(OutputFile& output) {
  for (int* descriptor : {&output.replacement, &output.target, &output.folder}) {
    if (*descriptor >= 0) close(*descriptor);
    *descriptor = -1;
  }
}

// Takes back what this run made, as a signal would: a target that it
// created, and the temporary file unless that holds the one whole copy of the
// text.
void RemoveLeftovers(OutputFile& output) {
  HoldSignals();
  RemovePending();
  ReleaseSignals();
  CloseDescriptors(output);
}

// Opens the target and decides what becomes of it.
OutputOpening Open(OutputFile& output) {
  output.created = false;
  output.capability_size = -1;
  output.temporary[0] = '\0';
  output.target = OpenTarget(output);
  if (output.target < 0) {
    CloseDescriptors(output);
    return OutputOpening::NotCreated;
  }
  output.plan = Prepare(output);
  if (output.plan != Plan::Fail) return OutputOpening::Open;
  RemoveLeftovers(output);
  return OutputOpening::NotPrepared;
}

// Writes all `size` bytes of `bytes` to `file`.
bool WriteAll(int file, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(file, bytes, size);
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Errors of a reservation that the file system cannot make: it is written
// without one, as any program would write it.
bool CannotReserve(int error) {
  return error == ENOTSUP || error == ENOSYS || error == EINVAL || error == ENODEV;
}

// Writes the text over the target's own bytes, with the signals held: the
// room the text needs is reserved first, so that a full disk fails with the
// old bytes untouched; then the text goes in from offset 0, the file is cut
// to its length where it was longer, given back what the write cleared and
// flushed, and only then is the copy beside it removed. From the first
// changed byte on, that copy holds the one whole new text: a failure keeps
// it.
bool WriteRegularInPlace(OutputFile& output, std::size_t length) {
  const off_t size = static_cast<off_t>(length);
  HoldSignals();
  bool written = length == 0 || fallocate(output.target, FALLOC_FL_KEEP_SIZE, 0, size) == 0 ||
                 CannotReserve(errno);
  if (written) {
    Pending.temporary = nullptr;  // kept, until the target holds the text
    written = WriteAll(output.target, Text, length) &&
              (output.old.st_size <= size || ftruncate(output.target, size) == 0);
    // Given back even when the text is not whole, since the reservation
    // cleared them too. A user who is not the file's owner may not: the
    // system clears them as for any write of theirs.
    const bool given = GiveBackWhatAWriteClears(output, output.target) || MeansInPlace(errno);
    written = written && given && fsync(output.target) == 0;
    if (written) {
      Pending.created = nullptr;  // put in place
      if (output.temporary[0] != '\0') unlinkat(output.folder, output.temporary, 0);
    }
  }
  ReleaseSignals();
  return written;
}

// Writes the text into the target itself. A regular file is written behind
// its copy, which is flushed first. Anything else is only written: a FIFO's
// reader may take its time, and the signals are not held for it.
bool WriteInPlace(OutputFile& output, std::size_t length) {
  if (!S_ISREG(output.old.st_mode)) {
    const bool written = WriteAll(output.target, Text, length);
    if (written) Pending.created = nullptr;
    return written;
  }
  if (output.replacement >= 0) {
    const bool flushed = fsync(output.replacement) == 0;
    const bool closed = close(output.replacement) == 0;
    output.replacement = -1;
    if (!flushed || !closed) return false;
  }
  return WriteRegularInPlace(output, length);
}

// What a rename over the target came to.
enum class Renamed { Done, Refused, Gone, Failed };

// Puts the text, written into the temporary file, in place: the file is
// given back what the write cleared, flushed, and renamed over the target.
// An existing file has something to lose: its replacement must be on the
// disk before the rename, or a power cut could leave it empty. A brand-new
// one needs no flush.
Renamed Replace(OutputFile& output) {
  bool written = output.created || (GiveBackWhatAWriteClears(output, output.replacement) &&
                                    fsync(output.replacement) == 0);
  // A failed close can be the last word of a failed write.
  if (close(output.replacement) != 0) written = false;
  output.replacement = -1;
  if (!written) return Renamed::Failed;
  HoldSignals();
  const bool renamed = renameat(output.folder, output.temporary, output.folder, output.name) == 0;
  const int error = errno;
  if (renamed) Pending.temporary = Pending.created = nullptr;  // put in place
  ReleaseSignals();
  if (renamed) return Renamed::Done;
  // On NFS a name deleted on the server may still stand in the client's
  // cache: the run starts over from the open.
  if (error == ENOENT) return Renamed::Gone;
  return RefusesRename(error) ? Renamed::Refused : Renamed::Failed;
}

bool Close(OutputFile& output) {
  const long length = std::ftell(output.stream);
  bool written = length >= 0 && std::ferror(output.stream) == 0;
  if (std::fclose(output.stream) != 0) written = false;
  output.stream = nullptr;
  const std::size_t size = written ? static_cast<std::size_t>(length) : 0;
  for (int attempt = 1; written; ++attempt) {
    // The replacement, or the copy that stands behind writing in place.
    if (output.replacement >= 0) written = WriteAll(output.replacement, Text, size);
    if (!written || output.plan != Plan::Replace) break;
    const Renamed renamed = Replace(output);
    if (renamed == Renamed::Done) break;
    if (renamed == Renamed::Refused) {
      output.plan = Plan::InPlace;
      break;
    }
    if (renamed == Renamed::Failed || attempt == 3) {
      written = false;
      break;
    }
    RemoveLeftovers(output);
    written = Open(output) == OutputOpening::Open;
  }
  if (written && output.plan == Plan::InPlace) written = WriteInPlace(output, size);
  if (output.replacement >= 0 && close(output.replacement) != 0) written = false;
  output.replacement = -1;
  if (output.target >= 0 && close(output.target) != 0) written = false;
  output.target = -1;
  RemoveLeftovers(output);
  return written;
}

}  // namespace

OutputOpening CreateOutput(const char* path, const ConfigImage&, std::FILE*& stream) {
  CatchSignals();
  Output.path = path;
  const OutputOpening opening = Open(Output);
  if (opening != OutputOpening::Open) return opening;
  // The text stays in memory until it is put in place: it is no more than
  // TextCapacity bytes, and nothing is written until it is whole.
  stream = Output.stream = fmemopen(Text, sizeof Text, "wb");
  if (stream != nullptr) return opening;
  RemoveLeftovers(Output);
  return OutputOpening::NotPrepared;
}

bool CloseOutput() { return Close(Output); }

}  // namespace qordext
