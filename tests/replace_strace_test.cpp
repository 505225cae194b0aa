// SPDX-License-Identifier: MIT
// Replacing the text file with its system calls failed, refused, delayed or
// interrupted by strace. Each call is found in a trace of the same run by
// what its arguments name (the target, its temporary file, its folder),
// never by where it stands, so that a harmless change to the order of the
// calls moves no injection. The Failure suite is here whole: with its cases
// under strace, the two failures that a resource limit causes without it;
// and so are runs on one file at the same time, held up by strace where one
// must wait for the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <ostream>
#include <set>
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
using namespace testing::run::linux_port;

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

std::string NameOf(const ::testing::TestParamInfo<Replacement>& info) { return info.param.name; }

const Replacement Replacements[] = {
    {"SameFile", {{"conf.bin", Conf}}, {"conf.bin", "conf.bin"}, "conf.bin"},
    {"ExistingText", {{"conf.bin", Conf}, {"out.txt", Old}}, {"conf.bin", "out.txt"}, "out.txt"},
    {"NewFile", {{"conf.bin", Conf}}, {"conf.bin", "out.txt"}, "out.txt"},
};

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

// The system calls, in order, of a run of `program` with `arguments` in
// `workspace`, with `injections` done to it, which completes; what it
// printed, into `printed` where it is given. `options` are strace's own
// ("-u", "nobody").
std::vector<Call> SystemCalls(const Workspace& workspace, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& injections = {},
                              std::string* printed = nullptr,
                              const std::vector<std::string>& options = {},
                              const fs::path& program = Program()) {
  const fs::path log = workspace.outside() / "trace";
  std::vector<std::string> wrapper = Traced(log.string(), injections);
  wrapper.insert(wrapper.begin() + 1, "-y");
  wrapper.insert(wrapper.begin() + 2, options.begin(), options.end());
  const testing::ProgramResult result = workspace.RunUnder(wrapper, arguments, program);
  EXPECT_EQ(result.status, 0) << result.err;
  if (printed != nullptr) *printed = result.out;
  return ReadTrace(log, fs::canonical(workspace.path()).string());
}

// The system calls of a run of `r`, with `injections` done to it.
std::vector<Call> SystemCalls(const Replacement& r,
                              const std::vector<std::string>& injections = {}) {
  const Workspace workspace(r.before);
  Link(workspace, r);
  return SystemCalls(workspace, r.arguments, injections);
}

// Whether `call`'s arguments name `file`, a path in the work folder: by its
// name, or by a descriptor open on it.
bool Names(const Call& call, const std::string& file) {
  return call.arguments.find('"' + file + '"') != std::string::npos ||
         call.arguments.find('<' + file + '>') != std::string::npos;
}

// Whether they name an unnamed file in the work folder (O_TMPFILE) by a
// descriptor open on it, which strace -y shows as the folder's "#INODE",
// deleted: `5<#1234>(deleted)`, or by older versions `5<#1234 (deleted)>`.
bool NamesUnnamed(const Call& call) {
  for (std::size_t at = call.arguments.find("<#"); at != std::string::npos;
       at = call.arguments.find("<#", at + 2)) {
    const std::size_t end = call.arguments.find_first_not_of("0123456789", at + 2);
    if (end == at + 2 || end == std::string::npos) continue;
    if (call.arguments.compare(end, 1, ">") == 0 ||
        call.arguments.compare(end, 11, " (deleted)>") == 0)
      return true;
  }
  return false;
}

// Whether they name a temporary file beside `target`, a file in the work
// folder: by its name, ".NAME.qordext-XXXXXX" once it is whole or
// ".NAME.qordext-partial-XXXXXX" where the folder takes no unnamed file, or
// by a descriptor open on it, named or not yet named. The folder holds no
// other unnamed file.
bool NamesTemporary(const Call& call, const std::string& target) {
  return call.arguments.find('"' + TemporaryName(target)) != std::string::npos ||
         call.arguments.find('<' + TemporaryName(target)) != std::string::npos ||
         NamesUnnamed(call);
}

// A rename: renameat, or renameat2 where the C library makes renameat with it
// (arm64).
bool IsRename(const Call& call) { return call.name == "renameat" || call.name == "renameat2"; }
const std::string AnyRename = "/^renameat2?$";

// The call that gives the temporary file beside `target` its whole name: a
// link of the unnamed copy, or a rename of the named one, not the rename onto
// the target.
auto NamingTheCopy(const std::string& target) {
  return [=](const Call& call) {
    return (call.name == "linkat" || IsRename(call)) && NamesTemporary(call, target) &&
           call.arguments.find('"' + TemporaryName(target)) != std::string::npos &&
           !Names(call, target);
  };
}

// The call `name` on a temporary file beside `target`.
auto OnTemporary(const std::string& name, const std::string& target) {
  return [=](const Call& call) { return call.name == name && NamesTemporary(call, target); };
}

// The index of the rename that puts the text in place: a temporary file's
// onto `target`.
std::optional<std::size_t> FindRename(const std::vector<Call>& calls, const std::string& target) {
  return FirstCall(calls, [&](const Call& call) {
    return IsRename(call) && NamesTemporary(call, target) && Names(call, target);
  });
}

// The two ways the copy is made, as the injections that make a run of `r`
// take them: unnamed (O_TMPFILE), as wherever the file system has unnamed
// files; and with the unnamed file refused at its openat as a file system
// without them refuses it (EOPNOTSUPP), under a name that says that it is not
// whole, ".NAME.qordext-partial-XXXXXX", until it is.
std::vector<std::vector<std::string>> WaysToCopy(const Replacement& r) {
  const std::vector<Call> calls = SystemCalls(r);
  const std::optional<std::size_t> unnamed = FirstCall(calls, [](const Call& call) {
    return call.name == "openat" && call.arguments.find("O_TMPFILE") != std::string::npos;
  });
  if (!unnamed) {
    ADD_FAILURE() << "no unnamed copy is made";
    return {{}};
  }
  const std::string refused = InjectAt(calls, *unnamed, "error=EOPNOTSUPP");
  const std::vector<Call> named = SystemCalls(r, {refused});
  EXPECT_TRUE(FirstCall(named,
                        [&](const Call& call) {
                          return call.name == "openat" &&
                                 call.arguments.find('"' + TemporaryName(r.target) + "partial-") !=
                                     std::string::npos;
                        })
                  .has_value())
      << "no named copy is made where the unnamed one is refused";
  return {{}, {refused}};
}

// What a run cut short may leave, in `after`: the target with its old text
// or the whole new one, never a mix; a new target absent or whole, or empty
// where a kill came before its text (`killed`); every other file as it was;
// nothing added but a temporary file under its whole name that holds the
// whole new text. A kill, too, leaves none that is not whole: the copy has no
// name until it is written and flushed.
void ExpectNothingLost(const Replacement& r, Tree after, bool killed) {
  for (const auto& [name, bytes] : after)
    EXPECT_NE(name.rfind(TemporaryName(r.target) + "partial-", 0), 0u) << name << " is left";
  for (const std::string& temporary : Temporaries(after, r.target))
    EXPECT_EQ(temporary, ConfText) << "a temporary file is not the whole new text";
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
  SKIP_WITHOUT_STRACE();
  const bool killed = signal == "SIGKILL";
  // The sanitizer's allocator maps memory more or less often from one run to
  // the next, so a kill at the Nth mapping may find none; and a killed run
  // runs none of the program's code for the sanitizer to check.
  if (killed && Sanitized)
    GTEST_SKIP() << "AddressSanitizer's own system calls vary from run to run";
  const std::vector<Call> calls = SystemCalls(r);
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
        workspace.RunUnder(Traced("/dev/null", {inject}), r.arguments);
    EXPECT_TRUE(result.status == -1 || (!killed && result.status == 0))
        << "the run ended with status " << result.status;
    const Tree after = workspace.Contents();
    ExpectNothingLost(r, after, killed);
    // A signal the run catches leaves no copy: it comes between steps, and
    // the step that changes the target also removes the copy behind it.
    if (!killed) {
      Tree beside = after;
      EXPECT_EQ(Temporaries(beside, r.target), std::vector<std::string>{})
          << "a copy is left beside the target";
    }
    if (result.status == 0) {
      EXPECT_EQ(after.count(r.target) != 0 ? after.at(r.target) : std::nullopt, ConfText);
    }
    if (!r.link.empty()) {
      EXPECT_TRUE(fs::equivalent(workspace.path() / r.link, workspace.path() / r.target));
    }
  }
}

// A run that fails, or is cut short, at one step: whatever the step, no text
// is lost, and the run says when it failed.
class Failure : public ::testing::TestWithParam<Replacement> {};

INSTANTIATE_TEST_SUITE_P(Replacements, Failure, ::testing::ValuesIn(Replacements), NameOf);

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

// Killed before any one of its system calls, the run leaves the target with
// its old bytes or the whole new text; a new file may be left empty, or not
// be there. Every other file stays as it was, and nothing is added but a
// temporary file that holds the whole new text.
TEST_P(Failure, KilledAtAnySystemCallLosesNothing) { SignalAtEveryCall(GetParam(), "SIGKILL"); }

// A write, flush, naming, close or rename of the temporary file that fails,
// whichever way the copy is made: the run says so, the target keeps its old
// bytes, and no temporary file is left. Every target goes through each of
// them, a new one too: a new file is flushed before it is named, and its
// folder once the rename has given it the target's name.
TEST_P(Failure, FailedStepLeavesEverythingAsItWas) {
  SKIP_WITHOUT_STRACE();
  const Replacement& r = GetParam();
  for (const std::vector<std::string>& way : WaysToCopy(r)) {
    SCOPED_TRACE(way.empty() ? "an unnamed copy" : "a named copy, " + way.front());
    const std::vector<Call> calls = SystemCalls(r, way);
    const std::optional<std::size_t> rename = FindRename(calls, r.target);
    ASSERT_TRUE(rename.has_value());
    const std::optional<std::size_t> folder_flush = LastCall(
        calls, calls.size() - 1,
        [](const Call& call) { return call.name == "fsync" && call.arguments.ends_with("<.>"); });
    EXPECT_TRUE(folder_flush.has_value() && *folder_flush > *rename)
        << "the folder is not flushed after the rename";
    for (const std::string& step :
         {std::string("write"), std::string("fsync"), std::string("naming"), std::string("close"),
          calls[*rename].name}) {
      // The call of each step on the temporary file: the last one before the
      // rename, or the rename itself.
      const std::optional<std::size_t> call =
          step == "naming" ? LastCall(calls, *rename - 1, NamingTheCopy(r.target))
                           : LastCall(calls, *rename, OnTemporary(step, r.target));
      if (!call) {
        ADD_FAILURE() << step << " is not called on the temporary file";
        continue;
      }
      for (const char* error : {"EIO", "ENOSPC"}) {
        std::vector<std::string> injections = way;
        injections.push_back(InjectAt(calls, *call, "error=" + std::string(error)));
        SCOPED_TRACE(injections.back());
        const Workspace workspace(r.before);
        const testing::ProgramResult result =
            workspace.RunUnder(Traced("/dev/null", injections), r.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, ConfEcho + WriteFailure);
        EXPECT_EQ(workspace.Contents(), r.before);
      }
    }
  }
}

// Every system call from the opening of the target to the rename, failing in
// turn: the run either completes with the text in the target, or says so and
// leaves every file as it was, with no temporary file behind. A refusal
// (EPERM, EBUSY) may turn replacing into writing in place, never into a loss.
TEST_P(Failure, ErrorAtAnyStepOfTheReplacingLosesNothing) {
  SKIP_WITHOUT_STRACE();
  const Replacement& r = GetParam();
  const std::vector<Call> calls = SystemCalls(r);
  // From the opening of the target for writing to the rename.
  const std::optional<std::size_t> rename = FindRename(calls, r.target);
  ASSERT_TRUE(rename.has_value());
  const std::optional<std::size_t> open = FirstCall(calls, [&](const Call& call) {
    return call.name == "openat" && Names(call, r.target) &&
           call.arguments.find("O_WRONLY") != std::string::npos;
  });
  ASSERT_TRUE(open.has_value());
  ASSERT_LT(*open, *rename);
  Tree after = r.before;
  after[r.target] = ConfText;
  for (std::size_t index = *open; index <= *rename; ++index) {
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
          workspace.RunUnder(Traced("/dev/null", {inject}), r.arguments);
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

// The rename is refused, and writing the text into the target then fails.
// From its write on, its bytes may have changed, a failed write's too: the
// temporary file, the one whole copy of the new text, is kept beside it under
// its whole name. A target this run created is removed either way.
TEST_P(Failure, RefusedRenameAndFailedWriteKeepACopyOnceTheTargetChanged) {
  SKIP_WITHOUT_STRACE();
  const Replacement& r = GetParam();
  const std::string refused = "inject=" + AnyRename + ":error=EBUSY";
  const std::vector<Call> calls = SystemCalls(r, {refused});
  // The write of the text into the target itself, once the rename is refused.
  const std::optional<std::size_t> write = FirstCall(
      calls, [&](const Call& call) { return call.name == "write" && Names(call, r.target); });
  ASSERT_TRUE(write.has_value());
  const bool created = r.before.count(r.target) == 0;
  // Only a target that held more than the text is cut.
  const bool longer = !created && r.before.at(r.target)->size() > ConfText.size();
  struct Step {
    std::string call;
    const char* error;
    bool changed;  // the target's bytes have changed when it fails
  };
  // strace fails the write in place of doing it: the target keeps its old
  // bytes, which the run cannot know.
  const Step steps[] = {
      {"write", "ENOSPC", false}, {"ftruncate", "EIO", true}, {"fsync", "EIO", true}};
  for (const Step& step : steps) {
    if (step.call == "ftruncate" && !longer) continue;
    // The step's call on the target, from its write on; ftruncate64 on a
    // 32-bit system.
    const std::optional<std::size_t> call = FirstCall(
        calls,
        [&](const Call& c) {
          return (c.name == step.call || c.name == step.call + "64") && Names(c, r.target);
        },
        *write);
    ASSERT_TRUE(call.has_value()) << step.call << " is not called on the target";
    const std::string inject = InjectAt(calls, *call, "error=" + std::string(step.error));
    SCOPED_TRACE(inject);
    const Workspace workspace(r.before);
    const testing::ProgramResult result =
        workspace.RunUnder(Traced("/dev/null", {refused, inject}), r.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, ConfEcho + WriteFailure);
    Tree after = workspace.Contents();
    for (const auto& [name, bytes] : after)
      EXPECT_NE(name.rfind(TemporaryName(r.target) + "partial-", 0), 0u) << name << " is kept";
    Tree expected = r.before;
    // Written over, and cut to the text's length unless the cut failed.
    if (step.changed && !created)
      expected[r.target] =
          ConfText +
          (step.call == "ftruncate" ? r.before.at(r.target)->substr(ConfText.size()) : "");
    EXPECT_EQ(Temporaries(after, r.target), std::vector<std::string>{ConfText});
    EXPECT_EQ(after, expected);
  }
}

// SIGTERM, SIGINT or SIGHUP before the rename, at each call on the temporary
// file from the one that makes it, whichever way the copy is made: as it is
// made (a signal then comes once the step lets it in, which must find the
// copy known), while it is not whole yet, and once it has its whole name. The
// run removes its temporary file, and a target it created, then ends by the
// signal.
TEST_P(Failure, EndedBySignalLeavesNothing) {
  if (Emulated) GTEST_SKIP() << "the signal would reach the emulator";
  SKIP_WITHOUT_STRACE();
  const Replacement& r = GetParam();
  for (const std::vector<std::string>& way : WaysToCopy(r)) {
    SCOPED_TRACE(way.empty() ? "an unnamed copy" : "a named copy, " + way.front());
    const std::vector<Call> calls = SystemCalls(r, way);
    const std::optional<std::size_t> rename = FindRename(calls, r.target);
    ASSERT_TRUE(rename.has_value());
    // The text is written by the last write into the temporary file.
    const std::optional<std::size_t> write =
        LastCall(calls, *rename, OnTemporary("write", r.target));
    ASSERT_TRUE(write.has_value());
    // The call that gives it its whole name, which another call follows.
    const std::optional<std::size_t> named = LastCall(calls, *rename - 1, NamingTheCopy(r.target));
    ASSERT_TRUE(named.has_value() && *named > *write) << "the copy is not named once written";
    const std::optional<std::size_t> closed =
        LastCall(calls, *rename, OnTemporary("close", r.target));
    ASSERT_TRUE(closed.has_value() && *closed > *named) << "the named copy is not closed";
    const std::optional<std::size_t> made = FirstCall(calls, [&](const Call& call) {
      return NamesTemporary(call, r.target) ||
             (call.name == "openat" && call.arguments.find("O_TMPFILE") != std::string::npos);
    });
    ASSERT_TRUE(made.has_value() && *made < *write);
    for (std::size_t index = *made; index < *rename; ++index) {
      if (index != *made && !NamesTemporary(calls[index], r.target)) continue;
      // Every signal that ends a run from outside by default: Ctrl+C and
      // Ctrl+\ (quit), a closed terminal or reader, kill's default, a script's own,
      // a timer, a CPU limit, a power failure (init's), a coprocessor's stack
      // fault, and the first and last real-time signals the C library leaves
      // to programs (by number, as kill sends them).
      for (const std::string& signal :
           {std::string("SIGTERM"), std::string("SIGINT"), std::string("SIGHUP"),
            std::string("SIGPIPE"), std::string("SIGQUIT"), std::string("SIGUSR1"),
            std::string("SIGUSR2"), std::string("SIGALRM"), std::string("SIGVTALRM"),
            std::string("SIGPROF"), std::string("SIGXCPU"), std::string("SIGIO"),
            std::string("SIGPWR"), std::string("SIGSTKFLT"), std::to_string(SIGRTMIN),
            std::to_string(SIGRTMAX)}) {
        std::vector<std::string> injections = way;
        // strace keeps one injection a call name: one at the openat that
        // makes a named copy would undo the refusal of the unnamed one. The
        // signal, held through that step, is sent at the call that lets it
        // in.
        std::size_t at = index;
        if (calls[index].name == "openat")
          at = *FirstCall(
              calls, [](const Call& call) { return call.name == "rt_sigprocmask"; }, index);
        injections.push_back(InjectAt(calls, at, "signal=" + signal));
        SCOPED_TRACE(injections.back());
        const Workspace workspace(r.before);
        // A signal that dumps core leaves no core file in the folder.
        std::vector<std::string> wrapper{"/bin/sh", "-c", "ulimit -c 0; exec \"$0\" \"$@\""};
        for (const std::string& part : Traced("/dev/null", injections)) wrapper.push_back(part);
        const testing::ProgramResult result = workspace.RunUnder(wrapper, r.arguments);
        EXPECT_EQ(result.status, -1) << "the run was not ended by the signal";
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(workspace.Contents(), r.before);
      }
    }
  }
}

class Interruption : public ::testing::TestWithParam<Replacement> {};

INSTANTIATE_TEST_SUITE_P(Interrupted, Interruption, ::testing::ValuesIn(Interrupted), NameOf);

// SIGINT at any one system call, as Ctrl+C may come: the run ends with the
// target holding its old text or the whole new one, never a mix, and a new
// target absent or whole, never empty. Nothing is left beside it but a copy
// that holds the whole new text.
TEST_P(Interruption, AtAnySystemCallLosesNothing) { SignalAtEveryCall(GetParam(), "SIGINT"); }

// A call refused or missing where the run has another way: it takes it, and
// converts.
class Recovery : public ::testing::TestWithParam<Replacement> {};

INSTANTIATE_TEST_SUITE_P(Replacements, Recovery, ::testing::ValuesIn(Replacements), NameOf);

// A rename refused at the end (a file mounted in place, a folder's flags, a
// kernel without the call): the text goes into the target itself, and the
// run succeeds.
TEST_P(Recovery, RefusedRenameWritesInPlace) {
  SKIP_WITHOUT_STRACE();
  const Replacement& r = GetParam();
  Tree after = r.before;
  after[r.target] = ConfText;
  for (const char* error : {"EBUSY", "EXDEV", "EPERM", "EACCES", "ENOSYS"}) {
    const std::string inject = "inject=" + AnyRename + ":error=" + std::string(error);
    SCOPED_TRACE(inject);
    const Workspace workspace(r.before);
    const testing::ProgramResult result =
        workspace.RunUnder(Traced("/dev/null", {inject}), r.arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, ConfEcho + Completed(4));
    EXPECT_EQ(workspace.Contents(), after);
  }
}

// A rename that answers ENOENT once, as an NFS client may for a name deleted
// on the server that its cache still holds: the run converts, with the new
// text under the name and nothing beside it.
TEST_P(Recovery, RenameFindingNoNameOnceIsTriedOnceMore) {
  SKIP_WITHOUT_STRACE();
  const Replacement& r = GetParam();
  const std::vector<Call> calls = SystemCalls(r);
  const std::optional<std::size_t> rename = FindRename(calls, r.target);
  ASSERT_TRUE(rename.has_value());
  const Workspace workspace(r.before);
  const testing::ProgramResult result = workspace.RunUnder(
      Traced("/dev/null", {InjectAt(calls, *rename, "error=ENOENT")}), r.arguments);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  Tree after = r.before;
  after[r.target] = ConfText;
  EXPECT_EQ(workspace.Contents(), after);
}

// A link flipped to another file while the run is held up between opening the
// target and replacing it: the file replaced is the one that was opened, and
// each file keeps its own mode. Whichever file the run opened, the other is
// untouched.
TEST(FlippedLink, ReplacesTheFileThatWasOpened) {
  SKIP_WITHOUT_STRACE();
  const auto lay = [](const Workspace& workspace) {
    const fs::path root = workspace.path();
    ASSERT_EQ(chmod((root / "a/out.txt").c_str(), 0600), 0);
    ASSERT_EQ(chmod((root / "b/out.txt").c_str(), 0644), 0);
    fs::create_symlink("a/out.txt", root / "out.txt");
  };
  const Tree before{{"conf.bin", Conf},
                    {"a", std::nullopt},
                    {"a/out.txt", Old},
                    {"b", std::nullopt},
                    {"b/out.txt", Old}};
  // Held up where the run reads the link.
  const Workspace traced(before);
  lay(traced);
  const std::vector<Call> calls = SystemCalls(traced, {"conf.bin", "out.txt"});
  const std::optional<std::size_t> read = FirstCall(
      calls, [](const Call& call) { return call.name == "readlinkat" && Names(call, "out.txt"); });
  ASSERT_TRUE(read.has_value());
  const Workspace workspace(before);
  lay(workspace);
  const fs::path root = workspace.path();
  testing::ProgramResult result;
  std::thread run([&] {
    result =
        workspace.RunUnder(Traced("/dev/null", {InjectAt(calls, *read, "delay_enter=1500000")}),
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

// A new file's folder moved away, and another made under its name, while the
// run is held between looking for the file and making it: the run makes the
// file in the folder it looked in, where it then puts the text, and leaves
// no empty file of its own in the other.
TEST(MovedFolder, LeavesNoEmptyFileBehind) {
  const std::string cannot = CannotTrace();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  const Tree before{{"conf.bin", Conf}, {"d", std::nullopt}};
  const std::vector<std::string> arguments{"conf.bin", "d/out.txt"};
  const std::vector<Call> calls = SystemCalls(Workspace(before), arguments);
  const std::optional<std::size_t> read = FirstCall(
      calls, [](const Call& call) { return call.name == "readlinkat" && Names(call, "out.txt"); });
  ASSERT_TRUE(read.has_value());
  // The look as /proc shows it: its number and the folder's descriptor.
  char looking[64];
  std::snprintf(looking, sizeof looking, "%ld 0x%x", static_cast<long>(SYS_readlinkat),
                static_cast<unsigned>(std::stoi(calls[*read].arguments)));
  const Workspace workspace(before);
  const fs::path root = workspace.path();
  testing::ProgramResult result;
  std::thread run([&] {
    result = workspace.RunUnder(
        Traced("/dev/null", {InjectAt(calls, *read, "delay_enter=2000000")}), arguments);
  });
  // This process runs strace, which runs the program.
  bool seen = false;
  for (int look = 0; look < 2000 && !seen; ++look) {
    for (const pid_t tracer : Children(getpid()))
      for (const pid_t program : Children(tracer)) seen = seen || InSystemCall(program) == looking;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (seen) {
    fs::rename(root / "d", root / "e");
    fs::create_directory(root / "d");
  }
  run.join();
  ASSERT_TRUE(seen) << "the run was never seen held at its look";
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, ConfEcho + Completed(4));
  Tree after = workspace.Contents();
  EXPECT_EQ(after["conf.bin"], Conf);
  after.erase("conf.bin");
  const Tree in_d{{"d", std::nullopt}, {"d/out.txt", ConfText}, {"e", std::nullopt}};
  const Tree in_e{{"d", std::nullopt}, {"e", std::nullopt}, {"e/out.txt", ConfText}};
  EXPECT_TRUE(after == in_d || after == in_e) << ::testing::PrintToString(after);
}

// An existing text file removed by another program, or put back as a link
// to a file that does not exist, while the run is held between looking at
// it and opening it: the open, which may create as the shell's `>` does,
// makes an empty file where the name now leads. That file is the run's: it
// goes again at once, and the run looks again. Where the run then fails,
// nothing of the run's is left, empty or not.
TEST(RemovedTarget, LeavesNoEmptyFileBehind) {
  const std::string cannot = CannotTrace();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  const Tree before{{"conf.bin", Conf}, {"out.txt", Old}, {"d", std::nullopt}};
  const std::vector<std::string> arguments{"conf.bin", "out.txt"};
  const std::vector<Call> calls = SystemCalls(Workspace(before), arguments);
  // The open of the file that is there, which may create, and the write of
  // the text into the copy, which then fails.
  const std::optional<std::size_t> open = FirstCall(calls, [](const Call& call) {
    return call.name == "openat" && Names(call, "out.txt") &&
           call.arguments.find("O_CREAT") != std::string::npos &&
           call.arguments.find("O_EXCL") == std::string::npos;
  });
  ASSERT_TRUE(open.has_value());
  const std::optional<std::size_t> write = FirstCall(calls, OnTemporary("write", "out.txt"));
  ASSERT_TRUE(write.has_value());
  // Whether `process` is in that open, as /proc shows it: its number, and
  // its flags, the third argument (a 32-bit C library adds O_LARGEFILE).
  const auto opening = [](pid_t process) {
    std::ifstream in("/proc/" + std::to_string(process) + "/syscall");
    std::string number, folder, path, flags;
    in >> number >> folder >> path >> flags;
    constexpr unsigned long Asked = O_ACCMODE | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC;
    return number == std::to_string(SYS_openat) && flags.rfind("0x", 0) == 0 &&
           (std::stoul(flags, nullptr, 16) & Asked) ==
               static_cast<unsigned long>(O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC);
  };
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "put back as a dangling link" : "removed");
    const Workspace workspace(before);
    const fs::path root = workspace.path();
    testing::ProgramResult result;
    std::thread run([&] {
      result =
          workspace.RunUnder(Traced("/dev/null", {InjectAt(calls, *open, "delay_enter=2000000"),
                                                  InjectAt(calls, *write, "error=ENOSPC")}),
                             arguments);
    });
    // This process runs strace, which runs the program.
    bool seen = false;
    for (int look = 0; look < 2000 && !seen; ++look) {
      for (const pid_t tracer : Children(getpid()))
        for (const pid_t program : Children(tracer)) seen = seen || opening(program);
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (seen) {
      fs::remove(root / "out.txt");
      if (linked) fs::create_symlink("d/new.txt", root / "out.txt");
    }
    run.join();
    ASSERT_TRUE(seen) << "the run was never seen held at its open";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, ConfEcho + WriteFailure);
    EXPECT_FALSE(fs::exists(root / "d/new.txt"));
    EXPECT_EQ(fs::is_symlink(root / "out.txt"), linked);
    if (!linked) {
      EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"d", std::nullopt}}));
    }
  }
}

// Where the new file cannot be given the owner or group (a file system that
// keeps none, a group a user namespace does not map), the file is written in
// place and keeps both; a failing disk is no such reason.
TEST(OwnerNotGiven, WritesInPlaceUnlessTheDiskFails) {
  SKIP_WITHOUT_STRACE();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the file to another user";
  const std::optional<passwd> nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "there is no user nobody";
  const auto lay = [&](const Workspace& workspace) {
    const fs::path out = workspace.path() / "out.txt";
    ASSERT_EQ(chown(out.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  };
  // The call that gives the temporary file the owner and group.
  const Workspace traced({{"conf.bin", Conf}, {"out.txt", Old}});
  lay(traced);
  const std::vector<Call> calls = SystemCalls(traced, {"conf.bin", "out.txt"});
  const std::optional<std::size_t> chown_call = FirstCall(calls, [](const Call& call) {
    return (call.name == "fchown" || call.name == "fchown32") && NamesTemporary(call, "out.txt");
  });
  ASSERT_TRUE(chown_call.has_value());
  for (const char* error : {"ENOSYS", "EINVAL", "EIO"}) {
    SCOPED_TRACE(error);
    const bool fails = std::string(error) == "EIO";
    const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
    const fs::path out = workspace.path() / "out.txt";
    lay(workspace);
    const ino_t inode = Status(out).st_ino;
    const testing::ProgramResult result = workspace.RunUnder(
        Traced("/dev/null", {InjectAt(calls, *chown_call, "error=" + std::string(error))}),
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

// Two runs on one new name. The first creates it and is held up; the second
// replaces it and completes; the first then fails, or is interrupted. The
// file it created is another run's now, and is not removed.
TEST(ConcurrentRuns, AFailingRunKeepsTheOtherRunsFile) {
  if (Emulated) GTEST_SKIP() << "the system calls under qemu-user are the emulator's own";
  SKIP_WITHOUT_STRACE();
  // Held up once it has made the file; then its write of the text into the
  // temporary file fails or is interrupted.
  const std::vector<Call> calls =
      SystemCalls(Workspace({{"conf.bin", Conf}}), {"conf.bin", "out.txt"});
  const std::optional<std::size_t> create = FirstCall(calls, [](const Call& call) {
    return call.name == "openat" && Names(call, "out.txt") &&
           call.arguments.find("O_CREAT") != std::string::npos;
  });
  ASSERT_TRUE(create.has_value());
  const std::optional<std::size_t> write = FirstCall(calls, OnTemporary("write", "out.txt"));
  ASSERT_TRUE(write.has_value());
  for (const std::string what : {"error=ENOSPC", "signal=SIGINT"}) {
    SCOPED_TRACE(what);
    const Workspace workspace({{"conf.bin", Conf}});
    const fs::path out = workspace.path() / "out.txt";
    testing::ProgramResult first, second;
    const std::vector<std::string> wrapper =
        Traced("/dev/null",
               {InjectAt(calls, *create, "delay_exit=1500000"), InjectAt(calls, *write, what)});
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

// Ten runs at once, each with a text of its own length, over a file with two
// names, which is written in place: the file ends holding one run's whole
// text, cut to its length, never a mix; and two runs of which the first is
// held while it writes: the second waits for it, and its text is the one
// left. The old text is short, so that a run
// that took its length from it would not cut the longer text of another.
TEST(ConcurrentRuns, WritingInPlaceNeverMixTheirTexts) {
  constexpr int Runs = 10;
  Tree files{{"out.txt", "x"}};
  std::vector<std::string> texts;
  for (int run = 0; run < Runs; ++run) {
    std::vector<testing::Slot> slots;
    std::string text;
    for (int slot = 0; slot <= run; ++slot) {
      slots.push_back(
          {static_cast<std::size_t>(slot), testing::FullSlot(static_cast<char>('a' + run))});
      text += (slot == 0 ? "" : "\n") + testing::FullSlot(static_cast<char>('a' + run));
    }
    files["conf" + std::to_string(run) + ".bin"] = testing::ImageBytes(slots);
    texts.push_back(text);
  }
  const Workspace workspace(files);
  const fs::path out = workspace.path() / "out.txt";
  fs::create_hard_link(out, workspace.path() / "other.txt");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    testing::WriteBytes(out, "x");
    std::vector<testing::ProgramResult> results(Runs);
    std::vector<std::thread> threads;
    std::latch start(Runs);  // all at once, as far as threads go
    for (int run = 0; run < Runs; ++run)
      threads.emplace_back([&, run] {
        start.arrive_and_wait();
        results[static_cast<std::size_t>(run)] =
            workspace.Run({"conf" + std::to_string(run) + ".bin", "out.txt"});
      });
    for (std::thread& thread : threads) thread.join();
    for (const testing::ProgramResult& result : results) EXPECT_EQ(result.status, 0);
    const std::string text = testing::ReadBytes(out);
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end())
        << "a text that no run wrote, " << text.size() << " bytes:\n"
        << text;
    Tree expected = files;
    expected["out.txt"] = expected["other.txt"] = text;
    EXPECT_EQ(workspace.Contents(), expected);
  }

  // Certain, where strace can hold a run: the first run, with the shortest
  // text, is held at its first write into the file, once it has taken the
  // lock and read the old length, too short to be cut to. The second run,
  // with the longest text, must wait for it, and so writes last, whole.
  // Writing meanwhile, it would leave the first run's text over the start
  // of its own.
  const std::string cannot = CannotTrace();
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  const std::vector<std::string> first{"conf0.bin", "out.txt"};
  const std::vector<std::string> second{"conf" + std::to_string(Runs - 1) + ".bin", "out.txt"};
  testing::WriteBytes(out, "x");
  const std::vector<Call> calls = SystemCalls(workspace, first);
  const std::optional<std::size_t> write = FirstCall(
      calls, [](const Call& call) { return call.name == "write" && Names(call, "out.txt"); });
  ASSERT_TRUE(write.has_value()) << "the file is not written in place";
  // The write as /proc shows it: its number and the file's descriptor.
  char writing[64];
  std::snprintf(writing, sizeof writing, "%ld 0x%x", static_cast<long>(SYS_write),
                static_cast<unsigned>(std::stoi(calls[*write].arguments)));
  testing::WriteBytes(out, "x");
  testing::ProgramResult held, waiting;
  std::thread run([&] {
    held = workspace.RunUnder(Traced("/dev/null", {InjectAt(calls, *write, "delay_enter=2000000")}),
                              first);
  });
  // This process runs strace, which runs the program.
  bool seen = false;
  for (int look = 0; look < 2000 && !seen; ++look) {
    for (const pid_t tracer : Children(getpid()))
      for (const pid_t program : Children(tracer)) seen = seen || InSystemCall(program) == writing;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waiting = workspace.Run(second);
  run.join();
  ASSERT_TRUE(seen) << "the first run was never seen held at its write";
  for (const testing::ProgramResult& result : {held, waiting}) {
    EXPECT_EQ(result.status, 0);
  }
  EXPECT_EQ(held.out, "\n" + texts.front() + Completed(1));
  EXPECT_EQ(waiting.out, "\n" + texts.back() + Completed(Runs));
  Tree expected = files;
  expected["out.txt"] = expected["other.txt"] = texts.back();
  EXPECT_EQ(workspace.Contents(), expected);
}

// A file with a capability and two names is written in place, and reserving
// its room clears the capability, as a write does. Where the write then
// fails, the run says so, and the file keeps both names and its capability;
// the whole copy stays beside it, since a failed write may have changed
// bytes (strace's, in place of the write, changed none).
TEST(RightsOnFailure, AreGivenBackWhereTheWriteFailed) {
  SKIP_WITHOUT_STRACE();
  if (Emulated) GTEST_SKIP() << "the system calls under qemu-user are the emulator's own";
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file a capability";
  if (!Shell("command -v setcap >/dev/null")) GTEST_SKIP() << "setcap is not installed";
  const Tree before{{"conf.bin", Conf}, {"out.txt", LongOld}};
  const auto lay = [](const Workspace& workspace) {
    fs::create_hard_link(workspace.path() / "out.txt", workspace.path() / "other.txt");
    return Shell("setcap cap_net_raw+ep '" + (workspace.path() / "out.txt").string() + "'");
  };
  const Workspace traced(before);
  ASSERT_TRUE(lay(traced));
  const std::vector<Call> calls = SystemCalls(traced, {"conf.bin", "out.txt"});
  const std::optional<std::size_t> write = FirstCall(
      calls, [](const Call& call) { return call.name == "write" && Names(call, "out.txt"); });
  ASSERT_TRUE(write.has_value());
  const Workspace workspace(before);
  ASSERT_TRUE(lay(workspace));
  const std::optional<std::string> capability =
      Attribute(workspace.path() / "out.txt", "security.capability");
  ASSERT_TRUE(capability.has_value());
  const testing::ProgramResult result = workspace.RunUnder(
      Traced("/dev/null", {InjectAt(calls, *write, "error=EIO")}), {"conf.bin", "out.txt"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, ConfEcho + WriteFailure);
  Tree after = before;
  after["other.txt"] = LongOld;
  Tree left = workspace.Contents();
  EXPECT_EQ(Temporaries(left, "out.txt"), std::vector<std::string>{ConfText});
  EXPECT_EQ(left, after);
  EXPECT_EQ(Attribute(workspace.path() / "out.txt", "security.capability"), capability);
}

// A text of blank slots only, empty, over a file with two names, written in
// place: the one step that changes the file is the cut to no bytes. Where it
// fails, not a byte changed, and nothing is left beside the file.
TEST(EmptyText, WhoseCutFailsLeavesNothingBeside) {
  SKIP_WITHOUT_STRACE();
  if (Emulated) GTEST_SKIP() << "the system calls under qemu-user are the emulator's own";
  const Tree before{
      {"blank.bin", std::string(ImageSize, '\0')}, {"out.txt", Old}, {"other.txt", Old}};
  const auto lay = [](const Workspace& workspace) {
    fs::remove(workspace.path() / "other.txt");
    fs::create_hard_link(workspace.path() / "out.txt", workspace.path() / "other.txt");
  };
  const Workspace traced(before);
  lay(traced);
  std::string printed;
  const std::vector<Call> calls = SystemCalls(traced, {"blank.bin", "out.txt"}, {}, &printed);
  ASSERT_TRUE(printed.ends_with(Completed(0))) << printed;
  const std::optional<std::size_t> cut = FirstCall(calls, [](const Call& call) {
    return (call.name == "ftruncate" || call.name == "ftruncate64") && Names(call, "out.txt");
  });
  ASSERT_TRUE(cut.has_value());
  const Workspace workspace(before);
  lay(workspace);
  const testing::ProgramResult result = workspace.RunUnder(
      Traced("/dev/null", {InjectAt(calls, *cut, "error=EIO")}), {"blank.bin", "out.txt"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, printed.substr(0, printed.size() - Completed(0).size()) + WriteFailure);
  EXPECT_EQ(workspace.Contents(), before);
}

// A failure once the new text may have reached the name: after the rename
// that puts it there, or from the first write of a file written in place.
class AfterTheChange : public ::testing::TestWithParam<Replacement> {};

INSTANTIATE_TEST_SUITE_P(Interrupted, AfterTheChange, ::testing::ValuesIn(Interrupted), NameOf);

// Every system call from there to the end failing in turn (the folder's
// flush, the target's, the last close, the removal of the copy): a run that
// completes leaves the new text and nothing beside it; one that says it
// could not write leaves the name with its old text or the whole new one,
// and beside it at most the whole copy. What the run prints on its console
// is left alone.
TEST_P(AfterTheChange, ErrorAtAnyStepFollowsTheRule) {
  SKIP_WITHOUT_STRACE();
  if (Emulated) GTEST_SKIP() << "the system calls under qemu-user are the emulator's own";
  const Replacement& r = GetParam();
  const std::vector<Call> calls = SystemCalls(r);
  std::optional<std::size_t> start = FindRename(calls, r.target);
  if (!start)
    start = FirstCall(
        calls, [&](const Call& call) { return call.name == "write" && Names(call, r.target); });
  ASSERT_TRUE(start.has_value()) << "neither a rename nor a write of the target";
  static const std::set<std::string> NotTheWriting{
      "geteuid", "getrandom", "mmap",         "munmap",         "mprotect",
      "madvise", "brk",       "rt_sigaction", "rt_sigprocmask", "sigaltstack",
      "prctl",   "getpid",    "gettid",       "futex",          "exit_group"};
  Tree after = r.before;
  after[r.target] = ConfText;
  if (!r.link.empty()) after[r.link] = ConfText;
  int tried = 0;
  for (std::size_t index = *start; index < calls.size(); ++index) {
    const Call& call = calls[index];
    // The console's own streams: what is printed is not the text file.
    if (NotTheWriting.count(call.name) != 0 || call.arguments.rfind("0<", 0) == 0 ||
        call.arguments.rfind("1<", 0) == 0 || call.arguments.rfind("2<", 0) == 0)
      continue;
    ++tried;
    const std::string inject = InjectAt(calls, index, "error=EIO");
    SCOPED_TRACE(inject);
    const Workspace workspace(r.before);
    Link(workspace, r);
    const testing::ProgramResult result =
        workspace.RunUnder(Traced("/dev/null", {inject}), r.arguments);
    Tree left = workspace.Contents();
    if (result.status == 0) {
      EXPECT_EQ(result.out, ConfEcho + Completed(4));
      EXPECT_EQ(left, after);
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, ConfEcho + WriteFailure);
    // Written over in place, the file may be a mix where its cut or flush
    // failed: the whole copy beside it then holds the text.
    Tree rest = left;
    const std::vector<std::string> copies = Temporaries(rest, r.target);
    EXPECT_LE(copies.size(), 1u);
    if (copies.empty()) {
      ExpectNothingLost(r, left, false);
    } else {
      EXPECT_EQ(copies.front(), ConfText);
      rest.erase(r.target);
      if (!r.link.empty()) rest.erase(r.link);
      Tree others = r.before;
      others.erase(r.target);
      EXPECT_EQ(rest, others);
    }
  }
  EXPECT_GT(tried, 2) << "no step after the change is tried";
}

// A file with two names, written in place behind its whole copy: where the
// copy cannot be removed once the text is in place, the run says so rather
// than completing with a file of its own left beside the text.
TEST(CopyNotRemoved, AfterWritingInPlaceFailsTheRun) {
  SKIP_WITHOUT_STRACE();
  if (Emulated) GTEST_SKIP() << "the system calls under qemu-user are the emulator's own";
  const Replacement& r = Interrupted[2];
  ASSERT_FALSE(r.link.empty());
  const std::vector<Call> calls = SystemCalls(r);
  const std::optional<std::size_t> removal =
      LastCall(calls, calls.size() - 1, OnTemporary("unlinkat", r.target));
  ASSERT_TRUE(removal.has_value()) << "the copy is not removed";
  for (const char* error : {"EIO", "EPERM"}) {
    const std::string inject = InjectAt(calls, *removal, "error=" + std::string(error));
    SCOPED_TRACE(inject);
    const Workspace workspace(r.before);
    Link(workspace, r);
    const testing::ProgramResult result =
        workspace.RunUnder(Traced("/dev/null", {inject}), r.arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, ConfEcho + WriteFailure);
    Tree left = workspace.Contents();
    EXPECT_EQ(Temporaries(left, r.target), std::vector<std::string>{ConfText});
    Tree expected = r.before;
    expected[r.target] = expected[r.link] = ConfText;
    EXPECT_EQ(left, expected);
  }
}

// A new file, just made, that cannot be known by device and inode (its
// status fails), and a rename that fails after it: the run fails at once,
// with nothing made, rather than going on with a file it never recorded.
TEST(NewFileUnknown, IsRemovedAgain) {
  SKIP_WITHOUT_STRACE();
  if (Emulated) GTEST_SKIP() << "the system calls under qemu-user are the emulator's own";
  const Replacement& r = Replacements[2];
  const std::vector<Call> calls = SystemCalls(r);
  const std::optional<std::size_t> create = FirstCall(calls, [&](const Call& call) {
    return call.name == "openat" && Names(call, r.target) &&
           call.arguments.find("O_EXCL") != std::string::npos;
  });
  ASSERT_TRUE(create.has_value());
  const std::optional<std::size_t> status = FirstCall(
      calls,
      [&](const Call& call) {
        return Names(call, r.target) && call.arguments.find("AT_EMPTY_PATH") != std::string::npos;
      },
      *create + 1);
  ASSERT_TRUE(status.has_value()) << "the new file's status is not asked for";
  const std::optional<std::size_t> rename = FindRename(calls, r.target);
  ASSERT_TRUE(rename.has_value());
  const Workspace workspace(r.before);
  const testing::ProgramResult result = workspace.RunUnder(
      Traced("/dev/null",
             {InjectAt(calls, *status, "error=EIO"), InjectAt(calls, *rename, "error=EIO")}),
      r.arguments);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, OutputFailure);
  EXPECT_EQ(workspace.Contents(), r.before);
}

// Killed at any call on the copy made under a name that says it is not
// whole (a file system without unnamed files), up to the rename onto the
// target: one name stands for the copy at every moment, the partial one
// until it is whole, never both.
TEST_P(Failure, KilledWhileTheCopyIsNamedLeavesOneName) {
  if (Emulated) GTEST_SKIP() << "the system calls under qemu-user are the emulator's own";
  SKIP_WITHOUT_STRACE();
  const Replacement& r = GetParam();
  const std::vector<std::vector<std::string>> ways = WaysToCopy(r);
  ASSERT_EQ(ways.size(), 2u);
  const std::vector<Call> calls = SystemCalls(r, ways[1]);
  const std::optional<std::size_t> rename = FindRename(calls, r.target);
  ASSERT_TRUE(rename.has_value());
  int tried = 0;
  for (std::size_t index = 0; index <= *rename; ++index) {
    if (!NamesTemporary(calls[index], r.target) || calls[index].name == "openat") continue;
    ++tried;
    std::vector<std::string> injections = ways[1];
    injections.push_back(InjectAt(calls, index, "signal=SIGKILL"));
    SCOPED_TRACE(injections.back());
    const Workspace workspace(r.before);
    const testing::ProgramResult result =
        workspace.RunUnder(Traced("/dev/null", injections), r.arguments);
    EXPECT_EQ(result.status, -1);
    // The copy by one name: partial while it is written, whole once it is.
    Tree left = workspace.Contents();
    const std::vector<std::string> copies = Temporaries(left, r.target);
    EXPECT_LE(copies.size(), 1u) << "the copy stands under two names";
    EXPECT_EQ(
        left.count(r.target) != 0 ? left.at(r.target) : std::nullopt,
        r.before.count(r.target) != 0 ? r.before.at(r.target) : std::optional<std::string>(""));
  }
  EXPECT_GT(tried, 3);
}

// A file's capability, if it has one.
std::optional<std::string> Capability(const fs::path& path) {
  return Attribute(path, "security.capability");
}

// The owner's own set-ID file, and a file with a capability that root set,
// each with two names, written in place: the write clears the right, and
// the run gives it back. Where that is refused (a security module, a FUSE
// file system), the right would be lost: the run says so, the file holds
// the new text, and its whole copy stays beside it.
TEST(RightGivenBack, RefusedFailsTheRun) {
  SKIP_WITHOUT_STRACE();
  if (Emulated) GTEST_SKIP() << "the system calls under qemu-user are the emulator's own";
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to its owner or a capability";
  if (!Shell("command -v setcap >/dev/null")) GTEST_SKIP() << "setcap is not installed";
  const Tree before{{"conf.bin", Conf}, {"out.txt", LongOld}};
  for (const bool set_id : {true, false}) {
    SCOPED_TRACE(set_id ? "the owner's set-ID file" : "a capability");
    std::vector<std::string> options;
    const auto lay = [&](const Workspace& workspace, UserRun& run) {
      const fs::path out = workspace.path() / "out.txt";
      fs::create_hard_link(out, workspace.path() / "other.txt");
      if (!set_id) return Shell("setcap cap_net_raw+ep '" + out.string() + "'");
      run = AsAUser(workspace);
      if (!run.cannot.empty()) return false;
      fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
      return chown(workspace.path().c_str(), *run.options.user, *run.options.group) == 0 &&
             chown(out.c_str(), *run.options.user, *run.options.group) == 0 &&
             chmod(out.c_str(), 06755) == 0;
    };
    const Workspace traced(before);
    UserRun run;
    if (!lay(traced, run))
      GTEST_SKIP() << (run.cannot.empty() ? "cannot lay the file" : run.cannot);
    if (set_id) options = {"-u", "nobody"};
    const std::vector<Call> calls =
        SystemCalls(traced, {"conf.bin", "out.txt"}, {}, nullptr, options, run.program);
    const std::optional<std::size_t> give = FirstCall(calls, [&](const Call& call) {
      return call.name == (set_id ? "fchmod" : "fsetxattr") && Names(call, "out.txt");
    });
    ASSERT_TRUE(give.has_value()) << "the right is not given back";
    const Workspace workspace(before);
    ASSERT_TRUE(lay(workspace, run));
    std::vector<std::string> wrapper = Traced("/dev/null", {InjectAt(calls, *give, "error=EPERM")});
    wrapper.insert(wrapper.end(), options.begin(), options.end());
    const testing::ProgramResult result =
        workspace.RunUnder(wrapper, {"conf.bin", "out.txt"}, run.program);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, ConfEcho + WriteFailure);
    Tree left = workspace.Contents();
    EXPECT_EQ(Temporaries(left, "out.txt"), std::vector<std::string>{ConfText});
    EXPECT_EQ(left, (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}, {"other.txt", ConfText}}));
  }
}

// A file capability that cannot be read (a security module answers EACCES)
// may be there all the same: the run cannot give back what it cannot read,
// says so before anything changes, and the file keeps its text and its
// capability.
TEST(CapabilityUnreadable, IsNoAnswerOfNone) {
  SKIP_WITHOUT_STRACE();
  if (Emulated) GTEST_SKIP() << "the system calls under qemu-user are the emulator's own";
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file a capability";
  if (!Shell("command -v setcap >/dev/null")) GTEST_SKIP() << "setcap is not installed";
  const Tree before{{"conf.bin", Conf}, {"out.txt", Old}};
  const auto lay = [](const Workspace& workspace) {
    return Shell("setcap cap_net_raw+ep '" + (workspace.path() / "out.txt").string() + "'");
  };
  const Workspace traced(before);
  ASSERT_TRUE(lay(traced));
  const std::vector<Call> calls = SystemCalls(traced, {"conf.bin", "out.txt"});
  const std::optional<std::size_t> read = FirstCall(calls, [](const Call& call) {
    return call.name == "fgetxattr" && Names(call, "out.txt") &&
           call.arguments.find("security.capability") != std::string::npos;
  });
  ASSERT_TRUE(read.has_value());
  const Workspace workspace(before);
  ASSERT_TRUE(lay(workspace));
  const std::optional<std::string> capability = Capability(workspace.path() / "out.txt");
  ASSERT_TRUE(capability.has_value());
  const testing::ProgramResult result = workspace.RunUnder(
      Traced("/dev/null", {InjectAt(calls, *read, "error=EACCES")}), {"conf.bin", "out.txt"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, WriteFailure);
  EXPECT_EQ(workspace.Contents(), before);
  EXPECT_EQ(Capability(workspace.path() / "out.txt"), capability);
}

// Another program's data, a second configuration, read for its NUL bytes:
// a read that fails once its first bytes are in hand does not unsay them, and
// the file is refused and kept; one that fails before any came is a file
// that cannot be read for this, written as before.
TEST(AnotherProgramsData, IsRefusedWhenALaterReadFails) {
  SKIP_WITHOUT_STRACE();
  if (Emulated) GTEST_SKIP() << "the system calls under qemu-user are the emulator's own";
  const std::string other = testing::ImageBytes({{0, "/OTHER=1"}});
  // The same calls, up to the check, as over an earlier text.
  const std::vector<Call> calls =
      SystemCalls(Workspace({{"conf.bin", Conf}, {"b.bin", Old}}), {"conf.bin", "b.bin"});
  const std::optional<std::size_t> first = FirstCall(
      calls, [](const Call& call) { return call.name == "read" && Names(call, "b.bin"); });
  ASSERT_TRUE(first.has_value());
  const std::optional<std::size_t> second = FirstCall(
      calls, [](const Call& call) { return call.name == "read" && Names(call, "b.bin"); },
      *first + 1);
  ASSERT_TRUE(second.has_value());
  struct Case {
    const char* read;
    std::size_t index;
    bool refused;
  };
  for (const Case& c : {Case{"first", *first, false}, Case{"second", *second, true}}) {
    SCOPED_TRACE(c.read);
    const Workspace workspace({{"conf.bin", Conf}, {"b.bin", other}});
    const testing::ProgramResult result = workspace.RunUnder(
        Traced("/dev/null", {InjectAt(calls, c.index, "error=EIO")}), {"conf.bin", "b.bin"});
    EXPECT_EQ(result.status, c.refused ? 1 : 0);
    EXPECT_EQ(result.out, c.refused ? NotText : ConfEcho + Completed(4));
    EXPECT_EQ(workspace.Contents(),
              (Tree{{"conf.bin", Conf}, {"b.bin", c.refused ? other : ConfText}}));
  }
}

// Where the copy cannot be given the old file's ACL (or rid of one its
// folder's default gave it), the file is written in place behind it; where
// that write then fails, the copy stays. It is private then, never readable
// by a user the old file shut out: here nobody, a member of the file's group
// that its ACL gives nothing, and a user the folder's default ACL names.
TEST(CopyWithoutTheAcl, IsReadableByNoOneTheFileShutOut) {
  SKIP_WITHOUT_STRACE();
  if (Emulated) GTEST_SKIP() << "the system calls under qemu-user are the emulator's own";
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to open the copy as nobody";
  if (!Shell("command -v setfacl >/dev/null")) GTEST_SKIP() << "setfacl is not installed (acl)";
  const std::optional<passwd> nobody = Nobody();
  if (!nobody) GTEST_SKIP() << "there is no user nobody";
  struct Case {
    const char* name;
    std::string acl;  // setfacl's arguments, and then the file or its folder
    bool folder;
    bool group;        // the file's group is nobody's
    const char* call;  // the call on the copy that is refused
  };
  const Case cases[] = {
      {"the file's own ACL", "-m u:0:r,g::-,o::-", false, true, "fsetxattr"},
      {"the folder's default ACL", "-d -m u:nobody:rw", true, false, "fremovexattr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lay = [&](const Workspace& workspace) {
      fs::permissions(workspace.outside(), fs::perms(0755));
      fs::permissions(workspace.path(), fs::perms(0755));
      const fs::path out = workspace.path() / "out.txt";
      return chown(out.c_str(), 0, c.group ? nobody->pw_gid : 0) == 0 &&
             chmod(out.c_str(), 0640) == 0 &&
             Shell("setfacl " + c.acl + " '" + (c.folder ? workspace.path() : out).string() +
                   "'") &&
             !MayRead(*nobody, out);
    };
    const Tree before{{"conf.bin", Conf}, {"out.txt", LongOld}};
    const Workspace traced(before);
    if (!lay(traced)) GTEST_SKIP() << "this file system takes no ACL";
    const std::vector<Call> first = SystemCalls(traced, {"conf.bin", "out.txt"});
    const std::optional<std::size_t> refused = FirstCall(first, [&](const Call& call) {
      return call.name == c.call && NamesUnnamed(call) &&
             call.arguments.find("system.posix_acl_access") != std::string::npos;
    });
    ASSERT_TRUE(refused.has_value());
    const std::string refusal = InjectAt(first, *refused, "error=EPERM");
    // Written in place where the ACL is refused; then its flush fails.
    const Workspace again(before);
    ASSERT_TRUE(lay(again));
    const std::vector<Call> calls = SystemCalls(again, {"conf.bin", "out.txt"}, {refusal});
    const std::optional<std::size_t> flush = FirstCall(
        calls, [](const Call& call) { return call.name == "fsync" && Names(call, "out.txt"); });
    ASSERT_TRUE(flush.has_value());
    const Workspace workspace(before);
    ASSERT_TRUE(lay(workspace));
    const testing::ProgramResult result =
        workspace.RunUnder(Traced("/dev/null", {refusal, InjectAt(calls, *flush, "error=EIO")}),
                           {"conf.bin", "out.txt"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, ConfEcho + WriteFailure);
    Tree after = workspace.Contents();
    EXPECT_EQ(Temporaries(after, "out.txt"), std::vector<std::string>{ConfText});
    EXPECT_EQ(after, (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
    for (const auto& file : fs::directory_iterator(workspace.path())) {
      if (file.path().filename() != "conf.bin") {
        EXPECT_FALSE(MayRead(*nobody, file.path())) << file.path().filename();
      }
    }
  }
}

}  // namespace
}  // namespace qordext
