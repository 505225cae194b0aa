// Runs the built qordext as a process of its own and collects what it left:
// its exit status and the bytes of its standard output and standard error.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qordext::testing {

struct ProgramResult {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `arguments` (UTF-8) in the folder `work`, with no
// standard input. Its console streams are captured through files in `capture`,
// which must be another folder, so that `work` holds only what the program
// made.
ProgramResult RunProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& work, const std::filesystem::path& capture);

// The bytes of a file, read whole.
std::string ReadBytes(const std::filesystem::path& file);

// Writes `bytes` to `file`, replacing it.
void WriteBytes(const std::filesystem::path& file, const std::string& bytes);

// A path from UTF-8 text, on every platform.
std::filesystem::path PathFromUtf8(const std::string& text);

}  // namespace qordext::testing
