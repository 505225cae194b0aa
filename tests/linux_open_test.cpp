// SPDX-License-Identifier: MIT
// Opening the text file on Linux: the file written is the one the kernel
// opens for the path as the shell's `>` would, under every protection it
// holds that open to; a file the caller holds open, through any descriptor,
// is written in place; a right the run could not give back is found before
// anything changes; and a hang-up the caller ignores stays ignored.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "linux_fixture.h"
#include "replace_fixture.h"

namespace qordext {
namespace {

using namespace testing::run;
using namespace testing::run::linux_port;
using namespace testing::replace;

// What another user planted in a sticky folder that everyone may write, as
// the system's temporary folder is, for the run to write through.
enum class Planted { Link, DanglingLink, File, Fifo };

struct Protection {
  const char* name;
  const char* sysctl;
  const char* value;  // "0": off, the run writes where the planted name leads
  Planted planted;
};

const Protection Protections[] = {
    {"Link", "fs/protected_symlinks", "1", Planted::Link},
    {"DanglingLink", "fs/protected_symlinks", "1", Planted::DanglingLink},
    {"File", "fs/protected_regular", "1", Planted::File},
    {"Fifo", "fs/protected_fifos", "1", Planted::Fifo},
    {"LinkUnprotected", "fs/protected_symlinks", "0", Planted::Link},
    {"DanglingLinkUnprotected", "fs/protected_symlinks", "0", Planted::DanglingLink},
    {"FileUnprotected", "fs/protected_regular", "0", Planted::File},
};

// Root converts into a name that nobody planted in a sticky folder that
// everyone may write. Where the kernel protects that name, the shell's `>`
// would be refused, and so is the run: "Output file does not exist!", and
// nothing anywhere changes. Where it does not, the run writes where the
// name leads, as `>` would. The settings are the whole system's: the cases
// run one after the other, each putting its setting back.
void ExpectHeldAsTheShell(const Protection& p, const UserRun& nobody) {
  const Sysctl setting(p.sysctl, p.value);
  if (!setting.cannot().empty()) GTEST_SKIP() << setting.cannot();
  const bool refused = std::string(p.value) != "0";

  Tree before{{"conf.bin", Conf}, {"sticky", std::nullopt}, {"victim.txt", Old}};
  const Workspace workspace(before);
  const fs::path sticky = workspace.path() / "sticky";
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  const fs::path planted = sticky / "out.txt";
  int fifo_reader = -1;
  switch (p.planted) {
    case Planted::Link:
      fs::create_symlink("../victim.txt", planted);
      break;
    case Planted::DanglingLink:
      fs::create_symlink("../new.txt", planted);
      break;
    case Planted::File:
      testing::WriteBytes(planted, Old);
      before["sticky/out.txt"] = Old;
      break;
    case Planted::Fifo:
      ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
      // A reader, so that opening it to write does not wait.
      fifo_reader = open(planted.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(fifo_reader, 0);
      break;
  }
  ASSERT_EQ(lchown(planted.c_str(), nobody.user(), nobody.group()), 0);

  const testing::ProgramResult result = workspace.Run({"conf.bin", "sticky/out.txt"});
  if (p.planted == Planted::Fifo) {
    char bytes[4096];
    const ssize_t got = read(fifo_reader, bytes, sizeof bytes);
    close(fifo_reader);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, OutputFailure);
    EXPECT_LE(got, 0) << "the FIFO was written";
    EXPECT_EQ(fs::directory_iterator(sticky)->path(), planted);
    fs::remove(planted);
    EXPECT_EQ(workspace.Contents(),
              (Tree{{"conf.bin", Conf}, {"sticky", std::nullopt}, {"victim.txt", Old}}));
    return;
  }
  Tree after = before;
  if (refused) {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, OutputFailure);
  } else {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
    after[p.planted == Planted::Link           ? "victim.txt"
          : p.planted == Planted::DanglingLink ? "new.txt"
                                               : "sticky/out.txt"] = ConfText;
  }
  EXPECT_EQ(result.err, "");
  if (p.planted != Planted::File) {
    EXPECT_TRUE(fs::is_symlink(planted));
    fs::remove(planted);  // a link to nothing has no bytes to compare
  } else {
    EXPECT_EQ(Status(planted).st_uid, nobody.user());
  }
  EXPECT_EQ(workspace.Contents(), after);
}

TEST(KernelProtection, HoldsTheRunAsItHoldsTheShell) {
  const Workspace users(Tree{});
  const UserRun nobody = AsAUser(users, true);
  if (!nobody.cannot.empty()) GTEST_SKIP() << nobody.cannot;
  for (const Protection& p : Protections) {
    SCOPED_TRACE(p.name);
    ExpectHeldAsTheShell(p, nobody);
    if (IsSkipped()) return;
  }
}

// A file that the caller holds open, named as /dev/stderr, /dev/fd/3 or
// itself, is written in place: what the caller writes to it afterwards
// follows the text in the same file.
TEST(HeldByTheCaller, IsWrittenInPlace) {
  struct Case {
    const char* target;
    const char* shell;
  };
  const Case cases[] = {
      {"/dev/stderr", "{ \"$0\" \"$@\"; echo later >&2; } 2>>log"},
      {"/dev/fd/3", "{ \"$0\" \"$@\"; echo later >&3; } 3>>log"},
      {"log", "{ \"$0\" \"$@\"; echo later >&2; } 2>>log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Workspace workspace({{"conf.bin", Conf}, {"log", Old}});
    const testing::ProgramResult result =
        workspace.RunUnder({"/bin/sh", "-c", c.shell}, {"conf.bin", c.target});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
    EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"log", ConfText + "later\n"}}));
  }
}

// A file that the caller holds open as a descriptor above the console's
// three: a rename would part it from the caller, whose later writes would
// go to a file no name leads to. It is written in place, and what the
// caller writes afterwards follows the text.
TEST(HeldByTheCaller, ThroughAnyDescriptorIsWrittenInPlace) {
  for (const char* descriptor : {"3", "5", "9"}) {
    SCOPED_TRACE(descriptor);
    const std::string n = descriptor;
    const Workspace workspace({{"conf.bin", Conf}, {"log", Old}});
    const testing::ProgramResult result = workspace.RunUnder(
        {"/bin/sh", "-c", "{ \"$0\" \"$@\"; echo later >&" + n + "; } " + n + ">>log"},
        {"conf.bin", "log"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
    EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"log", ConfText + "later\n"}}));
  }
}

// A regular file named through a descriptor the caller holds, /dev/fd/3,
// /proc/self/fd/3 or /dev/stdin, is the regular file it is: it ends holding
// exactly the new text, cut to its length and flushed, as the shell's `>`
// would leave it, and it is written in place, since the caller holds it.
TEST(HeldByTheCaller, ThroughADescriptorsNameHoldsExactlyTheText) {
  const std::string cannot = CannotTrace();
  struct Case {
    const char* target;
    const char* shell;
  };
  const Case cases[] = {
      {"/dev/fd/3", "exec 3<>out.txt; exec \"$0\" \"$@\""},
      {"/proc/self/fd/3", "exec 3<>out.txt; exec \"$0\" \"$@\""},
      {"/dev/stdin", "exec \"$0\" \"$@\" <out.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Workspace workspace({{"conf.bin", Conf}, {"out.txt", LongOld}});
    const ino_t inode = Status(workspace.path() / "out.txt").st_ino;
    const fs::path log = workspace.outside() / "trace";
    std::vector<std::string> wrapper{"/bin/sh", "-c", c.shell};
    if (cannot.empty()) {
      wrapper = Traced(log.string());
      wrapper.insert(wrapper.end(), {"-y", "/bin/sh", "-c", c.shell});
    }
    const testing::ProgramResult result = workspace.RunUnder(wrapper, {"conf.bin", c.target});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
    EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
    EXPECT_EQ(Status(workspace.path() / "out.txt").st_ino, inode);
    if (cannot.empty()) {
      EXPECT_TRUE(Find(ReadTrace(log), "fsync", {"/out.txt>"}).has_value())
          << "the file is not flushed";
    }
  }
}

// A file's capability, if it has one.
std::optional<std::string> Capability(const fs::path& path) {
  return Attribute(path, "security.capability");
}

// The owner's file carries a right that a write clears and that its owner
// cannot give back: the set-group-ID bit of a group the owner is not in, or
// a file capability, which needs CAP_SETFCAP. Written by a rename or in
// place, it would lose it: the run finds that when it opens the file, and
// changes nothing.
TEST(RightNotGivenBack, IsFoundBeforeAnythingChanges) {
  struct Case {
    const char* name;
    mode_t mode;
    bool root_group;  // the file's group is root's, which its owner is not in
    bool capability;  // it carries cap_net_raw+ep
    bool two_links;   // it would be written in place
  };
  const Case cases[] = {
      {"set-group-ID, another group", 02775, true, false, false},
      {"set-group-ID, another group, two links", 02775, true, false, true},
      // Without group-execute, the kernel clears the bit too where the writer
      // is not in the group (since Linux 6.2), and fchmod cannot set it.
      {"set-group-ID without group-execute, another group", 02745, true, false, false},
      {"set-group-ID without group-execute, another group, two links", 02745, true, false, true},
      {"a file capability", 0755, false, true, false},
      {"a file capability, two links", 0755, false, true, true},
  };
  if (!Shell("command -v setcap >/dev/null")) GTEST_SKIP() << "setcap is not installed";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree before{{"conf.bin", Conf}, {"out.txt", Old}};
    if (c.two_links) before["other.txt"] = Old;
    const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
    const UserRun nobody = AsAUser(workspace, true);
    if (!nobody.cannot.empty()) GTEST_SKIP() << nobody.cannot;
    const fs::path out = workspace.path() / "out.txt";
    fs::permissions(workspace.path(), fs::perms(0777));
    fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
    ASSERT_EQ(chown(out.c_str(), nobody.user(), c.root_group ? 0 : nobody.group()), 0);
    ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
    if (c.capability) {
      ASSERT_TRUE(Shell("setcap cap_net_raw+ep '" + out.string() + "'"));
    }
    if (c.two_links) fs::create_hard_link(out, workspace.path() / "other.txt");
    const struct stat old = Status(out);
    const std::optional<std::string> capability = Capability(out);
    ASSERT_EQ(capability.has_value(), c.capability);

    const testing::ProgramResult result =
        workspace.Run({"conf.bin", "out.txt"}, nobody.options, nobody.program);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, WriteFailure);
    EXPECT_EQ(workspace.Contents(), before);
    const struct stat now = Status(out);
    EXPECT_EQ(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_mode & 07777, c.mode);
    EXPECT_EQ(now.st_gid, old.st_gid);
    EXPECT_EQ(Capability(out), capability);
  }
}

// The owner's set-ID file, of a group the owner is in, in a folder the owner
// may not write: no file can be made beside it to ask the kernel whether its
// bits can be given back, and the kernel is asked elsewhere. It is written in
// place, as the shell's `>` would write it, and keeps its bits.
TEST(RightGivenBack, InAFolderThatTakesNoFileIsKept) {
  for (const mode_t mode : {02775, 02745, 06755}) {
    SCOPED_TRACE(mode);
    const Workspace workspace({{"conf.bin", Conf}, {"out.txt", LongOld}});
    const UserRun nobody = AsAUser(workspace, true);
    if (!nobody.cannot.empty()) GTEST_SKIP() << nobody.cannot;
    const fs::path out = workspace.path() / "out.txt";
    fs::permissions(workspace.path(), fs::perms(0755));
    fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
    ASSERT_EQ(chown(out.c_str(), nobody.user(), nobody.group()), 0);
    ASSERT_EQ(chmod(out.c_str(), mode), 0);
    const struct stat old = Status(out);

    const testing::ProgramResult result =
        workspace.Run({"conf.bin", "out.txt"}, nobody.options, nobody.program);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
    EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
    const struct stat now = Status(out);
    EXPECT_EQ(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_mode & 07777, mode);
    EXPECT_EQ(now.st_gid, old.st_gid);
  }
}

// Under nohup the caller ignores SIGHUP, and the run must too, from its
// first instruction: a hang-up that comes while the run sets its handlers
// is ignored, and the run converts. The run is held at each of its calls
// that ask about SIGHUP, and the hang-up sent then.
TEST(IgnoredHangUp, StaysIgnoredWhileTheHandlersAreSet) {
  const std::string cannot = CannotTrace();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  const std::vector<std::string> nohup{"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\""};
  const auto wrapped = [&](const std::vector<std::string>& traced) {
    std::vector<std::string> wrapper = nohup;
    wrapper.insert(wrapper.end(), traced.begin(), traced.end());
    return wrapper;
  };
  std::vector<Call> calls;
  {
    const Workspace workspace({{"conf.bin", Conf}});
    const fs::path log = workspace.outside() / "trace";
    const testing::ProgramResult result =
        workspace.RunUnder(wrapped(Traced(log.string())), {"conf.bin", "out.txt"});
    ASSERT_EQ(result.status, 0) << result.err;
    calls = ReadTrace(log);
  }
  const std::string hang_up = std::to_string(SYS_rt_sigaction) + " 0x" + std::to_string(SIGHUP);
  int held = 0;
  for (std::size_t index = 0; index < calls.size(); ++index) {
    if (calls[index].name != "rt_sigaction" ||
        calls[index].line.find("(SIGHUP,") == std::string::npos)
      continue;
    ++held;
    const std::string inject = InjectAt(calls, index, "delay_exit=1000000");
    SCOPED_TRACE(inject);
    const Workspace workspace({{"conf.bin", Conf}});
    testing::ProgramResult result;
    std::thread run([&] {
      result = workspace.RunUnder(wrapped(Traced("/dev/null", {inject})), {"conf.bin", "out.txt"});
    });
    // This process runs strace, which runs the program.
    bool sent = false;
    for (int look = 0; look < 2000 && !sent; ++look) {
      for (const pid_t tracer : Children(getpid()))
        for (const pid_t program : Children(tracer))
          if (InSystemCall(program) == hang_up) sent = kill(program, SIGHUP) == 0;
      if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.join();
    EXPECT_TRUE(sent) << "the run was never seen in the call";
    EXPECT_EQ(result.status, 0) << "ended by the hang-up";
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
    EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
  }
  EXPECT_GT(held, 0) << "no call asks about SIGHUP";
}

// Another run, or any program, holds the lock on a file with two names,
// which is written in place: the run waits for it with interruptions let
// in, as nothing has changed yet. A Ctrl+C then ends it at once, with the
// lock still held, and nothing is left beside the file.
TEST(LockWait, IsEndedByAnInterruption) {
  if (Emulated) GTEST_SKIP() << "the system calls under qemu-user are the emulator's own";
  const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
  fs::create_hard_link(workspace.path() / "out.txt", workspace.path() / "other.txt");
  const int holder = open((workspace.path() / "out.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  testing::ProgramResult result;
  std::atomic<bool> ended = false;
  std::thread run([&] {
    result = workspace.Run({"conf.bin", "out.txt"});
    ended = true;
  });
  const std::string waiting = std::to_string(SYS_flock) + " ";
  bool sent = false;
  for (int look = 0; look < 2000 && !sent; ++look) {
    for (const pid_t program : Children(getpid()))
      if (InSystemCall(program).rfind(waiting, 0) == 0) sent = kill(program, SIGINT) == 0;
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // However long the run may take to end, it ends before the lock is let go.
  for (int look = 0; look < 2000 && !ended; ++look)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool ended_while_locked = ended;
  close(holder);
  run.join();
  EXPECT_TRUE(sent) << "the run was never seen waiting for the lock";
  EXPECT_TRUE(ended_while_locked) << "the interruption waited for the lock";
  EXPECT_EQ(result.status, -1) << "not ended by the interruption";
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"other.txt", Old}, {"out.txt", Old}}));
}

}  // namespace
}  // namespace qordext
