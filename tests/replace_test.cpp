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
#include <string>
#include <thread>
#include <vector>

#include "run_fixture.h"

#if !defined(_WIN32)
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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

#if defined(QORDEXT_TARGET_DOS)
// A temporary file that an earlier run left, cut off between deleting the old
// text and renaming the new one, may hold the only copy of a text: it is
// never overwritten, and the run takes the next name.
TEST(LeftoverTemporaryFile, IsKept) {
  const std::string saved = "a text an earlier run left";
  const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}, {"qordext.t00", saved}});
  const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
  EXPECT_EQ(workspace.Contents(),
            (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}, {"qordext.t00", saved}}));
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
  fs::path program = QORDEXT_PROGRAM;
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
    fs::copy_file(QORDEXT_PROGRAM, run.program);
  }
  if (!MayStart(*nobody, run.program)) {
    run.cannot = "user nobody may not start " + run.program.string();
    return run;
  }
  run.options.user = nobody->pw_uid;
  run.options.group = nobody->pw_gid;
  return run;
}

// A file the user may write, in a folder the user may not: no temporary file
// can stand beside it, so it is written in place.
TEST(TargetInALockedFolder, IsWrittenInPlace) {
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

// A symbolic link stays a link; the file it names gets the text, in its own
// folder, which is left holding nothing else.
TEST(LinkedTarget, StaysALinkAndTheFileItNamesGetsTheText) {
  const Workspace workspace({{"conf.bin", Conf}, {"real", std::nullopt}, {"real/out.txt", Old}});
  fs::create_symlink("real/out.txt", workspace.path() / "out.txt");
  const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  EXPECT_TRUE(fs::is_symlink(workspace.path() / "out.txt"));
  EXPECT_EQ(fs::read_symlink(workspace.path() / "out.txt"), "real/out.txt");
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf},
                                        {"out.txt", ConfText},
                                        {"real", std::nullopt},
                                        {"real/out.txt", ConfText}}));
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
};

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

// The names of the system calls of one normal run, in order.
std::vector<std::string> SystemCalls(const std::string& strace, const Replacement& r) {
  const Workspace workspace(r.before);
  const fs::path log = workspace.outside() / "trace";
  const testing::ProgramResult result =
      workspace.RunUnder(Traced(strace, log.string()), r.arguments);
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t open = line.find('(');
    if (open != std::string::npos && line.rfind("+++", 0) != 0 && line.rfind("---", 0) != 0)
      calls.push_back(line.substr(0, open));
  }
  return calls;
}

// Which call of its name the call at `index` is, counting from 1, as strace's
// "when=" counts them.
int Occurrence(const std::vector<std::string>& calls, std::size_t index) {
  int occurrence = 0;
  for (std::size_t i = 0; i <= index; ++i) occurrence += calls[i] == calls[index];
  return occurrence;
}

// Killed before any one of its system calls, the run leaves the target with
// its old bytes or the whole new text; a new file may be left empty. Nothing
// else in the folder changes.
TEST_P(Failure, KilledAtAnySystemCallLosesNothing) {
  const std::optional<std::string> strace = Strace();
  if (!strace) GTEST_SKIP() << "strace is not installed";
  const Replacement& r = GetParam();
  const std::vector<std::string> calls = SystemCalls(*strace, r);
  ASSERT_GT(calls.size(), 20u);
  const std::optional<std::string> old =
      r.before.count(r.target) ? r.before.at(r.target) : std::optional<std::string>();
  // The first call is the execve that starts the program, which strace sees
  // only once it is done.
  ASSERT_EQ(calls.front(), "execve");
  for (std::size_t index = 1; index < calls.size(); ++index) {
    const std::string inject = "inject=" + calls[index] +
                               ":signal=SIGKILL:when=" + std::to_string(Occurrence(calls, index));
    SCOPED_TRACE(inject);
    const Workspace workspace(r.before);
    const testing::ProgramResult result =
        workspace.RunUnder(Traced(*strace, "/dev/null", inject), r.arguments);
    // mkstemp draws more random bits now and then, so a run may make fewer
    // getrandom calls than the traced one; every other call comes each time.
    if (calls[index] != "getrandom") {
      EXPECT_EQ(result.status, -1) << "the run was not killed";
    } else if (result.status != -1) {
      EXPECT_EQ(result.status, 0);
    }
    for (const auto& [name, bytes] : workspace.Contents()) {
      if (name == r.target) {
        if (bytes != old && bytes != ConfText && !(!old && bytes == ""))
          ADD_FAILURE() << name << " holds " << bytes->size() << " bytes: " << *bytes;
      } else if (name.rfind("." + r.target + ".qordext-", 0) != 0) {
        EXPECT_EQ(bytes, r.before.at(name)) << name;
      }
    }
  }
}

// A write, flush, close or rename that fails: the run says so, the target
// keeps its old bytes, and no temporary file is left.
TEST_P(Failure, FailedStepLeavesEverythingAsItWas) {
  const std::optional<std::string> strace = Strace();
  if (!strace) GTEST_SKIP() << "strace is not installed";
  const Replacement& r = GetParam();
  const std::vector<std::string> calls = SystemCalls(*strace, r);
  const auto rename = std::find(calls.begin(), calls.end(), "renameat");
  ASSERT_NE(rename, calls.end());
  const bool created = r.before.count(r.target) == 0;
  for (const char* step : {"write", "fsync", "close", "renameat"}) {
    // The call of each step that works on the temporary file: the last one
    // before the rename, or the rename itself.
    const auto call = std::find(std::make_reverse_iterator(rename + 1), calls.rend(), step);
    if (call == calls.rend()) {
      // A new file has nothing to lose, so it is not flushed.
      EXPECT_TRUE(created && std::string(step) == "fsync") << step << " is not called";
      continue;
    }
    EXPECT_FALSE(created && std::string(step) == "fsync") << "a new file is flushed";
    const std::size_t index = static_cast<std::size_t>(calls.rend() - call) - 1;
    for (const char* error : {"EIO", "ENOSPC"}) {
      const std::string inject = "inject=" + std::string(step) + ":error=" + error +
                                 ":when=" + std::to_string(Occurrence(calls, index));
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

#endif

}  // namespace
}  // namespace qordext
