// SPDX-License-Identifier: MIT
// Replacing the text file on Linux. The new text is kept in memory until the
// file is closed. Then it goes to a temporary file beside the file that was
// opened and checked, is given that file's owner, group, mode and extended
// attributes (ACLs among them), is flushed to the disk and renamed over it,
// all through a descriptor of its folder. Where the file is written in place
// instead, the room is reserved first and the old bytes are written over,
// never emptied first: a full disk fails before anything has changed.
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

// What the run knows of its text file, from CreateOutput to CloseOutput.
struct OutputFile {
  std::FILE* stream = nullptr;  // the text, kept in memory until it is whole
  bool replacing = false;       // false: the text goes into the target itself
  bool created = false;         // the target did not exist before this run
  const char* path = nullptr;   // as given
  // The target as opened and checked, kept open: the file replaced is this
  // one, and the text can still be written into it if the rename is refused.
  int target = -1;
  int folder = -1;              // the folder of the file replaced
  int replacement = -1;         // the temporary file, while it is open
  const char* name = nullptr;   // the file's name in `folder`, within `resolved`
  bool kept = false;            // the temporary file holds the only whole text
  char resolved[PathCapacity];  // the file's path, as found
  char temporary[256];          // the temporary file's name in `folder`
};

OutputFile Output;

// What becomes of the target.
enum class Plan {
  Replace,  // the temporary file is ready to take its place
  InPlace,  // a rename would change what the file is, or the system refuses it
  Moved,    // the name leads to another file than the one opened: open it again
  Fail      // neither can be done without risking what the file holds
};

// Errors that say the system will not let a new file stand beside the old
// one, or be what the old one is, though the old file itself may be written:
// a right the user lacks, a read-only folder, a file system that keeps no
// such thing or knows no such call. A full or failing disk (ENOSPC, EDQUOT,
// EFBIG, EIO) is none of them: writing in place there could lose the text.
bool MeansInPlace(int error) {
  return error == EPERM || error == EACCES || error == EROFS || error == ENOTSUP ||
         error == EINVAL || error == ENOSYS;
}

Plan Failed(int error) { return MeansInPlace(error) ? Plan::InPlace : Plan::Fail; }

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

bool IsLink(int folder, const char* path) {
  struct stat link;
  return fstatat(folder, path, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
}

// The longest text: every slot full, with a line feed between each two. The
// memory stream may end it with a NUL, which needs one byte more.
constexpr std::size_t TextCapacity = SlotCount * SlotSize + SlotCount;
char Text[TextCapacity];

// What a signal that ends the run removes: the temporary file, while it has
// not taken the target's place, and a target that this run created. Each is
// recorded once it exists and forgotten before it is put in place.
volatile std::sig_atomic_t LeftoverFolder = AT_FDCWD;
const char* volatile LeftoverTemporary = nullptr;
const char* volatile LeftoverCreated = nullptr;

void CleanUpOnSignal(int signal) {
  const int saved = errno;
  // A temporary file that is gone already has been renamed over the target,
  // which then holds the whole new text and stays.
  if (LeftoverTemporary == nullptr || unlinkat(LeftoverFolder, LeftoverTemporary, 0) == 0) {
    if (LeftoverCreated != nullptr) unlinkat(LeftoverFolder, LeftoverCreated, 0);
  }
  errno = saved;
  // The handler was reset to the default on entry: the signal, pending until
  // this returns, then ends the run as it would have.
  raise(signal);
}

void CatchSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // A write past a file-size limit then fails with EFBIG, as on a full disk,
  // instead of ending the run with nothing said.
  sigaction(SIGXFSZ, &ignore, nullptr);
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

// Forgets what a signal would remove: it is put in place, or kept.
void KeepLeftovers() {
  LeftoverCreated = nullptr;
  LeftoverTemporary = nullptr;
}

// Opens the target for writing, creating it when absent but never truncating
// it: its old bytes stay until the new text is whole. Opening it, rather than
// looking at it, is what tells a file that cannot be created from one that
// can. An existing file is opened without O_CREAT, which a sticky folder may
// refuse for another user's file.
int OpenTarget(const char* path, bool& created) {
  created = false;
  int target = -1;
  // The name may come and go while another run creates or replaces it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    target = openat(AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
    if (target >= 0 || errno != ENOENT) return target;
    target = openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (target >= 0 || errno != EEXIST) break;
    // A link to a file that does not exist: O_EXCL makes none through it.
    if (IsLink(AT_FDCWD, path)) {
      target = openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      break;
    }
    // Else another run made the file meanwhile: it is opened as it is now.
  }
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

// Finds the folder of the file open as `target`, and its name there: the
// links of `path` are followed one by one, each relative to its own folder,
// as the system did when it opened the file (at most 40, as it does), so
// neither /proc nor a limit on a path's length is needed. The file found must
// be the file that was opened: a name that leads elsewhere now has been
// replaced, moved, or made a link to another file since.
Plan FindTarget(const char* path, const struct stat& old, OutputFile& output) {
  const std::size_t size = std::strlen(path) + 1;
  if (size > sizeof output.resolved) return Plan::InPlace;
  std::memcpy(output.resolved, path, size);
  char link[PathCapacity];
  struct stat found;
  int from = AT_FDCWD;
  for (int links = 0;; ++links) {
    output.folder = OpenFolderOf(from, output.resolved, output.name);
    const int error = errno;
    if (from != AT_FDCWD) close(from);
    // No folder to put a temporary file in, but the target is open: it is
    // written in place.
    if (output.folder < 0)
      return error == ELOOP || error == ENAMETOOLONG ? Plan::InPlace : Failed(error);
    if (fstatat(output.folder, output.name, &found, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? Plan::Moved : Failed(errno);
    if (!S_ISLNK(found.st_mode)) break;
    const ssize_t length = readlinkat(output.folder, output.name, link, sizeof link);
    if (length < 0) return Failed(errno);
    if (links == 40 || static_cast<std::size_t>(length) >= sizeof link) return Plan::InPlace;
    std::memcpy(output.resolved, link, static_cast<std::size_t>(length));
    output.resolved[length] = '\0';
    from = output.folder;
  }
  if (found.st_dev != old.st_dev || found.st_ino != old.st_ino) return Plan::Moved;
  return Plan::Replace;
}

// An append-only or immutable folder lets a file be created but not renamed
// or removed: a temporary file made there could never go away.
bool IsAppendOnlyOrImmutable(int folder) {
  int flags = 0;
  return ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// Makes the temporary file ".NAME.qordext-XXXXXX" in `folder`, beside `name`.
// The part taken from NAME is shortened, at a character's start, so that the
// whole fits the 255 bytes of one name. Returns its descriptor, or -1 with
// errno set and nothing made.
int CreateTemporary(int folder, std::string_view name, bool created, char (&temporary)[256]) {
  constexpr std::string_view Mark = ".qordext-";
  constexpr std::size_t Letters = 6;
  constexpr std::string_view Alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::size_t kept = std::min(name.size(), sizeof temporary - 2 - Mark.size() - Letters);
  // A byte 10xxxxxx continues a UTF-8 character: cut before its start.
  while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
  temporary[0] = '.';
  char* letters = temporary + 1;
  std::memcpy(letters, name.data(), kept);
  std::memcpy(letters + kept, Mark.data(), Mark.size());
  letters += kept + Mark.size();
  letters[Letters] = '\0';
  // The new file is private until it has the old one's mode; a new target
  // has the mode this run gave it, which the temporary file gets the same way.
  const mode_t mode = created ? 0666 : 0600;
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
    const int file =
        openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file >= 0 || errno != EEXIST) return file;
  }
  return -1;
}

// Finds the file that was opened, in its folder, and makes its replacement:
// the temporary file, open as `output.replacement`. Or says why the file is
// written in place, or cannot be written.
Plan Prepare(const char* path, const struct stat& old, OutputFile& output) {
  const Plan found = FindTarget(path, old, output);
  if (found != Plan::Replace) return found;
  LeftoverFolder = output.folder;
  if (output.created) LeftoverCreated = output.name;
  if (IsAppendOnlyOrImmutable(output.folder)) return Plan::InPlace;
  output.replacement =
      CreateTemporary(output.folder, output.name, output.created, output.temporary);
  if (output.replacement < 0) {
    output.temporary[0] = '\0';
    return Failed(errno);
  }
  LeftoverTemporary = output.temporary;
  return Plan::Replace;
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
Plan CopyAttributes(int from, int to) {
  const ssize_t old_size = flistxattr(from, OldNames, sizeof OldNames);
  if (old_size < 0) return errno == ENOTSUP ? Plan::Replace : Failed(errno);
  const ssize_t new_size = flistxattr(to, NewNames, sizeof NewNames);
  if (new_size < 0) return Failed(errno);
  for (ssize_t at = 0; at < new_size; at += static_cast<ssize_t>(std::strlen(NewNames + at)) + 1) {
    const char* const name = NewNames + at;
    if (!Contains(OldNames, old_size, name) && fremovexattr(to, name) != 0) return Failed(errno);
  }
  for (ssize_t at = 0; at < old_size; at += static_cast<ssize_t>(std::strlen(OldNames + at)) + 1) {
    const char* const name = OldNames + at;
    const ssize_t size = fgetxattr(from, name, OldValue, sizeof OldValue);
    if (size < 0) {
      if (errno == ENODATA) continue;  // gone meanwhile: nothing to keep
      return Failed(errno);
    }
    // The same already, as a security label the system gave it may be: not
    // set again, which could need a right the user lacks.
    const ssize_t has = fgetxattr(to, name, NewValue, sizeof NewValue);
    if (has == size && std::memcmp(OldValue, NewValue, static_cast<std::size_t>(size)) == 0)
      continue;
    if (fsetxattr(to, name, OldValue, static_cast<std::size_t>(size), 0) != 0) return Failed(errno);
  }
  return Plan::Replace;
}

// Gives the replacement, its text written, what the old file is besides its
// bytes. Only now: the system clears set-user-ID and set-group-ID bits and
// file capabilities when a file is written. A file that would change hands,
// or lose an attribute, is written in place.
Plan GiveOldFilesIdentity(int target, int file) {
  struct stat old, now;
  if (!Status(target, old) || !Status(file, now)) return Plan::Fail;
  // Owner and group first, since a change of owner clears set-user-ID bits;
  // and only where they differ, since a file system that keeps no owners
  // refuses every change. Another user's file is thus written in place, in
  // a folder with the sticky bit too, which would refuse the rename.
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      fchown(file, old.st_uid, old.st_gid) != 0)
    return Failed(errno);
  if (fchmod(file, old.st_mode & 07777) != 0) return Failed(errno);
  return CopyAttributes(target, file);
}

// Errors of a reservation that the file system cannot make: it is written
// without one, as any program would write it.
bool CannotReserve(int error) {
  return error == ENOTSUP || error == ENOSYS || error == EINVAL || error == ENODEV;
}

// Writes the text over the target's own bytes. A regular file first gets
// the room the text needs, so that a full disk fails with the old bytes
// untouched; then the text goes in from offset 0, is flushed, and the file
// is cut to its length. `touched` tells whether the old bytes may have
// changed.
bool WriteInPlace(int target, std::size_t length, bool& touched) {
  touched = false;
  struct stat old;
  if (!Status(target, old)) return false;
  const bool regular = S_ISREG(old.st_mode);
  if (regular && length > 0 &&
      fallocate(target, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0 &&
      !CannotReserve(errno))
    return false;
  // From here the temporary file may hold the only whole copy of the text.
  KeepLeftovers();
  touched = true;
  if (!WriteAll(target, Text, length)) return false;
  return !regular || (fsync(target) == 0 && ftruncate(target, static_cast<off_t>(length)) == 0);
}

// Puts the text in place through the temporary file: written, given the old
// file's identity, flushed, renamed over the target; or, where the rename
// cannot keep what the file is, written into the target itself while the
// temporary file keeps a copy.
bool Replace(OutputFile& output, std::size_t length) {
  bool written = WriteAll(output.replacement, Text, length);
  Plan plan = output.created ? Plan::Replace : Plan::Fail;
  if (written && !output.created) plan = GiveOldFilesIdentity(output.target, output.replacement);
  written = written && plan != Plan::Fail;
  // An existing file has something to lose: its replacement must be on the
  // disk before the rename, or a power cut could leave it empty.
  if (written && !output.created) written = fsync(output.replacement) == 0;
  if (close(output.replacement) != 0) written = false;
  output.replacement = -1;
  if (!written) return false;
  if (plan == Plan::Replace) {
    if (renameat(output.folder, output.temporary, output.folder, output.name) == 0) {
      KeepLeftovers();
      output.temporary[0] = '\0';
      return true;
    }
    if (!RefusesRename(errno)) return false;
  }
  bool touched = false;
  written = WriteInPlace(output.target, length, touched);
  // Once the old bytes may have changed, the temporary file holds the one
  // whole copy of the new text: it is kept where the writing failed.
  output.kept = !written && touched;
  if (written) {
    unlinkat(output.folder, output.temporary, 0);
    output.temporary[0] = '\0';
  }
  return written;
}

void CloseDescriptors(OutputFile& output) {
  if (output.replacement >= 0) close(output.replacement);
  if (output.target >= 0) close(output.target);
  if (output.folder >= 0) close(output.folder);
  output.replacement = output.target = output.folder = -1;
}

// Takes back what this run left after a failure: a target that it created,
// then the temporary file, unless that holds the one whole copy of the text.
// In this order a signal meanwhile finds nothing more to remove, or the same.
void RemoveLeftovers(OutputFile& output) {
  if (output.kept) KeepLeftovers();
  if (output.created) {
    if (output.folder >= 0 && output.name != nullptr)
      unlinkat(output.folder, output.name, 0);
    else if (!IsLink(AT_FDCWD, output.path))
      unlinkat(AT_FDCWD, output.path, 0);  // the file made through a link is elsewhere
  }
  if (output.folder >= 0 && output.temporary[0] != '\0' && !output.kept)
    unlinkat(output.folder, output.temporary, 0);
  output.temporary[0] = '\0';
  KeepLeftovers();
}

// One try at opening the target and deciding what becomes of it.
Plan OpenAndPrepare(OutputFile& output) {
  output.target = OpenTarget(output.path, output.created);
  if (output.target < 0) return Plan::Fail;
  struct stat old;
  if (!Status(output.target, old)) return Plan::Fail;
  if (!IsReplaceable(old, output.created)) return Plan::InPlace;
  return Prepare(output.path, old, output);
}

// The text is kept in memory until it is whole, and its room is reserved
// where it is written in place: its size is not needed before.
OutputOpening Create(const char* path, OutputFile& output) {
  CatchSignals();
  output.path = path;
  output.temporary[0] = '\0';
  Plan plan = Plan::Moved;
  // A name that leads to another file once the opened one is looked for has
  // been replaced or moved meanwhile: it is opened again.
  for (int attempt = 0; attempt < 3 && plan == Plan::Moved; ++attempt) {
    if (attempt > 0) {
      output.created = false;  // whatever this run made has gone
      CloseDescriptors(output);
    }
    plan = OpenAndPrepare(output);
    if (output.target < 0) return OutputOpening::NotCreated;
  }
  if (plan == Plan::Replace || plan == Plan::InPlace) {
    output.replacing = plan == Plan::Replace;
    // The text stays in memory until it is put in place: it is no more than
    // TextCapacity bytes, and nothing is written until it is whole.
    output.stream = fmemopen(Text, sizeof Text, "wb");
    if (output.stream != nullptr) return OutputOpening::Open;
  }
  RemoveLeftovers(output);
  CloseDescriptors(output);
  return OutputOpening::NotPrepared;
}

bool Close(OutputFile& output) {
  const long length = std::ftell(output.stream);
  bool written = length >= 0 && std::ferror(output.stream) == 0;
  if (std::fclose(output.stream) != 0) written = false;
  output.stream = nullptr;
  const std::size_t size = written ? static_cast<std::size_t>(length) : 0;
  if (written && output.replacing) {
    written = Replace(output, size);
  } else if (written) {
    bool touched = false;
    written = WriteInPlace(output.target, size, touched);
    // A failed close can be the last word of a failed write.
    written = close(output.target) == 0 && written;
    output.target = -1;
  }
  if (written)
    KeepLeftovers();
  else
    RemoveLeftovers(output);
  CloseDescriptors(output);
  return written;
}

}  // namespace

OutputOpening CreateOutput(const char* path, const ConfigImage&, std::FILE*& stream) {
  const OutputOpening opening = Create(path, Output);
  stream = Output.stream;
  return opening;
}

bool CloseOutput(std::FILE*) { return Close(Output); }

}  // namespace qordext
