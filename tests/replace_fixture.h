// SPDX-License-Identifier: MIT
// What the suites on replacing the text file share: the old text, a run as
// another user where a permission must be met, the temporary files a run may
// leave, and, on Linux, a file's status and attributes, the commands that set
// them, and a small disk of the test's own, mounted where nothing outside
// sees it and filled to the block.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run_fixture.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#if !defined(_WIN32) && !defined(QORDEXT_TARGET_DOS)
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#endif

namespace qordext::testing::replace {

namespace fs = std::filesystem;
using run::Program;
using run::Tree;
using run::Workspace;

inline const std::string Old = "the text file of an earlier run";

// An old text longer than the new one, so that a file written in place and
// not cut shows the old text's end.
inline const std::string LongOld(1599, 'o');

// Twenty full slots, and their text: the longest, 1,619 bytes, two blocks of
// 1 KiB.
inline const std::string BigConf(ImageSize, 'x');
inline const std::string BigText = [] {
  std::string text = testing::FullSlot('x');
  for (std::size_t slot = 1; slot < SlotCount; ++slot) text += "\n" + testing::FullSlot('x');
  return text;
}();

// How the name of a temporary file beside `target` begins.
inline std::string TemporaryName(const std::string& target) { return "." + target + ".qordext-"; }

// The temporary files that a run left beside `target`: their bytes, taken
// out of `tree`.
inline std::vector<std::string> Temporaries(Tree& tree, const std::string& target) {
  std::vector<std::string> bytes;
  for (auto file = tree.begin(); file != tree.end();) {
    if (file->first.rfind(TemporaryName(target), 0) != 0) {
      ++file;
      continue;
    }
    bytes.push_back(file->second.value_or("(a folder)"));
    file = tree.erase(file);
  }
  return bytes;
}

#if !defined(_WIN32)

inline std::optional<passwd> Nobody() {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return std::nullopt;
  return *nobody;
}

// Whether `user` may start `program`: a build tree under a private folder
// (mktemp's, say) is closed to others.
inline bool MayStart(const passwd& user, const fs::path& program) {
  const std::string file = program.string();
  const std::string folder = program.parent_path().string();
  const pid_t child = fork();
  if (child == 0) {
    const bool may = setgroups(0, nullptr) == 0 && setgid(user.pw_gid) == 0 &&
                     setuid(user.pw_uid) == 0 && access(file.c_str(), X_OK) == 0 &&
                     access(folder.c_str(), R_OK | X_OK) == 0;
    _exit(may ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A run as another user, nobody: for a run that must meet a permission, as
// root may write anywhere, or for a test that needs a second user. It runs
// from a copy of the program in a folder of its own, open to all, when the
// build tree is closed to nobody.
struct UserRun {
  RunOptions options;
  fs::path program = Program();
  std::string cannot;                          // why the run cannot be made, if it cannot
  std::shared_ptr<const TempFolder> programs;  // where the copy stands, if there is one

  // The other user and its group, once the run has one.
  uid_t user() const { return *options.user; }
  gid_t group() const { return *options.group; }
};

// A run as nobody where this is root. Where it is not, the run meets the
// permissions of this user, and is as this user, unless `another` asks for
// another user, which only root can become.
inline UserRun AsAUser(const Workspace& workspace, bool another = false) {
  UserRun run;
  fs::permissions(workspace.outside(), fs::perms(0755));
  if (geteuid() != 0) {
    if (another) run.cannot = "needs root, to run the program as another user";
    return run;
  }
  const std::optional<passwd> nobody = Nobody();
  if (!nobody) {
    run.cannot = "running as root, and there is no user nobody";
    return run;
  }
  // The DOS launcher names the folder of QORDEXT.COM: a copy would not help.
  if (!MayStart(*nobody, run.program) && !run::OnDos) {
    run.programs = std::make_shared<const TempFolder>();
    fs::permissions(run.programs->path(), fs::perms(0755));
    run.program = run.programs->path() / "qordext";
    fs::copy_file(Program(), run.program);
  }
  if (!MayStart(*nobody, run.program)) {
    run.cannot = "user nobody may not start " + run.program.string();
    return run;
  }
#if defined(QORDEXT_EMULATED)
  // The launcher starts the program where it was built.
  if (!MayStart(*nobody, QORDEXT_PROGRAM_FILE)) {
    run.cannot = "user nobody may not start " + std::string(QORDEXT_PROGRAM_FILE);
    return run;
  }
#endif
  run.options.user = nobody->pw_uid;
  run.options.group = nobody->pw_gid;
  return run;
}

#endif

#if !defined(_WIN32) && !defined(QORDEXT_TARGET_DOS)

// The program runs under qemu-user: a trace or a descriptor limit sees the
// emulator too.
#if defined(QORDEXT_EMULATED)
inline constexpr bool Emulated = true;
#else
inline constexpr bool Emulated = false;
#endif

// Built with AddressSanitizer, which needs /proc itself.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool Sanitized = true;
#else
inline constexpr bool Sanitized = false;
#endif

inline struct stat Status(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

inline bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The value of extended attribute `name` of `path`, if it has one.
inline std::optional<std::string> Attribute(const fs::path& path, const char* name) {
  char value[4096];
  const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(size));
}

// Whether `user` may open `file` for reading. Only root can ask: it takes
// becoming `user`.
inline bool MayRead(const passwd& user, const fs::path& file) {
  const pid_t child = fork();
  if (child == 0) {
    const bool may = setgroups(0, nullptr) == 0 && setgid(user.pw_gid) == 0 &&
                     setuid(user.pw_uid) == 0 && open(file.c_str(), O_RDONLY) >= 0;
    _exit(may ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Runs the rest of the test in a mount namespace of its own, where mounts
// touch nothing outside. Returns why it cannot, if it cannot.
inline std::string PrivateMounts() {
  if (geteuid() != 0) return "mounting needs root";
  if (unshare(CLONE_NEWNS) != 0) return "no mount namespace can be made here";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "the mounts cannot be made private";
  return {};
}

// A small ext4 disk made with `options` in the image disk.img beside
// `workspace`, mounted at `disk` in this test's own mount namespace. Returns
// why it cannot be had, if it cannot; where mkfs.ext4 is there but fails,
// the test fails as well.
inline std::string MountDisk(const Workspace& workspace, const std::string& options,
                             const fs::path& disk, const std::string& size = "2M",
                             const std::string& mount_options = "loop") {
  std::string cannot = PrivateMounts();
  if (!cannot.empty()) return cannot;
  if (!Shell("command -v mkfs.ext4 >/dev/null")) return "mkfs.ext4 is not installed";
  const fs::path image = workspace.outside() / "disk.img";
  fs::create_directory(disk);
  const bool made = Shell("truncate -s " + size + " '" + image.string() + "' && mkfs.ext4 -q " +
                          options + " '" + image.string() + "'");
  EXPECT_TRUE(made) << "mkfs.ext4 " << options;
  if (!made) return "mkfs.ext4 " + options + " failed";
  if (!Shell("mount -o " + mount_options + " '" + image.string() + "' '" + disk.string() +
             "' 2>/dev/null"))
    return "no loop device can be mounted here";
  fs::remove_all(disk / "lost+found");
  return {};
}

// Fills `disk` with files under fill/ until exactly `blocks` blocks of
// 1 KiB are left for a file's data.
inline void LeaveFree(const fs::path& disk, unsigned long blocks) {
  fs::create_directory(disk / "fill");
  const auto available = [&] {
    struct statvfs status {};
    EXPECT_EQ(statvfs(disk.c_str(), &status), 0);
    return static_cast<unsigned long>(status.f_bavail * status.f_frsize / 1024);
  };
  const std::string block(1024, 'f');
  // One large file, then a block a file, each on the disk before the next.
  for (int file = 0; available() > blocks; ++file) {
    const unsigned long count =
        file == 0 && available() > blocks + 64 ? available() - blocks - 64 : 1;
    const int out = open((disk / "fill" / std::to_string(file)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(out, 0);
    for (unsigned long i = 0; i < count; ++i)
      if (write(out, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    fsync(out);
    close(out);
  }
  ASSERT_EQ(available(), blocks);
}

// What a power cut now would leave of `disk`, which MountDisk mounted: its
// image as it stands, copied without a sync, read through the page cache
// that the loop device writes into, and mounted again, as a reboot would
// mount it, once the disk itself is unmounted.
inline Tree AfterAPowerCut(const Workspace& workspace, const fs::path& disk) {
  const fs::path copy = workspace.outside() / "copy.img";
  fs::copy_file(workspace.outside() / "disk.img", copy);
  EXPECT_EQ(umount(disk.c_str()), 0);
  if (!Shell("mount -o loop '" + copy.string() + "' '" + disk.string() + "'")) {
    ADD_FAILURE() << "the disk a power cut leaves cannot be mounted";
    return {};
  }
  Tree rebooted = run::Snapshot(disk);
  EXPECT_EQ(umount(disk.c_str()), 0);
  return rebooted;
}

// Leaves out what LeaveFree filled a disk with.
inline Tree WithoutFiller(Tree tree) {
  std::erase_if(tree, [](const auto& file) { return file.first.rfind("fill", 0) == 0; });
  return tree;
}

#endif

}  // namespace qordext::testing::replace
