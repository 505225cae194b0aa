// SPDX-License-Identifier: MIT
// What the Linux port's suites share besides what every suite on replacing
// the text file shares (replace_fixture.h): strace and its fault injection,
// found at a call by its arguments; a kernel setting changed for one test and
// put back; and another user to run the program as.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "replace_fixture.h"
#include "run_fixture.h"

namespace qordext::testing::run::linux_port {

using replace::Emulated;

// Why a test that traces the program cannot run here, or nothing.
inline std::string CannotTrace() {
  if (Emulated) return "the system calls under qemu-user are the emulator's own";
  if (!fs::exists("/usr/bin/strace")) return "strace is not installed";
  return {};
}

// strace and its options, writing its trace to `log`, with each of
// `injections` ("inject=write:error=EIO:when=2"). LeakSanitizer cannot work
// under a tracer.
inline std::vector<std::string> Traced(const std::string& log,
                                       const std::vector<std::string>& injections = {}) {
  std::vector<std::string> wrapper{
      "/usr/bin/strace", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", log};
  for (const std::string& injection : injections) wrapper.insert(wrapper.end(), {"-e", injection});
  return wrapper;
}

// One system call of a traced run: its name, and its line in the trace.
struct Call {
  std::string name;
  std::string line;
};

inline std::vector<Call> ReadTrace(const fs::path& log) {
  std::vector<Call> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t open = line.find('(');
    if (open != std::string::npos && line.rfind("+++", 0) != 0 && line.rfind("---", 0) != 0)
      calls.push_back({line.substr(0, open), line});
  }
  return calls;
}

// The index of the first call at or after `from` named `name` whose line
// holds every one of `parts`.
inline std::optional<std::size_t> Find(const std::vector<Call>& calls, const std::string& name,
                                       const std::vector<std::string>& parts,
                                       std::size_t from = 0) {
  for (std::size_t index = from; index < calls.size(); ++index) {
    if (calls[index].name != name) continue;
    bool all = true;
    for (const std::string& part : parts)
      all = all && calls[index].line.find(part) != std::string::npos;
    if (all) return index;
  }
  return std::nullopt;
}

// strace's option that makes the call at `index` do `what` ("error=EIO",
// "signal=SIGKILL"): which call of its name it is, counting from 1.
inline std::string InjectAt(const std::vector<Call>& calls, std::size_t index,
                            const std::string& what) {
  int occurrence = 0;
  for (std::size_t i = 0; i <= index; ++i) occurrence += calls[i].name == calls[index].name;
  return "inject=" + calls[index].name + ":" + what + ":when=" + std::to_string(occurrence);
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

// Another user to run the program as, and a copy of the program where that
// user may start it.
struct OtherUser {
  std::string cannot;  // why there is none, if there is none
  uid_t user = 0;
  gid_t group = 0;
  RunOptions options;
  fs::path program;
};

inline OtherUser Nobody(const fs::path& programs) {
  OtherUser other;
  if (geteuid() != 0) {
    other.cannot = "needs root, to run the program as another user";
    return other;
  }
  if (Emulated) {
    other.cannot = "the launcher starts the program where it was built";
    return other;
  }
  const std::optional<passwd> nobody = replace::Nobody();
  if (!nobody) {
    other.cannot = "there is no user nobody";
    return other;
  }
  other.user = nobody->pw_uid;
  other.group = nobody->pw_gid;
  other.options.user = other.user;
  other.options.group = other.group;
  fs::permissions(programs, fs::perms(0755));
  other.program = programs / "qordext";
  fs::copy_file(Program(), other.program);
  return other;
}

}  // namespace qordext::testing::run::linux_port
