// SPDX-License-Identifier: MIT
// Replacing the text file on Linux: the replacement keeps the old file's
// mode, owner, ACL and attributes, or the file is written in place where a
// replacement could not keep them (a second name, a FIFO, a folder's flags,
// another user's file), and a link stays a link.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "replace_fixture.h"
#include "run_fixture.h"

namespace qordext {
namespace {

namespace fs = std::filesystem;
using namespace testing::run;
using namespace testing::replace;
using namespace std::string_literals;

// The replacement has the old file's permission bits, and its owner and group
// where the run may give them (as root). Elsewhere the modes are checked, and
// the test then shows as skipped.
TEST(ReplacedTarget, KeepsModeOwnerAndGroup) {
  const std::optional<passwd> nobody = geteuid() == 0 ? Nobody() : std::nullopt;
  for (const fs::perms mode : {fs::perms(0600), fs::perms(0751)}) {
    for (const bool same_file : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "mode " << std::oct << static_cast<int>(mode)
                                        << (same_file ? ", same file" : ", existing text"));
      const std::string target = same_file ? "conf.bin" : "out.txt";
      Tree before{{"conf.bin", Conf}};
      if (!same_file) before[target] = Old;
      const Workspace workspace(before);
      const fs::path path = workspace.path() / target;
      fs::permissions(path, mode);
      if (nobody) {
        ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      }

      const testing::ProgramResult result = workspace.Run({"conf.bin", target});
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, ConfEcho + Completed(4));
      Tree after{{"conf.bin", Conf}};
      after[target] = ConfText;
      EXPECT_EQ(workspace.Contents(), after);
      struct stat status;
      ASSERT_EQ(stat(path.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, static_cast<mode_t>(mode));
      if (nobody) {
        EXPECT_EQ(status.st_uid, nobody->pw_uid);
        EXPECT_EQ(status.st_gid, nobody->pw_gid);
      }
    }
  }
  if (!nobody) {
    GTEST_SKIP() << "the modes kept; owner and group not checked: "
                 << (geteuid() != 0 ? "needs root, to give the file to another user"
                                    : "there is no user nobody");
  }
}

// A FIFO is written, never replaced: its reader gets the text.
TEST(FifoTarget, IsWrittenDirectly) {
  const Workspace workspace({{"conf.bin", Conf}});
  const fs::path fifo = workspace.path() / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string read;
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    read.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  const testing::ProgramResult result = workspace.Run({"conf.bin", "pipe"});
  reader.join();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  EXPECT_EQ(read, ConfText);
  EXPECT_TRUE(fs::is_fifo(fifo));
  fs::remove(fifo);
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}}));
}

// /dev/stdout, with the console redirected to a file: that file is written in
// place, never replaced, or the console would lose it. The echo, written last
// from the same offset 0, covers the text.
TEST(ConsoleAsTarget, IsWrittenInPlace) {
  const Workspace workspace({{"conf.bin", Conf}});
  const testing::ProgramResult result = workspace.RunUnder(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" >console.txt"}, {"conf.bin", "/dev/stdout"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(workspace.Contents(),
            (Tree{{"conf.bin", Conf}, {"console.txt", ConfEcho + Completed(4)}}));
}

// A name too long to take ".qordext-XXXXXX" as well still gets a temporary
// file, with a shortened name, never the target written in place: under a
// file-size limit the configuration converted onto itself stays whole.
TEST(LongName, IsReplacedWholeOrNotAtAll) {
  std::string cjk;
  for (int i = 0; i < 81; ++i) cjk += "\u65e5";
  ASSERT_EQ(cjk.size(), 243u);
  for (const std::string& name : {std::string(250, 'n'), cjk}) {
    for (const bool limited : {true, false}) {
      SCOPED_TRACE(::testing::Message() << name.size() << " bytes" << (limited ? ", limited" : ""));
      const Workspace workspace(Tree{{name, Conf}});
      testing::RunOptions options;
      if (limited) options.file_size_limit = 64;
      const testing::ProgramResult result = workspace.Run({name, name}, options);
      EXPECT_EQ(result.status, limited ? 1 : 0);
      EXPECT_EQ(result.out, ConfEcho + (limited ? WriteFailure : Completed(4)));
      EXPECT_EQ(workspace.Contents(), (Tree{{name, limited ? Conf : ConfText}}));
    }
  }
}

// A member of the file's group converts onto another user's file in a shared
// setgid folder. The new file could not be given the owner, so the file is
// written in place: its owner, group and mode stay.
TEST(SharedFile, KeepsItsOwner) {
  const Workspace workspace(
      {{"conf.bin", Conf}, {"shared", std::nullopt}, {"shared/out.txt", Old}});
  UserRun run = AsAUser(workspace);
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the file to another user";
  if (!run.cannot.empty()) GTEST_SKIP() << run.cannot;
  const group* users = getgrnam("users");
  if (users == nullptr) GTEST_SKIP() << "there is no group users";
  run.options.group = users->gr_gid;
  const fs::path shared = workspace.path() / "shared";
  fs::permissions(workspace.path(), fs::perms(0755));
  fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
  ASSERT_EQ(chown(shared.c_str(), 0, users->gr_gid), 0);
  ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
  ASSERT_EQ(chown((shared / "out.txt").c_str(), 1, users->gr_gid), 0);
  ASSERT_EQ(chmod((shared / "out.txt").c_str(), 0664), 0);
  const testing::ProgramResult result =
      workspace.Run({"conf.bin", "shared/out.txt"}, run.options, run.program);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  EXPECT_EQ(workspace.Contents(),
            (Tree{{"conf.bin", Conf}, {"shared", std::nullopt}, {"shared/out.txt", ConfText}}));
  const struct stat after = Status(shared / "out.txt");
  EXPECT_EQ(after.st_uid, 1u);
  EXPECT_EQ(after.st_gid, users->gr_gid);
  EXPECT_EQ(after.st_mode & 07777, 0664u);
}

// In a folder with the sticky bit, another user's file of mode 0666 may be
// written but not renamed over: it is written in place, and keeps its owner.
TEST(StickyFolder, WritesAnotherUsersFileInPlace) {
  const Workspace workspace(
      {{"conf.bin", Conf}, {"sticky", std::nullopt}, {"sticky/out.txt", Old}});
  const UserRun run = AsAUser(workspace);
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the file to another user";
  if (!run.cannot.empty()) GTEST_SKIP() << run.cannot;
  const fs::path sticky = workspace.path() / "sticky";
  fs::permissions(workspace.path(), fs::perms(0755));
  fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chown((sticky / "out.txt").c_str(), 1, 1), 0);
  ASSERT_EQ(chmod((sticky / "out.txt").c_str(), 0666), 0);
  const testing::ProgramResult result =
      workspace.Run({"conf.bin", "sticky/out.txt"}, run.options, run.program);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  EXPECT_EQ(workspace.Contents(),
            (Tree{{"conf.bin", Conf}, {"sticky", std::nullopt}, {"sticky/out.txt", ConfText}}));
  EXPECT_EQ(Status(sticky / "out.txt").st_uid, 1u);
}

// The replacement carries the old file's ACL and its user attributes, and
// never one the folder's default ACL would add: nobody may read what it
// could read before, and no more. Trying that takes root; elsewhere the ACL
// and attributes are checked, and the test then shows as skipped.
TEST(ReplacedTarget, KeepsItsAclAndAttributes) {
  const bool root = geteuid() == 0;
  const std::optional<passwd> nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "there is no user nobody";
  if (!Shell("command -v setfacl >/dev/null")) GTEST_SKIP() << "setfacl is not installed (acl)";
  for (const bool with_acl : {true, false}) {
    SCOPED_TRACE(with_acl ? "the file has an ACL" : "only the folder has a default ACL");
    const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
    const fs::path out = workspace.path() / "out.txt";
    fs::permissions(workspace.outside(), fs::perms(0755));
    fs::permissions(workspace.path(), fs::perms(0755));
    ASSERT_EQ(chmod(out.c_str(), 0600), 0);
    const std::string quoted = "'" + out.string() + "'";
    const std::string folder = "'" + workspace.path().string() + "'";
    if (with_acl) {
      if (!Shell("setfacl -m u:nobody:rw " + quoted))
        GTEST_SKIP() << "this file system takes no ACL";
      ASSERT_EQ(setxattr(out.c_str(), "user.origin", "trelvane", 8, 0), 0);
    } else {
      if (!Shell("setfacl -d -m u:nobody:rw " + folder))
        GTEST_SKIP() << "this file system takes no ACL";
    }
    const std::optional<std::string> acl = Attribute(out, "system.posix_acl_access");
    ASSERT_EQ(acl.has_value(), with_acl);
    const mode_t mode = Status(out).st_mode & 07777;
    if (root) {
      EXPECT_EQ(MayRead(*nobody, out), with_acl);
    }

    const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
    EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
    EXPECT_EQ(Attribute(out, "system.posix_acl_access"), acl);
    EXPECT_EQ(Attribute(out, "user.origin"),
              with_acl ? std::optional<std::string>("trelvane") : std::nullopt);
    EXPECT_EQ(Status(out).st_mode & 07777, mode);
    if (root) {
      EXPECT_EQ(MayRead(*nobody, out), with_acl);
    }
  }
  if (!root) {
    GTEST_SKIP() << "the ACL and attributes kept; what nobody may read not tried: needs root, "
                    "to open the file as nobody";
  }
}

// An append-only folder lets a file be made but never renamed or removed:
// the target is written in place, and no temporary file stays behind.
TEST(AppendOnlyFolder, IsWrittenInPlaceAndKeepsNoOtherFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a folder append-only";
  for (const bool same_file : {false, true}) {
    SCOPED_TRACE(same_file ? "same file" : "existing text");
    Tree before{{"conf.bin", Conf}};
    if (!same_file) before["out.txt"] = Old;
    const std::string target = same_file ? "conf.bin" : "out.txt";
    const Workspace workspace(before);
    const std::string folder = "'" + workspace.path().string() + "'";
    if (!Shell("chattr +a " + folder + " 2>/dev/null"))
      GTEST_SKIP() << "this file system has no append-only folders";
    const testing::ProgramResult result = workspace.Run({"conf.bin", target});
    const Tree contents = workspace.Contents();
    ASSERT_TRUE(Shell("chattr -a " + folder));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
    Tree after = before;
    after[target] = ConfText;
    EXPECT_EQ(contents, after);
  }
}

// The same folder, append-only, that its owner may write and enter but not
// read (0311): it cannot be opened to ask for its flags by the ioctl, and is
// asked another way. The file is written in place, with nothing left beside
// it that could never go away.
TEST(AppendOnlyFolder, ThatTheUserCannotReadKeepsNoOtherFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a folder append-only";
  const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
  const UserRun run = AsAUser(workspace);
  if (!run.cannot.empty()) GTEST_SKIP() << run.cannot;
  const fs::path folder = workspace.path();
  fs::permissions(folder / "conf.bin", fs::perms(0644));
  ASSERT_EQ(chown((folder / "out.txt").c_str(), *run.options.user, *run.options.group), 0);
  ASSERT_EQ(chown(folder.c_str(), *run.options.user, *run.options.group), 0);
  fs::permissions(folder, fs::perms(0311));
  if (!Shell("chattr +a '" + folder.string() + "' 2>/dev/null"))
    GTEST_SKIP() << "this file system has no append-only folders";
  const testing::ProgramResult result =
      workspace.Run({"conf.bin", "out.txt"}, run.options, run.program);
  const Tree contents = workspace.Contents();
  ASSERT_TRUE(Shell("chattr -a '" + folder.string() + "'"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  EXPECT_EQ(contents, (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
}

// A user's file in a folder the user may not write, which is written in
// place with nothing beside it, under a file-size limit below the text's
// length: the run fails as on a full disk, before a byte of the file changes.
TEST(FileSizeLimit, FailsBeforeAFileWrittenInPlaceChanges) {
  const std::string old(3000, 'O');
  const Tree before{{"conf.bin", BigConf}, {"closed", std::nullopt}, {"closed/out.txt", old}};
  const Workspace workspace(before);
  const UserRun run = AsAUser(workspace);
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the file to another user";
  if (!run.cannot.empty()) GTEST_SKIP() << run.cannot;
  fs::permissions(workspace.path(), fs::perms(0755));
  fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
  fs::permissions(workspace.path() / "closed", fs::perms(0755));
  ASSERT_EQ(
      chown((workspace.path() / "closed/out.txt").c_str(), *run.options.user, *run.options.group),
      0);
  ASSERT_GT(BigText.size(), 1024u);
  testing::RunOptions options = run.options;
  options.file_size_limit = 1024;
  const testing::ProgramResult result =
      workspace.Run({"conf.bin", "closed/out.txt"}, options, run.program);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "\n" + BigText + WriteFailure);
  EXPECT_EQ(workspace.Contents(), before);
}

// A symbolic link stays a link; the file it names gets the text, in its own
// folder, which is left holding nothing else. A file made through a dangling
// link is this run's own: removed again when the write fails. The run
// follows each link itself, so all of this holds without /proc too. Where
// /proc cannot be hidden, the runs with it are made, and the test then shows
// as skipped.
TEST(LinkedTarget, TheFileItNamesGetsTheText) {
  struct Case {
    const char* name;
    bool dangling;  // the file the link names does not exist
    bool limited;   // a file-size limit of 0: the write fails
  };
  const Case cases[] = {{"a link", false, false},
                        {"a dangling link", true, false},
                        {"a dangling link, the write failing", true, true}};
  // Without /proc last: a skip there comes once the runs with it are made.
  for (const bool without_proc : {false, true}) {
    if (without_proc) {
      std::string cannot;
      if (Emulated) cannot = "qemu-user needs /proc itself";
      if (Sanitized) cannot = "AddressSanitizer reads its options and checks leaks in /proc";
      if (geteuid() != 0) cannot = "hiding /proc needs root";
      if (cannot.empty() && !Shell("unshare -m --propagation private true 2>/dev/null"))
        cannot = "no mount namespace can be made here";
      if (!cannot.empty()) GTEST_SKIP() << "the runs with /proc made; without /proc: " << cannot;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (without_proc ? ", without /proc" : ""));
      Tree before{{"conf.bin", Conf}, {"real", std::nullopt}};
      if (!c.dangling) before["real/out.txt"] = Old;
      const Workspace workspace(before);
      fs::create_symlink("real/out.txt", workspace.path() / "out.txt");
      const std::string limit = c.limited ? "ulimit -f 0 && " : "";
      const std::string hide = without_proc ? "mount -t tmpfs none /proc && " : "";
      std::vector<std::string> wrapper{"/bin/sh", "-c", limit + hide + "exec \"$0\" \"$@\""};
      if (without_proc)
        wrapper.insert(wrapper.begin(), {"/usr/bin/unshare", "-m", "--propagation", "private"});
      const testing::ProgramResult result = workspace.RunUnder(wrapper, {"conf.bin", "out.txt"});
      EXPECT_EQ(result.status, c.limited ? 1 : 0) << result.err;
      EXPECT_EQ(result.out, ConfEcho + (c.limited ? WriteFailure : Completed(4)));
      EXPECT_TRUE(fs::is_symlink(workspace.path() / "out.txt"));
      EXPECT_EQ(fs::read_symlink(workspace.path() / "out.txt"), "real/out.txt");
      // A link to nothing has no bytes to compare: it goes before the look.
      fs::remove(workspace.path() / "out.txt");
      Tree after = before;
      if (!c.limited) after["real/out.txt"] = ConfText;
      EXPECT_EQ(workspace.Contents(), after);
    }
  }
}

// The working directory is reachable, its parent is not: the folder is
// opened from the path as given, relative to the working directory.
TEST(UntraversableAncestor, IsNoHindrance) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to close a folder to another user";
  const Workspace workspace({{"conf.bin", Conf}, {"o.txt", Old}});
  const UserRun nobody = AsAUser(workspace, true);
  if (!nobody.cannot.empty()) GTEST_SKIP() << nobody.cannot;
  fs::permissions(workspace.outside(), fs::perms(0700));
  fs::permissions(workspace.path(), fs::perms(0777));
  fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
  ASSERT_EQ(chown((workspace.path() / "o.txt").c_str(), nobody.user(), nobody.group()), 0);
  for (const char* target : {"o.txt", "n.txt"}) {
    SCOPED_TRACE(target);
    const testing::ProgramResult result =
        workspace.Run({"conf.bin", target}, nobody.options, nobody.program);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
  }
  EXPECT_EQ(workspace.Contents(),
            (Tree{{"conf.bin", Conf}, {"n.txt", ConfText}, {"o.txt", ConfText}}));
  EXPECT_EQ(Status(workspace.path() / "o.txt").st_uid, nobody.user());
  EXPECT_EQ(Status(workspace.path() / "n.txt").st_uid, nobody.user());
}

// A target that the user may write but not read cannot be looked at for
// another program's data: it is written as before, whatever it holds.
TEST(UnreadableTarget, IsWrittenAsBefore) {
  const std::string binary = "another program's\0data"s;
  const Workspace workspace({{"conf.bin", Conf}, {"out.txt", binary}});
  const UserRun run = AsAUser(workspace);
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the file to another user";
  if (!run.cannot.empty()) GTEST_SKIP() << run.cannot;
  fs::permissions(workspace.path(), fs::perms(0755));
  fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
  const fs::path out = workspace.path() / "out.txt";
  ASSERT_EQ(chmod(out.c_str(), 0222), 0);
  const testing::ProgramResult result =
      workspace.Run({"conf.bin", "out.txt"}, run.options, run.program);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
  EXPECT_EQ(Status(out).st_mode & 07777, 0222u);
}

}  // namespace
}  // namespace qordext
