// SPDX-License-Identifier: MIT
// What the suites on replacing the text file share: the old text, a run as
// another user where a permission must be met, the temporary files a run may
// leave, and, on Linux, a file's status and attributes and the commands that
// set them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

// A run that must meet a permission. Root may write anywhere, so as root it
// runs as nobody, from a copy of the program beside `workspace` when the
// build tree is closed to nobody.
struct UserRun {
  RunOptions options;
  fs::path program = Program();
  std::string cannot;  // why the run cannot be made, if it cannot
};

inline UserRun AsAUser(const Workspace& workspace) {
  UserRun run;
  fs::permissions(workspace.outside(), fs::perms(0755));
  if (geteuid() != 0) return run;
  const std::optional<passwd> nobody = Nobody();
  if (!nobody) {
    run.cannot = "running as root, and there is no user nobody";
    return run;
  }
  // The DOS launcher names the folder of QORDEXT.COM: a copy would not help.
  if (!MayStart(*nobody, run.program) && !run::OnDos) {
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

#endif

}  // namespace qordext::testing::replace
