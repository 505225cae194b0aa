// SPDX-License-Identifier: MIT
// Runs the built qordext as a process of its own and collects what it left:
// its exit status and the bytes of its standard output and standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qordext::testing {

struct ProgramResult {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// How the program is started beyond its arguments. POSIX only; Windows runs
// take the defaults.
struct RunOptions {
  // Run as this user and group instead of the caller's (the caller is root).
  std::optional<unsigned> user;
  std::optional<unsigned> group;
  // RLIMIT_FSIZE in bytes, with SIGXFSZ at its default: a write past it must
  // fail as on a full disk.
  std::optional<unsigned long> file_size_limit;
  // RLIMIT_NOFILE: the most descriptors the program may hold open.
  std::optional<unsigned long> open_file_limit;
};

// Runs `program` with `arguments` (UTF-8) in the folder `work`, with no
// standard input. Its console streams are captured outside `work` (through
// files in `capture` on Windows, pipes elsewhere), so that `work` holds only
// what the program made.
ProgramResult RunProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& work, const std::filesystem::path& capture,
                         const RunOptions& options = {});

// The bytes of a file, read whole.
std::string ReadBytes(const std::filesystem::path& file);

// Writes `bytes` to `file`, replacing it.
void WriteBytes(const std::filesystem::path& file, const std::string& bytes);

// A path from UTF-8 text, on every platform.
std::filesystem::path PathFromUtf8(const std::string& text);

}  // namespace qordext::testing
