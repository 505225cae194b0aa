// SPDX-License-Identifier: MIT
// What the Linux port leaves on the disk: once it says "Conversion
// completed", the text survives a power cut, and a power cut while a file is
// written in place leaves its whole copy; a run cut short leaves nothing
// under a name the documents tell users to rename but the whole new text; a
// full disk is reported; and a failure that changed not a byte of the target
// leaves nothing beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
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

// A power cut right after two completed runs, one making a new file and one
// replacing an old one: the disk as it was at that moment, copied without a
// sync and mounted again as a reboot would mount it, holds both new texts.
// The journal commits only every minute: what the runs did not flush, the
// new files and the names made or changed in the folder, is not there.
TEST(PowerCut, AfterCompletedRunsLeavesTheirTexts) {
  const Workspace workspace(Tree{});
  const fs::path disk = workspace.path() / "disk";
  const std::string cannot = MountDisk(workspace, "-b 1024", disk, "8M", "loop,commit=60");
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  testing::WriteBytes(disk / "conf.bin", Conf);
  testing::WriteBytes(disk / "old.txt", Old);
  sync();
  const testing::ProgramResult made = workspace.Run({"disk/conf.bin", "disk/new.txt"});
  const testing::ProgramResult replaced = workspace.Run({"disk/conf.bin", "disk/old.txt"});
  const Tree rebooted = AfterAPowerCut(workspace, disk);
  for (const testing::ProgramResult& result : {made, replaced}) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
  }
  EXPECT_EQ(rebooted, (Tree{{"conf.bin", Conf}, {"new.txt", ConfText}, {"old.txt", ConfText}}));
}

// The same in a folder that the user may write and enter but not read
// (0311), which cannot be opened to be flushed: its whole file system is
// flushed instead, and the power cut finds both texts there too.
TEST(PowerCut, InAFolderTheUserCannotReadLeavesTheTexts) {
  const Workspace workspace(Tree{});
  const UserRun nobody = AsAUser(workspace, true);
  if (!nobody.cannot.empty()) GTEST_SKIP() << nobody.cannot;
  const fs::path disk = workspace.path() / "disk";
  const std::string cannot = MountDisk(workspace, "-b 1024", disk, "8M", "loop,commit=60");
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  const fs::path locked = disk / "locked";
  fs::create_directory(locked);
  testing::WriteBytes(disk / "conf.bin", Conf);
  testing::WriteBytes(locked / "old.txt", Old);
  ASSERT_EQ(chown((locked / "old.txt").c_str(), nobody.user(), nobody.group()), 0);
  ASSERT_EQ(chown(locked.c_str(), nobody.user(), nobody.group()), 0);
  fs::permissions(locked, fs::perms(0311));
  fs::permissions(disk / "conf.bin", fs::perms(0644));
  sync();
  const testing::ProgramResult made =
      workspace.Run({"disk/conf.bin", "disk/locked/new.txt"}, nobody.options, nobody.program);
  const testing::ProgramResult replaced =
      workspace.Run({"disk/conf.bin", "disk/locked/old.txt"}, nobody.options, nobody.program);
  const Tree rebooted = AfterAPowerCut(workspace, disk);
  for (const testing::ProgramResult& result : {made, replaced}) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
  }
  EXPECT_EQ(rebooted, (Tree{{"conf.bin", Conf},
                            {"locked", std::nullopt},
                            {"locked/new.txt", ConfText},
                            {"locked/old.txt", ConfText}}));
}

// A power cut right after writing a file with two names in place: the disk
// as it was at that moment, copied without a sync and mounted again as a
// reboot would mount it, holds the whole new text, cut to its length. The
// journal commits only every minute: what the run did not flush is not there.
TEST(PowerCut, AfterWritingInPlaceLeavesTheNewTextCutToLength) {
  const Workspace workspace(Tree{});
  const fs::path disk = workspace.path() / "disk";
  const std::string cannot = MountDisk(workspace, "-b 1024", disk, "8M", "loop,commit=60");
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  testing::WriteBytes(disk / "conf.bin", Conf);
  testing::WriteBytes(disk / "out.txt", LongOld);
  fs::create_hard_link(disk / "out.txt", disk / "other.txt");
  sync();
  const testing::ProgramResult result = workspace.Run({"disk/conf.bin", "disk/out.txt"});
  Tree rebooted = AfterAPowerCut(workspace, disk);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  // The copy's removal may not have reached the disk: then it is whole.
  for (const std::string& copy : Temporaries(rebooted, "out.txt")) EXPECT_EQ(copy, ConfText);
  EXPECT_EQ(rebooted, (Tree{{"conf.bin", Conf}, {"other.txt", ConfText}, {"out.txt", ConfText}}));
}

// A power cut while a file with two names is written in place: the run is
// held at the cut to length, its overwritten bytes meanwhile on the disk, as
// the kernel may put them there at any moment, and the disk is copied as it
// is. The file holds the new text over the old one's end; beside it, the
// copy, whose name was flushed before a byte of the file changed, holds the
// whole new text.
TEST(PowerCut, WhileWritingInPlaceLeavesTheWholeCopy) {
  const std::string cannot_trace = linux_port::CannotTrace();
  if (!cannot_trace.empty()) GTEST_SKIP() << cannot_trace;
  const Workspace workspace(Tree{});
  const fs::path disk = workspace.path() / "disk";
  const std::string cannot = MountDisk(workspace, "-b 1024", disk, "8M", "loop,commit=60");
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  testing::WriteBytes(disk / "conf.bin", Conf);
  const auto lay = [&](const fs::path& folder) {
    fs::create_directories(folder);
    testing::WriteBytes(folder / "out.txt", LongOld);
    fs::create_hard_link(folder / "out.txt", folder / "other.txt");
  };
  // The cut to the new text's length, found in a first run.
  lay(disk / "trial");
  const fs::path log = workspace.outside() / "trace";
  ASSERT_EQ(
      workspace.RunUnder(linux_port::Traced(log.string()), {"disk/conf.bin", "disk/trial/out.txt"})
          .status,
      0);
  const std::vector<linux_port::Call> calls = linux_port::ReadTrace(log);
  // ftruncate64 on a 32-bit system.
  const std::string length = ", " + std::to_string(ConfText.size()) + ")";
  std::optional<std::size_t> cut = linux_port::Find(calls, "ftruncate", {length});
  if (!cut) cut = linux_port::Find(calls, "ftruncate64", {length});
  ASSERT_TRUE(cut.has_value());
  fs::remove_all(disk / "trial");
  lay(disk);
  sync();
  testing::ProgramResult result;
  std::thread run([&] {
    result = workspace.RunUnder(
        linux_port::Traced("/dev/null", {linux_port::InjectAt(calls, *cut, "delay_enter=2000000")}),
        {"disk/conf.bin", "disk/out.txt"});
  });
  // Written over, and held before the cut.
  bool written = false;
  for (int look = 0; look < 2000 && !written; ++look) {
    written = testing::ReadBytes(disk / "out.txt").starts_with(ConfText);
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int target = open((disk / "out.txt").c_str(), O_RDONLY | O_CLOEXEC);
  const bool on_disk =
      target >= 0 && sync_file_range(target, 0, 0,
                                     SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                         SYNC_FILE_RANGE_WAIT_AFTER) == 0;
  if (target >= 0) close(target);
  const fs::path copy = workspace.outside() / "cut.img";
  fs::copy_file(workspace.outside() / "disk.img", copy);
  run.join();
  ASSERT_TRUE(written) << "the run never wrote the file";
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  ASSERT_EQ(umount(disk.c_str()), 0);
  ASSERT_TRUE(Shell("mount -o loop '" + copy.string() + "' '" + disk.string() + "'"));
  Tree rebooted = testing::run::Snapshot(disk);
  EXPECT_EQ(umount(disk.c_str()), 0);
  EXPECT_EQ(Temporaries(rebooted, "out.txt"), std::vector<std::string>{ConfText});
  const std::string mixed = ConfText + LongOld.substr(ConfText.size());
  EXPECT_EQ(rebooted, (Tree{{"conf.bin", Conf}, {"other.txt", mixed}, {"out.txt", mixed}}));
}

// The ways a text file is written, as a run cut short may leave them.
struct Replacement {
  const char* name;
  Tree before;
  std::string link = {};  // a second name of out.txt: written in place
  bool named = false;     // the file system makes no unnamed files
};

void PrintTo(const Replacement& r, std::ostream* out) { *out << r.name; }

const Replacement Replacements[] = {
    {"NewFile", {{"conf.bin", Conf}}},
    {"ExistingText", {{"conf.bin", Conf}, {"out.txt", LongOld}}},
    {"TwoLinks", {{"conf.bin", Conf}, {"out.txt", LongOld}}, "other.txt"},
    {"NewFileWithoutUnnamedFiles", {{"conf.bin", Conf}}, {}, true},
    {"TwoLinksWithoutUnnamedFiles", {{"conf.bin", Conf}, {"out.txt", LongOld}}, "other.txt", true},
};

class CutShort : public ::testing::TestWithParam<Replacement> {};

INSTANTIATE_TEST_SUITE_P(Replacements, CutShort, ::testing::ValuesIn(Replacements),
                         [](const ::testing::TestParamInfo<Replacement>& info) {
                           return info.param.name;
                         });

const std::string WholeName = ".out.txt.qordext-";
const std::string NotWhole = "partial-";

// Killed at any one of its system calls, the run leaves under the name that
// the documents tell users to rename, ".out.txt.qordext-XXXXXX", only ever
// the whole new text: the copy is written and flushed before it has that
// name. A copy not yet whole has no name, or where the file system makes no
// unnamed files, one that says so: ".out.txt.qordext-partial-XXXXXX".
TEST_P(CutShort, NeverLeavesAWholeNameOnAPartialText) {
  const std::string cannot = CannotTrace();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  if (Sanitized) GTEST_SKIP() << "AddressSanitizer's own system calls vary from run to run";
  const Replacement& r = GetParam();
  const std::vector<std::string> arguments{"conf.bin", "out.txt"};
  const auto lay = [&](const Workspace& workspace) {
    if (!r.link.empty())
      fs::create_hard_link(workspace.path() / "out.txt", workspace.path() / r.link);
  };
  // The unnamed file refused as a file system without them refuses it.
  std::vector<std::string> unnamed;
  std::vector<Call> calls;
  for (int pass = 0; pass < (r.named ? 2 : 1); ++pass) {
    const Workspace workspace(r.before);
    lay(workspace);
    const fs::path log = workspace.outside() / "trace";
    const testing::ProgramResult result =
        workspace.RunUnder(Traced(log.string(), unnamed), arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    calls = ReadTrace(log);
    if (r.named && pass == 0) {
      const std::optional<std::size_t> open = Find(calls, "openat", {"O_TMPFILE"});
      ASSERT_TRUE(open.has_value()) << "no unnamed file is made";
      unnamed = {InjectAt(calls, *open, "error=EOPNOTSUPP")};
    }
  }
  if (r.named) {
    ASSERT_TRUE(Find(calls, "openat", {WholeName + NotWhole}).has_value()) << "no named copy";
  }
  ASSERT_EQ(calls.front().name, "execve");
  for (std::size_t index = 1; index < calls.size(); ++index) {
    // One injection a call: the unnamed file's refusal holds the openat.
    if (r.named && calls[index].name == "openat") continue;
    std::vector<std::string> injections = unnamed;
    injections.push_back(InjectAt(calls, index, "signal=SIGKILL"));
    SCOPED_TRACE(injections.back());
    const Workspace workspace(r.before);
    lay(workspace);
    const testing::ProgramResult result =
        workspace.RunUnder(Traced("/dev/null", injections), arguments);
    EXPECT_EQ(result.status, -1) << "the run was not killed";
    for (const auto& [name, bytes] : workspace.Contents()) {
      if (name.rfind(WholeName, 0) != 0) continue;
      if (name.compare(WholeName.size(), NotWhole.size(), NotWhole) == 0)
        EXPECT_TRUE(r.named) << name << ": a named copy where unnamed files are made";
      else
        EXPECT_EQ(bytes, ConfText) << name << " is not the whole new text";
    }
  }
}

// The unnamed copy is linked in by its descriptor (AT_EMPTY_PATH), or where
// the kernel lets only CAP_DAC_READ_SEARCH do that, through /proc/self/fd;
// where neither can, the copy is made under a name that says it is not
// whole, and renamed to the whole name once it is, by a rename that takes
// no other file's name (RENAME_NOREPLACE), or a plain one where the file
// system or the kernel knows no such rename (EINVAL). Each way puts the
// whole text in place. The kernel's refusal is ENOENT, given here to the
// checks that come before the copy is made, in order.
TEST(NamingTheCopy, EachWayPutsTheWholeTextInPlace) {
  const std::string cannot = CannotTrace();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  struct Case {
    const char* name;
    const char* refused;  // which of the linkat calls answer ENOENT
    std::string link;     // a second name of out.txt: written in place
    const char* shows;    // what the trace shows of the way taken
    bool plain = false;   // the rename that takes no other name answers EINVAL
  };
  const Case cases[] = {
      {"by its descriptor", nullptr, {}, "AT_EMPTY_PATH"},
      {"through /proc", "1", {}, "/proc/self/fd/"},
      {"neither: a named copy", "1..2", {}, "RENAME_NOREPLACE"},
      {"neither, two links", "1..2", "other.txt", "RENAME_NOREPLACE"},
      {"neither, and a plain rename", "1..2", {}, "qordext-partial-", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "over an old text" : "a new file");
      Tree before{{"conf.bin", Conf}};
      if (existing || !c.link.empty()) before["out.txt"] = Old;
      const Workspace workspace(before);
      if (!c.link.empty()) {
        fs::create_hard_link(workspace.path() / "out.txt", workspace.path() / c.link);
        before[c.link] = Old;
      }
      std::vector<std::string> injections;
      if (c.refused != nullptr)
        injections.push_back("inject=linkat:error=ENOENT:when=" + std::string(c.refused));
      if (c.plain) injections.push_back("inject=renameat2:error=EINVAL:when=1");
      const fs::path log = workspace.outside() / "trace";
      const testing::ProgramResult result =
          workspace.RunUnder(Traced(log.string(), injections), {"conf.bin", "out.txt"});
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, ConfEcho + Completed(4));
      Tree after = before;
      after["out.txt"] = ConfText;
      if (!c.link.empty()) after[c.link] = ConfText;
      EXPECT_EQ(workspace.Contents(), after);
      bool shown = false;
      for (const Call& call : ReadTrace(log))
        shown = shown || ((call.name == "linkat" || call.name == "openat" ||
                           call.name == (c.plain ? "renameat" : "renameat2")) &&
                          call.line.find(c.shows) != std::string::npos &&
                          call.line.find("= 0") != std::string::npos);
      EXPECT_TRUE(shown) << "the trace shows no " << c.shows;
    }
  }
}

// A full disk: every write fails. (DOS has no /dev/full: its full disk is a
// floppy image, tested on its own.) The tool must say so instead of reporting a
// completed conversion.
TEST(FullDisk, ReportsTheFailedWrite) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const Workspace workspace({{"conf.bin", Conf}});
  const testing::ProgramResult result = workspace.Run({"conf.bin", "/dev/full"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, ConfEcho + WriteFailure);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}}));
}

// A file system that cannot reserve room (bindfs and other FUSE file
// systems) and a full disk: the copy beside a file with two names takes the
// last two blocks, and writing the file in place then fails at its first
// byte. A failed write may have changed bytes (a FUSE file system may write
// some and still fail): the file keeps what the disk kept, here its old
// text, and the whole copy stays beside it.
TEST(FullDisk, WhereNoRoomIsReservedAFailedFirstWriteKeepsTheCopy) {
  const std::string cannot_trace = CannotTrace();
  if (!cannot_trace.empty()) GTEST_SKIP() << cannot_trace;
  const Workspace workspace(Tree{});
  const fs::path disk = workspace.path() / "disk";
  const std::string cannot = MountDisk(workspace, "-b 1024 -I 128 -m 0 -O ^has_journal", disk);
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  testing::WriteBytes(disk / "conf.bin", BigConf);
  testing::WriteBytes(disk / "out.txt", Old);
  fs::create_hard_link(disk / "out.txt", disk / "other.txt");
  LeaveFree(disk, 2);
  const Tree before = WithoutFiller(Snapshot(disk));
  const testing::ProgramResult result =
      workspace.RunUnder(Traced("/dev/null", {"inject=fallocate:error=EOPNOTSUPP"}),
                         {"disk/conf.bin", "disk/out.txt"});
  Tree after = WithoutFiller(Snapshot(disk));
  ASSERT_EQ(umount(disk.c_str()), 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "\n" + BigText + WriteFailure);
  EXPECT_EQ(Temporaries(after, "out.txt"), std::vector<std::string>{BigText});
  EXPECT_EQ(after, before);
}

// The descriptor of the old file, once the text has taken its place by a
// rename, was never written: that closing it fails says nothing of the
// text, and the run completes.
TEST(ClosingTheReplacedFile, FailingIsNoWriteFailure) {
  const std::string cannot = CannotTrace();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  for (const std::string target : {"out.txt", "conf.bin"}) {
    SCOPED_TRACE(target);
    Tree before{{"conf.bin", Conf}, {"out.txt", Old}};
    std::vector<Call> calls;
    {
      const Workspace workspace(before);
      const fs::path log = workspace.outside() / "trace";
      ASSERT_EQ(workspace.RunUnder(Traced(log.string()), {"conf.bin", target}).status, 0);
      calls = ReadTrace(log);
    }
    const std::optional<std::size_t> open =
        Find(calls, "openat", {"\"" + target + "\"", "O_WRONLY"});
    ASSERT_TRUE(open.has_value());
    const std::string descriptor = calls[*open].line.substr(calls[*open].line.rfind("= ") + 2);
    std::optional<std::size_t> rename = Find(calls, "renameat", {"\"" + target + "\")"});
    if (!rename) rename = Find(calls, "renameat2", {"\"" + target + "\","});
    ASSERT_TRUE(rename.has_value()) << "the text is not put in place by a rename";
    const std::optional<std::size_t> close =
        Find(calls, "close", {"close(" + descriptor + ")"}, *rename);
    ASSERT_TRUE(close.has_value())
        << "the old file's descriptor " << descriptor << " is not closed";
    const std::string inject = InjectAt(calls, *close, "error=EIO");
    SCOPED_TRACE(inject);
    const Workspace workspace(before);
    const testing::ProgramResult result =
        workspace.RunUnder(Traced("/dev/null", {inject}), {"conf.bin", target});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
    Tree after = before;
    after[target] = ConfText;
    EXPECT_EQ(workspace.Contents(), after);
  }
}

}  // namespace
}  // namespace qordext
