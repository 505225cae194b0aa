// SPDX-License-Identifier: MIT
// Replacing the text file on disks mounted for the test, each in a mount
// namespace of the test's own: a file mounted over another, a full disk, one
// with no inode left, FAT and attribute-less file systems under
// FUSE, and a user namespace that does not map the file's group.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux_fixture.h"
#include "replace_fixture.h"
#include "run_fixture.h"

namespace qordext {
namespace {

namespace fs = std::filesystem;
using namespace testing::run;
using namespace testing::replace;

// A single file mounted over another, as a container's volume is: rename over
// it is refused, writing it is not. The text shows through both names.
TEST(BindMountedFile, IsWrittenInPlace) {
  const std::string cannot = PrivateMounts();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}, {"volume.txt", Old}});
  const fs::path out = workspace.path() / "out.txt";
  const fs::path volume = workspace.path() / "volume.txt";
  ASSERT_EQ(mount(volume.c_str(), out.c_str(), nullptr, MS_BIND, nullptr), 0);
  const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
  EXPECT_EQ(testing::ReadBytes(out), ConfText);
  ASSERT_EQ(umount(out.c_str()), 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  EXPECT_EQ(workspace.Contents(),
            (Tree{{"conf.bin", Conf}, {"out.txt", Old}, {"volume.txt", ConfText}}));
}

// A disk with no inode left: no temporary file can be made, and writing in
// place could lose the old text, so the run fails before it echoes anything.
TEST(NoInodeLeft, LeavesTheOldTextWhole) {
  const Workspace workspace(Tree{});
  const fs::path disk = workspace.path() / "disk";
  const std::string cannot = MountDisk(workspace, "-N 16", disk);
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  testing::WriteBytes(disk / "conf.bin", Conf);
  testing::WriteBytes(disk / "out.txt", Old);
  // Fill every inode that is left.
  for (int i = 0; i < 64; ++i) {
    const int file = open((disk / ("fill" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644);
    if (file < 0) break;
    close(file);
  }
  ASSERT_LT(open((disk / "one more").c_str(), O_WRONLY | O_CREAT, 0644), 0);
  const Tree before = Snapshot(disk);
  const testing::ProgramResult result = workspace.Run({"disk/conf.bin", "disk/out.txt"});
  const Tree after = Snapshot(disk);
  ASSERT_EQ(umount(disk.c_str()), 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, WriteFailure);
  EXPECT_EQ(after, before);
  EXPECT_EQ(after.at("out.txt"), Old);
}

// A full disk, or one too full for what replacing needs, never leads to
// writing in place: the old text stays whole, and nothing is left.
struct FullDisk {
  const char* name;
  std::string conf, echo;
  unsigned long free_blocks;
  bool attributes;  // the old file has attributes that need a block of their own
  bool bind;        // the old file is a single file mounted over another
};

TEST(FullDiskCase, NeverWritesInPlace) {
  const FullDisk cases[] = {
      // The attributes, given to the empty temporary file, find no block.
      {"attributes that do not fit", Conf, "", 0, true, false},
      // The temporary file takes the last blocks, the rename is refused, and
      // the text is longer than the old one.
      {"a bind-mounted file, rename refused", BigConf, "\n" + BigText, 2, false, true},
  };
  for (const FullDisk& c : cases) {
    SCOPED_TRACE(c.name);
    const Workspace workspace(Tree{});
    const fs::path disk = workspace.path() / "disk";
    const std::string cannot = MountDisk(workspace, "-b 1024 -I 128 -m 0 -O ^has_journal", disk);
    if (!cannot.empty()) GTEST_SKIP() << cannot;
    const fs::path out = disk / "out.txt";
    testing::WriteBytes(disk / "conf.bin", c.conf);
    testing::WriteBytes(out, Old);
    if (c.attributes) {
      const std::string a(300, 'a'), b(300, 'b');
      ASSERT_EQ(setxattr(out.c_str(), "user.a", a.data(), a.size(), 0), 0);
      ASSERT_EQ(setxattr(out.c_str(), "user.b", b.data(), b.size(), 0), 0);
    }
    if (c.bind) {
      testing::WriteBytes(disk / "volume.txt", Old);
      ASSERT_EQ(mount((disk / "volume.txt").c_str(), out.c_str(), nullptr, MS_BIND, nullptr), 0);
    }
    LeaveFree(disk, c.free_blocks);
    const Tree before = WithoutFiller(Snapshot(disk));
    const testing::ProgramResult result = workspace.Run({"disk/conf.bin", "disk/out.txt"});
    const Tree after = WithoutFiller(Snapshot(disk));
    const std::optional<std::string> a = Attribute(out, "user.a");
    if (c.bind) {
      ASSERT_EQ(umount(out.c_str()), 0);
    }
    ASSERT_EQ(umount(disk.c_str()), 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.echo + WriteFailure);
    EXPECT_EQ(after, before);
    EXPECT_EQ(after.at("out.txt"), Old);
    if (c.attributes) {
      EXPECT_EQ(a, std::string(300, 'a'));
    }
  }
}

// The kernel clears set-user-ID and set-group-ID bits and file capabilities
// when a file is written, and when room is reserved for it: they are given
// back after the text, to a replacement and to a file written in place (one
// with a second name, or a single file mounted over another). Where nothing
// can be mounted, the other cases are run, and the test then shows as
// skipped.
TEST(ReplacedTarget, KeepsSetIdBitsAndCapabilities) {
  enum How { Replaced, TwoLinks, BindMounted };
  struct Case {
    const char* name;
    mode_t mode;
    bool as_owner;    // run as the file's owner, nobody; else as root
    bool capability;  // the file carries cap_net_raw+ep
    How how;
  };
  const Case cases[] = {
      {"6755, converted by its owner", 06755, true, false, Replaced},
      {"2775, converted by its owner", 02775, true, false, Replaced},
      {"a file capability, converted by root", 0755, false, true, Replaced},
      {"6775 with two links, converted by its owner", 06775, true, false, TwoLinks},
      {"a file capability with two links", 0755, false, true, TwoLinks},
      {"6775 mounted over another file, converted by its owner", 06775, true, false, BindMounted},
      {"a file capability mounted over another file", 0755, false, true, BindMounted},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user or a capability";
  if (!Shell("command -v setcap >/dev/null"))
    GTEST_SKIP() << "setcap is not installed (libcap2-bin)";
  const std::string cannot_mount = PrivateMounts();
  std::string not_run;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.how == BindMounted && !cannot_mount.empty()) {
      not_run += std::string(not_run.empty() ? "" : "; ") + c.name;
      continue;
    }
    const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
    const fs::path out = workspace.path() / "out.txt";
    // The file that gets the text: the one mounted over out.txt, if one is.
    const fs::path file = c.how == BindMounted ? workspace.outside() / "volume.txt" : out;
    if (c.how == BindMounted) {
      testing::WriteBytes(file, Old);
      ASSERT_EQ(mount(file.c_str(), out.c_str(), nullptr, MS_BIND, nullptr), 0);
    }
    if (c.how == TwoLinks) fs::create_hard_link(out, workspace.path() / "other.txt");
    UserRun run;
    if (c.as_owner) {
      run = AsAUser(workspace);
      if (!run.cannot.empty()) GTEST_SKIP() << run.cannot;
      fs::permissions(workspace.path(), fs::perms(0777));
      fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
      ASSERT_EQ(chown(out.c_str(), *run.options.user, *run.options.group), 0);
    }
    ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
    if (c.capability) {
      ASSERT_TRUE(Shell("setcap cap_net_raw+ep '" + out.string() + "'"));
    }
    const struct stat before = Status(out);
    const std::optional<std::string> capability = Attribute(out, "security.capability");
    ASSERT_EQ(capability.has_value(), c.capability);
    const testing::ProgramResult result =
        workspace.Run({"conf.bin", "out.txt"}, run.options, run.program);
    const struct stat after = Status(out);
    const std::optional<std::string> capability_after = Attribute(out, "security.capability");
    const std::string text = testing::ReadBytes(out);
    if (c.how == BindMounted) {
      ASSERT_EQ(umount(out.c_str()), 0);
    }
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
    EXPECT_EQ(text, ConfText);
    Tree expected{{"conf.bin", Conf}, {"out.txt", c.how == BindMounted ? Old : ConfText}};
    if (c.how == TwoLinks) expected["other.txt"] = ConfText;
    EXPECT_EQ(workspace.Contents(), expected);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (c.how == Replaced)
      EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
    else
      EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
    EXPECT_EQ(capability_after, capability);
  }
  if (!not_run.empty()) GTEST_SKIP() << "not run: " << not_run << ": " << cannot_mount;
}

// A user in a user namespace of their own (`unshare -r`) where the file's
// group is not mapped: chown answers EINVAL, and the file is written as a
// shell's redirection would write it.
TEST(UserNamespace, UnmappedGroupIsWrittenInPlace) {
  if (Emulated) GTEST_SKIP() << "qemu-user under unshare is not what users run";
  const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
  const UserRun run = AsAUser(workspace);
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the file to another user";
  if (!run.cannot.empty()) GTEST_SKIP() << run.cannot;
  const group* users = getgrnam("users");
  if (users == nullptr) GTEST_SKIP() << "there is no group users";
  const std::vector<std::string> as_user{"/usr/bin/setpriv",
                                         "--reuid=" + std::to_string(*run.options.user),
                                         "--regid=" + std::to_string(*run.options.group),
                                         "--clear-groups",
                                         "unshare",
                                         "-r"};
  std::string probe;
  for (const std::string& word : as_user) probe += word + " ";
  if (!Shell(probe + "true 2>/dev/null")) GTEST_SKIP() << "a user namespace cannot be made here";
  const fs::path out = workspace.path() / "out.txt";
  fs::permissions(workspace.path(), fs::perms(0777));
  fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
  ASSERT_EQ(chown(out.c_str(), *run.options.user, users->gr_gid), 0);
  ASSERT_EQ(chmod(out.c_str(), 0644), 0);
  const ino_t inode = Status(out).st_ino;
  const testing::ProgramResult result =
      workspace.RunUnder(as_user, {"conf.bin", "out.txt"}, run.program);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
  const struct stat after = Status(out);
  EXPECT_EQ(after.st_ino, inode);
  EXPECT_EQ(after.st_uid, *run.options.user);
  EXPECT_EQ(after.st_gid, users->gr_gid);
}

// fusefat keeps no mode, so the file is written in place, and it only
// shrinks files: a text as long as the old one is written without a cut, and
// nothing is left beside it.
TEST(FuseFat, ConvertsInPlace) {
  const std::string cannot = PrivateMounts();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  if (!Shell("command -v fusefat >/dev/null && command -v mkfs.vfat >/dev/null"))
    GTEST_SKIP() << "fusefat or mkfs.vfat is not installed (fusefat, dosfstools)";
  const Workspace workspace(Tree{});
  const fs::path image = workspace.outside() / "fat.img";
  const fs::path disk = workspace.path() / "disk";
  fs::create_directory(disk);
  ASSERT_TRUE(Shell("truncate -s 4M '" + image.string() + "' && mkfs.vfat '" + image.string() +
                    "' >/dev/null"));
  if (!Shell("fusefat -o rw+ '" + image.string() + "' '" + disk.string() + "' >/dev/null 2>&1"))
    GTEST_SKIP() << "FUSE cannot be mounted here";
  testing::WriteBytes(disk / "conf.bin", Conf);
  testing::WriteBytes(disk / "out.txt", std::string(ConfText.size(), 'o'));
  const testing::ProgramResult result = workspace.Run({"disk/conf.bin", "disk/out.txt"});
  const Tree after = Snapshot(disk);
  ASSERT_EQ(umount(disk.c_str()), 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  EXPECT_EQ(after, (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
}

// A file system that shows no attributes (bindfs --xattr-none, as an NFS or
// SMB client may): what the file beneath carries cannot be known, so it is
// written in place and keeps all of it, its ACL, attributes and mode.
TEST(HiddenAttributes, AreKeptByWritingInPlace) {
  const std::string cannot = PrivateMounts();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  if (!Shell("command -v bindfs >/dev/null")) GTEST_SKIP() << "bindfs is not installed";
  if (!Shell("command -v setfacl >/dev/null")) GTEST_SKIP() << "setfacl is not installed (acl)";
  const Workspace workspace({{"conf.bin", Conf},
                             {"below", std::nullopt},
                             {"below/out.txt", Old},
                             {"through", std::nullopt}});
  const fs::path below = workspace.path() / "below";
  const fs::path through = workspace.path() / "through";
  const fs::path out = below / "out.txt";
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  if (!Shell("setfacl -m u:nobody:rw '" + out.string() + "'"))
    GTEST_SKIP() << "this file system takes no ACL";
  ASSERT_EQ(setxattr(out.c_str(), "user.keep", "yes", 3, 0), 0);
  const struct stat before = Status(out);
  const std::optional<std::string> acl = Attribute(out, "system.posix_acl_access");
  ASSERT_TRUE(acl.has_value());
  if (!Shell("bindfs --xattr-none '" + below.string() + "' '" + through.string() +
             "' >/dev/null 2>&1"))
    GTEST_SKIP() << "FUSE cannot be mounted here";
  const testing::ProgramResult result = workspace.Run({"conf.bin", "through/out.txt"});
  ASSERT_EQ(umount(through.c_str()), 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf},
                                        {"below", std::nullopt},
                                        {"below/out.txt", ConfText},
                                        {"through", std::nullopt}}));
  const struct stat after = Status(out);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(Attribute(out, "system.posix_acl_access"), acl);
  EXPECT_EQ(Attribute(out, "user.keep"), std::optional<std::string>("yes"));
}

// An append-only folder seen through FUSE (bindfs), whose statx shows no
// such flag: what cannot be known is taken as append-only, as for a folder
// that cannot be read. The file is written in place, and nothing is left
// beside it that could never go away.
TEST(AppendOnlyFolder, ThroughFuseKeepsNoOtherFile) {
  const std::string cannot = PrivateMounts();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  if (!Shell("command -v bindfs >/dev/null")) GTEST_SKIP() << "bindfs is not installed";
  const Workspace workspace({{"conf.bin", Conf},
                             {"below", std::nullopt},
                             {"below/out.txt", Old},
                             {"through", std::nullopt}});
  const std::string below = "'" + (workspace.path() / "below").string() + "'";
  const fs::path through = workspace.path() / "through";
  if (!Shell("chattr +a " + below + " 2>/dev/null"))
    GTEST_SKIP() << "this file system has no append-only folders";
  if (!Shell("bindfs " + below + " '" + through.string() + "' >/dev/null 2>&1")) {
    ASSERT_TRUE(Shell("chattr -a " + below));
    GTEST_SKIP() << "FUSE cannot be mounted here";
  }
  const testing::ProgramResult result = workspace.Run({"conf.bin", "through/out.txt"});
  ASSERT_EQ(umount(through.c_str()), 0);
  const Tree after = workspace.Contents();
  ASSERT_TRUE(Shell("chattr -a " + below));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  EXPECT_EQ(after, (Tree{{"conf.bin", Conf},
                         {"below", std::nullopt},
                         {"below/out.txt", ConfText},
                         {"through", std::nullopt}}));
}

}  // namespace
}  // namespace qordext
