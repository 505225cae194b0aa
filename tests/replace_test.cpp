// SPDX-License-Identifier: MIT
// Replacing the text file: a new text takes the old file's place whole, with
// its mode, owner and links, or the old file stays as it was, whatever fails
// and wherever the run is cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run_fixture.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#endif

namespace qordext {
namespace {

namespace fs = std::filesystem;
using namespace testing::run;

const std::string Old = "the text file of an earlier run";

// A file with a second name: the new text must show under both, so it is
// written in place.
TEST(HardLinkedTarget, IsWrittenInPlaceAndBothNamesShowTheText) {
  if (OnDos) GTEST_SKIP() << "DOS has no hard links";
  const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
  fs::create_hard_link(workspace.path() / "out.txt", workspace.path() / "other.txt");
  const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
  EXPECT_EQ(workspace.Contents(),
            (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}, {"other.txt", ConfText}}));
  EXPECT_TRUE(fs::equivalent(workspace.path() / "out.txt", workspace.path() / "other.txt"));
}

#if defined(_WIN32)
// Another program holds the text file open without letting it be deleted, as
// an editor may: the replace is refused, the write is not, and the text goes
// into the file.
TEST(HeldTarget, IsWrittenInPlace) {
  const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
  const HANDLE held = CreateFileW((workspace.path() / "out.txt").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
  CloseHandle(held);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
}
#endif

#if defined(_WIN32)
// A hidden or system text file is still one after it is replaced, with the
// archive bit that any write sets.
TEST(AttributedTarget, KeepsHiddenAndSystem) {
  for (const DWORD attribute : {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM}) {
    SCOPED_TRACE(attribute == FILE_ATTRIBUTE_HIDDEN ? "hidden" : "system");
    const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
    const std::wstring out = (workspace.path() / "out.txt").wstring();
    ASSERT_TRUE(SetFileAttributesW(out.c_str(), attribute | FILE_ATTRIBUTE_ARCHIVE));
    const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
    const DWORD after = GetFileAttributesW(out.c_str());
    EXPECT_EQ(after & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE),
              attribute | FILE_ATTRIBUTE_ARCHIVE);
    SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
  }
}
#endif

#if defined(QORDEXT_REPLACE_FAULT_PROGRAM)
// ReplaceFileW failing after it moved the old file away, as its
// documentation says it may (ERROR_UNABLE_TO_MOVE_REPLACEMENT, from a test
// build): the temporary file, the one copy of the text left, takes the
// target's name.
TEST(ReplaceMovedTheOldFileAway, TheNewTextTakesItsName) {
  const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
  const testing::ProgramResult result =
      workspace.Run({"conf.bin", "out.txt"}, {}, QORDEXT_REPLACE_FAULT_PROGRAM);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
}

// A verbatim path ending in a dot names a file of its own, which the path
// given back for the open file may leave out: the file without the dot is
// never written, and the one with it is not left behind.
TEST(VerbatimPathEndingInADot, NeverReplacesTheFileWithoutIt) {
  const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
  const std::u8string folder = workspace.path().u8string();
  const std::string target = "\\\\?\\" + std::string(folder.begin(), folder.end()) + "\\out.txt.";
  const testing::ProgramResult result = workspace.Run({"conf.bin", target});
  const Tree after = workspace.Contents();
  // Only its verbatim path reaches a file whose name ends in a dot.
  DeleteFileW(testing::PathFromUtf8(target).c_str());
  EXPECT_EQ(after.at("out.txt"), Old);
  if (result.status == 0) {
    // Where the system keeps the name with its dot, that file gets the text.
    EXPECT_EQ(after, (Tree{{"conf.bin", Conf}, {"out.txt", Old}, {"out.txt.", ConfText}}));
  } else {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, Console(WriteFailure));
    EXPECT_EQ(after, (Tree{{"conf.bin", Conf}, {"out.txt", Old}}));
  }
}
#endif

#if defined(QORDEXT_TARGET_DOS)
// A temporary file that an earlier run left, cut off between deleting the old
// text and renaming the new one, may hold the only copy of a text: it is
// never overwritten, and the run takes the next name.
// A folder of the first name, too, is skipped, and the next name taken.
TEST(LeftoverTemporaryFile, IsKept) {
  const std::string saved = "a text an earlier run left";
  for (const std::optional<std::string>& leftover :
       {std::optional<std::string>(saved), std::optional<std::string>()}) {
    SCOPED_TRACE(leftover ? "a file QORDEXT.T00" : "a folder QORDEXT.T00");
    const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}, {"qordext.t00", leftover}});
    const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
    EXPECT_EQ(workspace.Contents(),
              (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}, {"qordext.t00", leftover}}));
  }
}
#endif

#if !defined(_WIN32)

std::optional<passwd> Nobody() {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return std::nullopt;
  return *nobody;
}

// Whether `user` may start `program`: a build tree under a private folder
// (mktemp's, say) is closed to others.
bool MayStart(const passwd& user, const fs::path& program) {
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

// A run that must meet a permission. Root may write anywhere, so as root it
// runs as nobody, from a copy of the program beside `workspace` when the
// build tree is closed to nobody.
struct UserRun {
  testing::RunOptions options;
  fs::path program = Program();
  std::string cannot;  // why the run cannot be made, if it cannot
};

UserRun AsAUser(const Workspace& workspace) {
  UserRun run;
  fs::permissions(workspace.outside(), fs::perms(0755));
  if (geteuid() != 0) return run;
  const std::optional<passwd> nobody = Nobody();
  if (!nobody) {
    run.cannot = "running as root, and there is no user nobody";
    return run;
  }
  // The DOS launcher names the folder of QORDEXT.COM: a copy would not help.
  if (!MayStart(*nobody, run.program) && !OnDos) {
    run.program = workspace.outside() / "qordext";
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

// A file the user may write, in a folder the user may not: no temporary file
// can stand beside it, so it is written in place.
TEST(TargetInALockedFolder, IsWrittenInPlace) {
  if (OnFreeDos()) GTEST_SKIP() << "a folder's permissions have no counterpart on a FAT disk";
  const Workspace workspace(
      {{"conf.bin", Conf}, {"locked", std::nullopt}, {"locked/out.txt", Old}});
  const UserRun run = AsAUser(workspace);
  if (!run.cannot.empty()) GTEST_SKIP() << run.cannot;
  fs::permissions(workspace.path(), fs::perms(0755));
  fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
  fs::permissions(workspace.path() / "locked/out.txt", fs::perms(0666));
  fs::permissions(workspace.path() / "locked", fs::perms(0555));
  const testing::ProgramResult result =
      workspace.Run({"conf.bin", "locked/out.txt"}, run.options, run.program);
  fs::permissions(workspace.path() / "locked", fs::perms(0755));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(workspace.Contents(),
            (Tree{{"conf.bin", Conf}, {"locked", std::nullopt}, {"locked/out.txt", ConfText}}));
}

// A read-only text file cannot be created for writing: the output failure,
// before anything is echoed, and the file keeps its bytes.
TEST(ReadOnlyTarget, IsTheOutputFailure) {
  const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
  const UserRun run = AsAUser(workspace);
  if (!run.cannot.empty()) GTEST_SKIP() << run.cannot;
  fs::permissions(workspace.path(), fs::perms(0777));
  fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
  fs::permissions(workspace.path() / "out.txt", fs::perms(0444));
  const testing::ProgramResult result =
      workspace.Run({"conf.bin", "out.txt"}, run.options, run.program);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, Console(OutputFailure));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", Old}}));
}

#endif

#if !defined(_WIN32) && !defined(QORDEXT_TARGET_DOS)

struct stat Status(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// The replacement has the old file's permission bits, and its owner and group
// where the run may give them (here, as root).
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
  if (!nobody) std::cout << "owner and group not checked: not root, or no user nobody\n";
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

// The three ways a text file comes to be: over its own input, over an earlier
// text, and as a new file.
struct Replacement {
  const char* name;
  Tree before;
  std::vector<std::string> arguments;
  std::string target;
  std::string link = {};  // a second name of the target, made as a hard link
};

// Lays out the second name of `r`'s target, if it has one.
void Link(const Workspace& workspace, const Replacement& r) {
  if (!r.link.empty()) fs::create_hard_link(workspace.path() / r.target, workspace.path() / r.link);
}

void PrintTo(const Replacement& r, std::ostream* out) { *out << r.name; }

const Replacement Replacements[] = {
    {"SameFile", {{"conf.bin", Conf}}, {"conf.bin", "conf.bin"}, "conf.bin"},
    {"ExistingText", {{"conf.bin", Conf}, {"out.txt", Old}}, {"conf.bin", "out.txt"}, "out.txt"},
    {"NewFile", {{"conf.bin", Conf}}, {"conf.bin", "out.txt"}, "out.txt"},
};

class Failure : public ::testing::TestWithParam<Replacement> {};

INSTANTIATE_TEST_SUITE_P(Replacements, Failure, ::testing::ValuesIn(Replacements),
                         [](const ::testing::TestParamInfo<Replacement>& info) {
                           return info.param.name;
                         });

// Writing past a file-size limit fails as on a full disk: the run says so and
// the folder is as it was, with no temporary file left.
TEST_P(Failure, PastAFileSizeLimitLeavesEverythingAsItWas) {
  const Replacement& r = GetParam();
  ASSERT_GT(ConfText.size(), 64u);
  const Workspace workspace(r.before);
  testing::RunOptions options;
  options.file_size_limit = 64;
  const testing::ProgramResult result = workspace.Run(r.arguments, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, ConfEcho + WriteFailure);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(workspace.Contents(), r.before);
}

// The program runs under qemu-user: a trace or a descriptor limit sees the
// emulator too.
#if defined(QORDEXT_EMULATED)
constexpr bool Emulated = true;
#else
constexpr bool Emulated = false;
#endif

// Built with AddressSanitizer, which needs /proc itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

std::optional<std::string> Strace() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"})
    if (fs::exists(path)) return path;
  return std::nullopt;
}

// strace and its options, writing its trace to `log`. LeakSanitizer cannot
// work under a tracer, so a sanitized build looks for leaks in the untraced
// runs only.
std::vector<std::string> Traced(const std::string& strace, const std::string& log,
                                const std::string& inject = {}) {
  std::vector<std::string> wrapper{strace, "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", log};
  if (!inject.empty()) wrapper.insert(wrapper.end(), {"-e", inject});
  return wrapper;
}

// One system call of a traced run: its name, and its line in the trace.
struct Call {
  std::string name;
  std::string line;
};

// The system calls of one normal run, in order.
std::vector<Call> SystemCalls(const std::string& strace, const Replacement& r) {
  const Workspace workspace(r.before);
  Link(workspace, r);
  const fs::path log = workspace.outside() / "trace";
  const testing::ProgramResult result =
      workspace.RunUnder(Traced(strace, log.string()), r.arguments);
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<Call> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t open = line.find('(');
    if (open != std::string::npos && line.rfind("+++", 0) != 0 && line.rfind("---", 0) != 0)
      calls.push_back({line.substr(0, open), line});
  }
  return calls;
}

// The rename that puts the text in place: renameat, or renameat2 where the
// C library makes renameat with it (arm64).
bool IsRename(const Call& call) { return call.name == "renameat" || call.name == "renameat2"; }
const std::string AnyRename = "/^renameat2?$";

std::vector<Call>::const_iterator FindRename(const std::vector<Call>& calls) {
  return std::find_if(calls.begin(), calls.end(), IsRename);
}

// The index of the last call named `name` at or before `last`, if there is one.
std::optional<std::size_t> LastCall(const std::vector<Call>& calls,
                                    std::vector<Call>::const_iterator last,
                                    const std::string& name) {
  for (auto call = last + 1; call != calls.begin();)
    if ((--call)->name == name) return static_cast<std::size_t>(call - calls.begin());
  return std::nullopt;
}

// Which call of its name the call at `index` is, counting from 1, as strace's
// "when=" counts them.
int Occurrence(const std::vector<Call>& calls, std::size_t index) {
  int occurrence = 0;
  for (std::size_t i = 0; i <= index; ++i) occurrence += calls[i].name == calls[index].name;
  return occurrence;
}

// strace's option that makes the call at `index` of a run's `calls` do
// `what` ("error=EIO", "signal=SIGKILL") in place of its work.
std::string InjectAt(const std::vector<Call>& calls, std::size_t index, const std::string& what) {
  return "inject=" + calls[index].name + ":" + what +
         ":when=" + std::to_string(Occurrence(calls, index));
}

// The temporary files that a run left beside `target`: their bytes.
std::vector<std::string> Temporaries(Tree& tree, const std::string& target) {
  std::vector<std::string> bytes;
  for (auto file = tree.begin(); file != tree.end();) {
    if (file->first.rfind("." + target + ".qordext-", 0) != 0) {
      ++file;
      continue;
    }
    bytes.push_back(file->second.value_or("(a folder)"));
    file = tree.erase(file);
  }
  return bytes;
}

// What a run cut short may leave, in `after`: the target with its old text
// or the whole new one, never a mix; a new target absent or whole, or empty
// where a kill came before its text (`killed`); every other file as it was;
// nothing added but temporary files that hold the whole new text, or that a
// kill left empty.
void ExpectNothingLost(const Replacement& r, Tree after, bool killed) {
  for (const std::string& temporary : Temporaries(after, r.target))
    EXPECT_TRUE((killed && temporary.empty()) || temporary == ConfText)
        << "a temporary file holds " << temporary;
  for (const auto& [name, bytes] : r.before) {
    if (name == r.target) continue;
    const auto found = after.find(name);
    if (found == after.end())
      ADD_FAILURE() << name << " is gone";
    else
      EXPECT_EQ(found->second, bytes) << name;
  }
  const auto target = after.find(r.target);
  if (r.before.count(r.target) != 0) {
    ASSERT_NE(target, after.end()) << "the target is gone";
    EXPECT_TRUE(target->second == r.before.at(r.target) || target->second == ConfText)
        << "the target holds " << target->second.value_or("(a folder)");
  } else if (target != after.end()) {
    EXPECT_TRUE((killed && target->second == "") || target->second == ConfText)
        << "the target holds " << target->second.value_or("(a folder)");
  }
  if (!r.link.empty()) {
    EXPECT_EQ(after[r.link], after[r.target]) << "the two names differ";
  }
  for (const auto& [name, bytes] : after)
    EXPECT_TRUE(name == r.target || name == r.link || r.before.count(name)) << name << " was added";
}

// Runs `r` once for each of its system calls, with `signal` sent at that
// call, and checks what each run left (ExpectNothingLost). SIGKILL ends the
// run at once; a signal the run catches may come once the text is in place,
// and the run then completes.
void SignalAtEveryCall(const Replacement& r, const std::string& signal) {
  if (Emulated) GTEST_SKIP() << "most system calls under qemu-user are the emulator's own";
  const std::optional<std::string> strace = Strace();
  if (!strace) GTEST_SKIP() << "strace is not installed";
  const bool killed = signal == "SIGKILL";
  // The sanitizer's allocator maps memory more or less often from one run to
  // the next, so a kill at the Nth mapping may find none; and a killed run
  // runs none of the program's code for the sanitizer to check.
  if (killed && Sanitized) GTEST_SKIP() << "AddressSanitizer's own system calls vary from run to run";
  const std::vector<Call> calls = SystemCalls(*strace, r);
  ASSERT_GT(calls.size(), 20u);
  // The first call is the execve that starts the program, which strace sees
  // only once it is done.
  ASSERT_EQ(calls.front().name, "execve");
  for (std::size_t index = 1; index < calls.size(); ++index) {
    const std::string inject = InjectAt(calls, index, "signal=" + signal);
    SCOPED_TRACE(inject);
    const Workspace workspace(r.before);
    Link(workspace, r);
    const testing::ProgramResult result =
        workspace.RunUnder(Traced(*strace, "/dev/null", inject), r.arguments);
    EXPECT_TRUE(result.status == -1 || (!killed && result.status == 0))
        << "the run ended with status " << result.status;
    const Tree after = workspace.Contents();
    ExpectNothingLost(r, after, killed);
    if (result.status == 0) {
      EXPECT_EQ(after.count(r.target) != 0 ? after.at(r.target) : std::nullopt, ConfText);
    }
    if (!r.link.empty()) {
      EXPECT_TRUE(fs::equivalent(workspace.path() / r.link, workspace.path() / r.target));
    }
  }
}

// Killed before any one of its system calls, the run leaves the target with
// its old bytes or the whole new text; a new file may be left empty, or not
// be there. Every other file stays as it was, and nothing is added but a
// temporary file, empty or holding the whole new text.
TEST_P(Failure, KilledAtAnySystemCallLosesNothing) { SignalAtEveryCall(GetParam(), "SIGKILL"); }

// A write, flush, close or rename that fails: the run says so, the target
// keeps its old bytes, and no temporary file is left.
TEST_P(Failure, FailedStepLeavesEverythingAsItWas) {
  const std::optional<std::string> strace = Strace();
  if (!strace) GTEST_SKIP() << "strace is not installed";
  const Replacement& r = GetParam();
  const std::vector<Call> calls = SystemCalls(*strace, r);
  const auto rename = FindRename(calls);
  ASSERT_NE(rename, calls.end());
  const bool created = r.before.count(r.target) == 0;
  for (const std::string& step :
       {std::string("write"), std::string("fsync"), std::string("close"), rename->name}) {
    // The call of each step that works on the temporary file: the last one
    // before the rename, or the rename itself.
    const std::optional<std::size_t> call = LastCall(calls, rename, step);
    if (!call) {
      // A new file has nothing to lose, so it is not flushed.
      EXPECT_TRUE(created && step == "fsync") << step << " is not called";
      continue;
    }
    EXPECT_FALSE(created && step == "fsync") << "a new file is flushed";
    const std::size_t index = *call;
    for (const char* error : {"EIO", "ENOSPC"}) {
      const std::string inject = InjectAt(calls, index, "error=" + std::string(error));
      SCOPED_TRACE(inject);
      const Workspace workspace(r.before);
      const testing::ProgramResult result =
          workspace.RunUnder(Traced(*strace, "/dev/null", inject), r.arguments);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, ConfEcho + WriteFailure);
      EXPECT_EQ(workspace.Contents(), r.before);
    }
  }
}

// Every system call from the opening of the target to the rename, failing in
// turn: the run either completes with the text in the target, or says so and
// leaves every file as it was, with no temporary file behind. A refusal
// (EPERM, EBUSY) may turn replacing into writing in place, never into a loss.
TEST_P(Failure, ErrorAtAnyStepOfTheReplacingLosesNothing) {
  const std::optional<std::string> strace = Strace();
  if (!strace) GTEST_SKIP() << "strace is not installed";
  const Replacement& r = GetParam();
  const std::vector<Call> calls = SystemCalls(*strace, r);
  // From the opening of the target for writing to the rename.
  const auto rename = FindRename(calls);
  ASSERT_NE(rename, calls.end());
  const auto open = std::find_if(calls.begin(), rename, [&](const Call& call) {
    return call.name == "openat" && call.line.find("\"" + r.target + "\"") != std::string::npos &&
           call.line.find("O_WRONLY") != std::string::npos;
  });
  ASSERT_NE(open, rename);
  Tree after = r.before;
  after[r.target] = ConfText;
  const std::size_t first = static_cast<std::size_t>(open - calls.begin());
  const std::size_t last = static_cast<std::size_t>(rename - calls.begin());
  for (std::size_t index = first; index <= last; ++index) {
    // Calls that cannot fail, and a sanitizer's own memory and signal calls.
    static const std::set<std::string> NotTheReplacing{
        "geteuid",      "getrandom",      "mmap",        "munmap", "mprotect", "madvise", "brk",
        "rt_sigaction", "rt_sigprocmask", "sigaltstack", "prctl",  "getpid",   "gettid",  "futex"};
    if (NotTheReplacing.count(calls[index].name) != 0) continue;
    for (const char* error : {"EIO", "EPERM", "EBUSY"}) {
      const std::string inject = InjectAt(calls, index, "error=" + std::string(error));
      SCOPED_TRACE(inject);
      const Workspace workspace(r.before);
      const fs::path target = workspace.path() / r.target;
      const std::optional<ino_t> inode =
          fs::exists(target) ? std::optional<ino_t>(Status(target).st_ino) : std::nullopt;
      const testing::ProgramResult result =
          workspace.RunUnder(Traced(*strace, "/dev/null", inject), r.arguments);
      if (result.status == 0) {
        EXPECT_EQ(result.out, ConfEcho + Completed(4));
        EXPECT_EQ(workspace.Contents(), after);
        // A failing disk is never a reason to write in place: the file was
        // replaced, so it is another one now.
        if (inode && std::string(error) == "EIO") {
          EXPECT_NE(Status(target).st_ino, *inode);
        }
        continue;
      }
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(result.out == OutputFailure || result.out == WriteFailure ||
                  result.out == ConfEcho + WriteFailure)
          << result.out;
      EXPECT_EQ(workspace.Contents(), r.before);
    }
  }
}

// A rename refused at the end (a file mounted in place, a folder's flags, a
// kernel without the call): the text goes into the target itself, and the
// run succeeds.
TEST_P(Failure, RefusedRenameWritesInPlace) {
  const std::optional<std::string> strace = Strace();
  if (!strace) GTEST_SKIP() << "strace is not installed";
  const Replacement& r = GetParam();
  Tree after = r.before;
  after[r.target] = ConfText;
  for (const char* error : {"EBUSY", "EXDEV", "EPERM", "EACCES", "ENOSYS"}) {
    const std::string inject = "inject=" + AnyRename + ":error=" + std::string(error);
    SCOPED_TRACE(inject);
    const Workspace workspace(r.before);
    const testing::ProgramResult result =
        workspace.RunUnder(Traced(*strace, "/dev/null", inject), r.arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
    EXPECT_EQ(workspace.Contents(), after);
  }
}

// A kernel older than getrandom (3.17) answers ENOSYS: the temporary file's
// name comes from the fallback, and every run replaces as anywhere.
TEST_P(Failure, WithoutGetrandomReplacesAsAnywhere) {
  if (Emulated) GTEST_SKIP() << "the system calls under qemu-user are the emulator's own";
  const std::optional<std::string> strace = Strace();
  if (!strace) GTEST_SKIP() << "strace is not installed";
  const Replacement& r = GetParam();
  const Workspace workspace(r.before);
  const testing::ProgramResult result = workspace.RunUnder(
      Traced(*strace, "/dev/null", "inject=getrandom:error=ENOSYS"), r.arguments);
  Tree after = r.before;
  after[r.target] = ConfText;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  EXPECT_EQ(workspace.Contents(), after);
}

// No descriptor left for the temporary file, and a file-size limit that
// writing in place would run into: the old bytes stay, nothing is echoed.
TEST_P(Failure, NoDescriptorLeftLeavesEverythingAsItWas) {
  if (Emulated) GTEST_SKIP() << "qemu-user needs descriptors of its own";
  const Replacement& r = GetParam();
  const Workspace workspace(r.before);
  testing::RunOptions options;
  options.open_file_limit = 5;  // the console's three, the target's folder and the target
  options.file_size_limit = 64;
  const testing::ProgramResult result = workspace.Run(r.arguments, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, WriteFailure);
  EXPECT_EQ(workspace.Contents(), r.before);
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

// The value of extended attribute `name` of `path`, if it has one.
std::optional<std::string> Attribute(const fs::path& path, const char* name) {
  char value[4096];
  const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(size));
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Whether `user` may open `file` for reading.
bool MayRead(const passwd& user, const fs::path& file) {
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

// The replacement carries the old file's ACL and its user attributes, and
// never one the folder's default ACL would add: nobody may read what it
// could read before, and no more.
TEST(ReplacedTarget, KeepsItsAclAndAttributes) {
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
    EXPECT_EQ(MayRead(*nobody, out), with_acl);

    const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
    EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
    EXPECT_EQ(Attribute(out, "system.posix_acl_access"), acl);
    EXPECT_EQ(Attribute(out, "user.origin"),
              with_acl ? std::optional<std::string>("trelvane") : std::nullopt);
    EXPECT_EQ(Status(out).st_mode & 07777, mode);
    EXPECT_EQ(MayRead(*nobody, out), with_acl);
  }
}

// An append-only folder lets a file be made but never renamed or removed:
// the target is written in place, and no temporary file stays behind.
TEST(AppendOnlyFolder, IsWrittenInPlaceAndKeepsNoOtherFile) {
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

// A link flipped to another file while the run is held up between opening the
// target and replacing it: the file replaced is the one that was opened, and
// each file keeps its own mode. Whichever file the run opened, the other is
// untouched.
TEST(FlippedLink, ReplacesTheFileThatWasOpened) {
  const std::optional<std::string> strace = Strace();
  if (!strace) GTEST_SKIP() << "strace is not installed";
  const Workspace workspace({{"conf.bin", Conf},
                             {"a", std::nullopt},
                             {"a/out.txt", Old},
                             {"b", std::nullopt},
                             {"b/out.txt", Old}});
  const fs::path root = workspace.path();
  ASSERT_EQ(chmod((root / "a/out.txt").c_str(), 0600), 0);
  ASSERT_EQ(chmod((root / "b/out.txt").c_str(), 0644), 0);
  fs::create_symlink("a/out.txt", root / "out.txt");
  testing::ProgramResult result;
  std::thread run([&] {
    result =
        workspace.RunUnder(Traced(*strace, "/dev/null", "inject=readlinkat:delay_enter=1500000"),
                           {"conf.bin", "out.txt"});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fs::create_symlink("b/out.txt", root / "flipped");
  fs::rename(root / "flipped", root / "out.txt");
  run.join();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  const std::string a = testing::ReadBytes(root / "a/out.txt");
  const std::string b = testing::ReadBytes(root / "b/out.txt");
  EXPECT_TRUE((a == ConfText && b == Old) || (a == Old && b == ConfText)) << a << "\n" << b;
  EXPECT_EQ(Status(root / "a/out.txt").st_mode & 07777, 0600u);
  EXPECT_EQ(Status(root / "b/out.txt").st_mode & 07777, 0644u);
  EXPECT_EQ(fs::directory_iterator(root / "a")->path().filename(), "out.txt");
  EXPECT_EQ(fs::directory_iterator(root / "b")->path().filename(), "out.txt");
}

// Runs the rest of the test in a mount namespace of its own, where mounts
// touch nothing outside. Returns why it cannot, if it cannot.
std::string PrivateMounts() {
  if (geteuid() != 0) return "mounting needs root";
  if (unshare(CLONE_NEWNS) != 0) return "no mount namespace can be made here";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "the mounts cannot be made private";
  return {};
}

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
  const std::string cannot = PrivateMounts();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  if (!Shell("command -v mkfs.ext4 >/dev/null")) GTEST_SKIP() << "mkfs.ext4 is not installed";
  const Workspace workspace(Tree{});
  const fs::path image = workspace.outside() / "disk.img";
  const fs::path disk = workspace.path() / "disk";
  fs::create_directory(disk);
  ASSERT_TRUE(Shell("truncate -s 2M '" + image.string() + "' && mkfs.ext4 -q -N 16 '" +
                    image.string() + "'"));
  if (!Shell("mount -o loop '" + image.string() + "' '" + disk.string() + "' 2>/dev/null"))
    GTEST_SKIP() << "no loop device can be mounted here";
  fs::remove_all(disk / "lost+found");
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

// Twenty full slots: the longest text, 1,619 bytes, two blocks of 1 KiB.
const std::string BigConf(ImageSize, 'x');
const std::string BigText = [] {
  std::string text = testing::FullSlot('x');
  for (std::size_t slot = 1; slot < SlotCount; ++slot) text += "\n" + testing::FullSlot('x');
  return text;
}();

// Leaves out what a file system test filled its disk with.
Tree WithoutFiller(Tree tree) {
  std::erase_if(tree, [](const auto& file) { return file.first.rfind("fill", 0) == 0; });
  return tree;
}

// A small ext4 disk made with `options`, mounted at `disk` in this test's own
// mount namespace. Returns why it cannot be had, if it cannot.
std::string MountDisk(const Workspace& workspace, const std::string& options, const fs::path& disk,
                      const std::string& size = "2M", const std::string& mount_options = "loop") {
  std::string cannot = PrivateMounts();
  if (!cannot.empty()) return cannot;
  if (!Shell("command -v mkfs.ext4 >/dev/null")) return "mkfs.ext4 is not installed";
  const fs::path image = workspace.outside() / "disk.img";
  fs::create_directory(disk);
  if (!Shell("truncate -s " + size + " '" + image.string() + "' && mkfs.ext4 -q " + options + " '" +
             image.string() + "'"))
    return "mkfs.ext4 " + options + " failed";
  if (!Shell("mount -o " + mount_options + " '" + image.string() + "' '" + disk.string() +
             "' 2>/dev/null"))
    return "no loop device can be mounted here";
  fs::remove_all(disk / "lost+found");
  return {};
}

// Fills the disk with files under fill/ until exactly `blocks` blocks are
// left for a file's data.
void LeaveFree(const fs::path& disk, unsigned long blocks) {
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
// with a second name, or a single file mounted over another).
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.how == BindMounted && !cannot_mount.empty()) {
      std::cout << c.name << ": not run: " << cannot_mount << "\n";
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
}

// Where the new file cannot be given the owner or group (a file system that
// keeps none, a group a user namespace does not map), the file is written in
// place and keeps both; a failing disk is no such reason.
TEST(OwnerNotGiven, WritesInPlaceUnlessTheDiskFails) {
  const std::optional<std::string> strace = Strace();
  if (!strace) GTEST_SKIP() << "strace is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the file to another user";
  const std::optional<passwd> nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "there is no user nobody";
  for (const char* error : {"ENOSYS", "EINVAL", "EIO"}) {
    SCOPED_TRACE(error);
    const bool fails = std::string(error) == "EIO";
    const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
    const fs::path out = workspace.path() / "out.txt";
    ASSERT_EQ(chown(out.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    const ino_t inode = Status(out).st_ino;
    const testing::ProgramResult result = workspace.RunUnder(
        Traced(*strace, "/dev/null", "inject=/^fchown(32)?$:error=" + std::string(error)),
        {"conf.bin", "out.txt"});
    // Known when the file is opened: a failure comes before the echo.
    EXPECT_EQ(result.status, fails ? 1 : 0);
    EXPECT_EQ(result.out, fails ? WriteFailure : ConfEcho + Completed(4));
    EXPECT_EQ(workspace.Contents(),
              (Tree{{"conf.bin", Conf}, {"out.txt", fails ? Old : ConfText}}));
    const struct stat after = Status(out);
    EXPECT_EQ(after.st_ino, inode);
    EXPECT_EQ(after.st_uid, nobody->pw_uid);
    EXPECT_EQ(after.st_gid, nobody->pw_gid);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
  }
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

// A symbolic link stays a link; the file it names gets the text, in its own
// folder, which is left holding nothing else. A file made through a dangling
// link is this run's own: removed again when the write fails. The run
// follows each link itself, so all of this holds without /proc too.
TEST(LinkedTarget, TheFileItNamesGetsTheText) {
  struct Case {
    const char* name;
    bool dangling;  // the file the link names does not exist
    bool limited;   // a file-size limit of 0: the write fails
  };
  const Case cases[] = {{"a link", false, false},
                        {"a dangling link", true, false},
                        {"a dangling link, the write failing", true, true}};
  for (const bool without_proc : {false, true}) {
    if (without_proc) {
      std::string cannot;
      if (Emulated) cannot = "qemu-user needs /proc itself";
      if (Sanitized) cannot = "AddressSanitizer reads its options and checks leaks in /proc";
      if (geteuid() != 0) cannot = "hiding /proc needs root";
      if (cannot.empty() && !Shell("unshare -m --propagation private true 2>/dev/null"))
        cannot = "no mount namespace can be made here";
      if (!cannot.empty()) {
        std::cout << "without /proc: not run: " << cannot << "\n";
        continue;
      }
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
  const std::optional<passwd> nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "there is no user nobody";
  if (Emulated) GTEST_SKIP() << "the launcher starts the program where it was built";
  // The program, where nobody may start it.
  const testing::TempFolder programs;
  fs::permissions(programs.path(), fs::perms(0755));
  const fs::path program = programs.path() / "qordext";
  fs::copy_file(QORDEXT_PROGRAM, program);
  const Workspace workspace({{"conf.bin", Conf}, {"o.txt", Old}});
  fs::permissions(workspace.outside(), fs::perms(0700));
  fs::permissions(workspace.path(), fs::perms(0777));
  fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
  ASSERT_EQ(chown((workspace.path() / "o.txt").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  testing::RunOptions options;
  options.user = nobody->pw_uid;
  options.group = nobody->pw_gid;
  for (const char* target : {"o.txt", "n.txt"}) {
    SCOPED_TRACE(target);
    const testing::ProgramResult result = workspace.Run({"conf.bin", target}, options, program);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
  }
  EXPECT_EQ(workspace.Contents(),
            (Tree{{"conf.bin", Conf}, {"n.txt", ConfText}, {"o.txt", ConfText}}));
  EXPECT_EQ(Status(workspace.path() / "o.txt").st_uid, nobody->pw_uid);
  EXPECT_EQ(Status(workspace.path() / "n.txt").st_uid, nobody->pw_uid);
}

// Two runs creating one file at the same moment: each converts, and the
// folder holds the one text.
TEST(ConcurrentRuns, BothCreateTheFile) {
  const Workspace workspace({{"conf.bin", Conf}});
  for (int pair = 0; pair < 40; ++pair) {
    SCOPED_TRACE(::testing::Message() << "pair " << pair);
    testing::ProgramResult first, second;
    std::thread other([&] { second = workspace.Run({"conf.bin", "out.txt"}); });
    first = workspace.Run({"conf.bin", "out.txt"});
    other.join();
    for (const testing::ProgramResult& result : {first, second}) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, ConfEcho + Completed(4));
    }
    EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
    fs::remove(workspace.path() / "out.txt");
  }
}

// The rename is refused and writing the text into the target then fails:
// the temporary file, the one whole copy of the new text, is kept beside the
// target, which keeps its old bytes where the write changed none.
TEST_P(Failure, RefusedRenameAndFailedWriteKeepTheText) {
  const std::optional<std::string> strace = Strace();
  if (!strace) GTEST_SKIP() << "strace is not installed";
  const Replacement& r = GetParam();
  const Workspace workspace(r.before);
  std::vector<std::string> wrapper =
      Traced(*strace, "/dev/null", "inject=" + AnyRename + ":error=EBUSY");
  // The first write is the temporary file's, the second the target's.
  wrapper.insert(wrapper.end(), {"-e", "inject=write:error=ENOSPC:when=2"});
  const testing::ProgramResult result = workspace.RunUnder(wrapper, r.arguments);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, ConfEcho + WriteFailure);
  Tree after = workspace.Contents();
  EXPECT_EQ(Temporaries(after, r.target), std::vector<std::string>{ConfText});
  EXPECT_EQ(after, r.before);
}

// SIGTERM, SIGINT or SIGHUP once the text is written and before the rename:
// the run removes its temporary file, and a target it created, then ends by
// the signal.
TEST_P(Failure, EndedBySignalLeavesNothing) {
  if (Emulated) GTEST_SKIP() << "the signal would reach the emulator";
  const std::optional<std::string> strace = Strace();
  if (!strace) GTEST_SKIP() << "strace is not installed";
  const Replacement& r = GetParam();
  const std::vector<Call> calls = SystemCalls(*strace, r);
  const auto rename = FindRename(calls);
  ASSERT_NE(rename, calls.end());
  // The text is written by the last write before the rename.
  const std::optional<std::size_t> write = LastCall(calls, rename, "write");
  ASSERT_TRUE(write.has_value());
  for (const char* signal : {"SIGTERM", "SIGINT", "SIGHUP"}) {
    const std::string inject = InjectAt(calls, *write, "signal=" + std::string(signal));
    SCOPED_TRACE(inject);
    const Workspace workspace(r.before);
    const testing::ProgramResult result =
        workspace.RunUnder(Traced(*strace, "/dev/null", inject), r.arguments);
    EXPECT_EQ(result.status, -1) << "the run was not ended by the signal";
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(workspace.Contents(), r.before);
  }
}

// An old text longer than the new one, so that a file written in place and
// not cut shows the old text's end.
const std::string LongOld(1599, 'o');

// The ways a text file is written, as an interrupted run may leave them.
const Replacement Interrupted[] = {
    {"NewFile", {{"conf.bin", Conf}}, {"conf.bin", "out.txt"}, "out.txt"},
    {"ExistingText",
     {{"conf.bin", Conf}, {"out.txt", LongOld}},
     {"conf.bin", "out.txt"},
     "out.txt"},
    {"TwoLinks",
     {{"conf.bin", Conf}, {"out.txt", LongOld}},
     {"conf.bin", "out.txt"},
     "out.txt",
     "other.txt"},
};

class Interruption : public ::testing::TestWithParam<Replacement> {};

INSTANTIATE_TEST_SUITE_P(Interrupted, Interruption, ::testing::ValuesIn(Interrupted),
                         [](const ::testing::TestParamInfo<Replacement>& info) {
                           return info.param.name;
                         });

// SIGINT at any one system call, as Ctrl+C may come: the run ends with the
// target holding its old text or the whole new one, never a mix, and a new
// target absent or whole, never empty. Nothing is left beside it but a copy
// that holds the whole new text.
TEST_P(Interruption, AtAnySystemCallLosesNothing) { SignalAtEveryCall(GetParam(), "SIGINT"); }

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
  const fs::path image = workspace.outside() / "disk.img";
  const fs::path copy = workspace.outside() / "copy.img";
  // Read through the page cache that the loop device writes into.
  fs::copy_file(image, copy);
  ASSERT_EQ(umount(disk.c_str()), 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  ASSERT_TRUE(Shell("mount -o loop '" + copy.string() + "' '" + disk.string() + "'"));
  Tree rebooted = Snapshot(disk);
  ASSERT_EQ(umount(disk.c_str()), 0);
  // The copy's removal may not have reached the disk: then it is whole.
  for (const std::string& copy : Temporaries(rebooted, "out.txt")) EXPECT_EQ(copy, ConfText);
  EXPECT_EQ(rebooted, (Tree{{"conf.bin", Conf}, {"other.txt", ConfText}, {"out.txt", ConfText}}));
}

// Two runs on one new name. The first creates it and is held up; the second
// replaces it and completes; the first then fails, or is interrupted. The
// file it created is another run's now, and is not removed.
TEST(ConcurrentRuns, AFailingRunKeepsTheOtherRunsFile) {
  if (Emulated) GTEST_SKIP() << "the system calls under qemu-user are the emulator's own";
  const std::optional<std::string> strace = Strace();
  if (!strace) GTEST_SKIP() << "strace is not installed";
  for (const std::string what : {"error=ENOSPC", "signal=SIGINT"}) {
    SCOPED_TRACE(what);
    const Workspace workspace({{"conf.bin", Conf}});
    const fs::path out = workspace.path() / "out.txt";
    testing::ProgramResult first, second;
    // Held up once the file is made, when the folder's flags are asked for;
    // then its first write, the text's into the temporary file, fails or is
    // interrupted.
    std::vector<std::string> wrapper =
        Traced(*strace, "/dev/null", "inject=ioctl:delay_exit=1500000:when=1");
    wrapper.insert(wrapper.end(), {"-e", "inject=write:" + what + ":when=1"});
    std::thread slow([&] { first = workspace.RunUnder(wrapper, {"conf.bin", "out.txt"}); });
    for (int look = 0; look < 500 && !fs::exists(out); ++look)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    second = workspace.Run({"conf.bin", "out.txt"});
    slow.join();
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, ConfEcho + Completed(4));
    if (what == "error=ENOSPC") {
      EXPECT_EQ(first.status, 1);
      EXPECT_EQ(first.out, ConfEcho + WriteFailure);
    } else {
      EXPECT_EQ(first.status, -1);
    }
    EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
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

// A rename that answers ENOENT once, as an NFS client may for a name deleted
// on the server that its cache still holds: the run starts over from the
// open, and converts.
TEST_P(Failure, RenameFindingNoNameOnceStartsOver) {
  const std::optional<std::string> strace = Strace();
  if (!strace) GTEST_SKIP() << "strace is not installed";
  const Replacement& r = GetParam();
  const Workspace workspace(r.before);
  const testing::ProgramResult result = workspace.RunUnder(
      Traced(*strace, "/dev/null", "inject=" + AnyRename + ":error=ENOENT:when=1"), r.arguments);
  Tree after = r.before;
  after[r.target] = ConfText;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  EXPECT_EQ(workspace.Contents(), after);
}

#endif

}  // namespace
}  // namespace qordext
