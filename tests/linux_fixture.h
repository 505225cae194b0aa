// SPDX-License-Identifier: MIT
// What the Linux port's suites share besides what every suite on replacing
// the text file shares (replace_fixture.h): strace and its fault injection,
// found at a call by its arguments, and the system call a run is held in;
// and a kernel setting changed for one test and put back.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "replace_fixture.h"
#include "run_fixture.h"

namespace qordext::testing::run::linux_port {

using replace::Emulated;

// strace, where it is installed; empty where it is not.
inline const std::string& StracePath() {
  static const std::string path = [] {
    for (const char* path : {"/usr/bin/strace", "/bin/strace"})
      if (fs::exists(path)) return std::string(path);
    return std::string();
  }();
  return path;
}

// Ends the test as skipped, with the reason, where strace is not installed.
// A macro, as GTEST_SKIP is: only the test's own body can end the test.
#define SKIP_WITHOUT_STRACE()                                            \
  do {                                                                   \
    if (StracePath().empty()) GTEST_SKIP() << "strace is not installed"; \
  } while (false)

// Why a test that traces the program cannot run here, or nothing.
inline std::string CannotTrace() {
  if (Emulated) return "the system calls under qemu-user are the emulator's own";
  if (StracePath().empty()) return "strace is not installed";
  return {};
}

// strace and its options, writing its trace to `log`, with each of
// `injections` ("inject=write:error=EIO:when=2"). LeakSanitizer cannot work
// under a tracer, so a sanitized build looks for leaks in the untraced runs
// only.
inline std::vector<std::string> Traced(const std::string& log,
                                       const std::vector<std::string>& injections = {}) {
  std::vector<std::string> wrapper{StracePath(), "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0",
                                   "-o",         log};
  for (const std::string& injection : injections) wrapper.insert(wrapper.end(), {"-e", injection});
  return wrapper;
}

// One system call of a traced run: its name; its arguments, where strace
// shows them with each descriptor's file (-y) and the trace was read with
// the work folder, a path in it relative to it and the folder itself as
// ".": `write(5<.out.txt.qordext-a1B2c3>, ...` gives "write" and
// `5<.out.txt.qordext-a1B2c3>, ...`; and its whole line in the trace.
struct Call {
  std::string name;
  std::string arguments;
  std::string line;
};

// Each of `text`'s `from` made `to`.
inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The calls of the trace `log`, in order; with their paths made relative to
// `folder` where it is given.
inline std::vector<Call> ReadTrace(const fs::path& log, const std::string& folder = {}) {
  std::vector<Call> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t open = line.find('(');
    if (open == std::string::npos || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0)
      continue;
    // Up to its result, or to the end of a call that never returned.
    const std::size_t end = std::min(line.rfind(") = "), line.size());
    std::string arguments = line.substr(open + 1, end > open ? end - open - 1 : 0);
    if (!folder.empty()) arguments = Replaced(Replaced(arguments, folder + "/", ""), folder, ".");
    calls.push_back({line.substr(0, open), arguments, line});
  }
  return calls;
}

// The index of the first call at or after `from` that `is` holds for, if
// there is one.
template <typename Is>
std::optional<std::size_t> FirstCall(const std::vector<Call>& calls, Is is, std::size_t from = 0) {
  for (std::size_t index = from; index < calls.size(); ++index)
    if (is(calls[index])) return index;
  return std::nullopt;
}

// The index of the last call at or before `last` that `is` holds for, if
// there is one.
template <typename Is>
std::optional<std::size_t> LastCall(const std::vector<Call>& calls, std::size_t last, Is is) {
  for (std::size_t index = last + 1; index-- > 0;)
    if (is(calls[index])) return index;
  return std::nullopt;
}

// The index of the first call at or after `from` named `name` whose line
// holds every one of `parts`.
inline std::optional<std::size_t> Find(const std::vector<Call>& calls, const std::string& name,
                                       const std::vector<std::string>& parts,
                                       std::size_t from = 0) {
  return FirstCall(
      calls,
      [&](const Call& call) {
        if (call.name != name) return false;
        for (const std::string& part : parts)
          if (call.line.find(part) == std::string::npos) return false;
        return true;
      },
      from);
}

// Which call of its name the call at `index` is, counting from 1, as strace's
// "when=" counts them.
inline int Occurrence(const std::vector<Call>& calls, std::size_t index) {
  int occurrence = 0;
  for (std::size_t i = 0; i <= index; ++i) occurrence += calls[i].name == calls[index].name;
  return occurrence;
}

// strace's option that makes the call at `index` of a run's `calls` do
// `what` ("error=EIO", "signal=SIGKILL", "delay_exit=...") in place of its
// work, or besides it: the same call of the same run, traced again.
inline std::string InjectAt(const std::vector<Call>& calls, std::size_t index,
                            const std::string& what) {
  return "inject=" + calls[index].name + ":" + what +
         ":when=" + std::to_string(Occurrence(calls, index));
}

// The processes whose parent is `parent`.
inline std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid ...: comm may hold anything but the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      children.push_back(std::stoi(name));
  }
  closedir(proc);
  return children;
}

// The system call that `process` is in, as /proc shows it: its number and
// first argument.
inline std::string InSystemCall(pid_t process) {
  std::ifstream in("/proc/" + std::to_string(process) + "/syscall");
  std::string number, first;
  in >> number >> first;
  return number + " " + first;
}

// A kernel setting under /proc/sys, set for one test and put back after it.
class Sysctl {
 public:
  Sysctl(const std::string& name, const std::string& value)
      : path_("/proc/sys/" + name), old_(Read()) {
    if (old_.empty()) {
      cannot_ = "there is no " + path_;
      return;
    }
    if (!Write(value)) cannot_ = "cannot set " + path_ + " here";
  }
  ~Sysctl() {
    if (!old_.empty()) Write(old_);
  }
  Sysctl(const Sysctl&) = delete;
  Sysctl& operator=(const Sysctl&) = delete;

  const std::string& cannot() const { return cannot_; }

 private:
  std::string Read() const {
    std::ifstream in(path_);
    std::string value;
    std::getline(in, value);
    return value;
  }
  bool Write(const std::string& value) const {
    std::ofstream out(path_);
    out << value << "\n";
    out.close();
    return out.good() && Read() == value;
  }

  std::string path_;
  std::string old_;
  std::string cannot_;
};

}  // namespace qordext::testing::run::linux_port
