// SPDX-License-Identifier: MIT
// Starting the program under test, on POSIX systems and on Windows.
#include "program_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace qordext::testing {

std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << file;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out) << file;
}

#if defined(_WIN32)

namespace {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

// Quotes one argument so that the C runtime's command-line parser gives it
// back unchanged.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

HANDLE Inheritable(const std::filesystem::path& file, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
  return CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProgramResult RunProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& work, const std::filesystem::path& capture,
                         const RunOptions& options) {
  EXPECT_FALSE(options.user || options.group || options.file_size_limit || options.open_file_limit)
      << "run options are POSIX only";
  ProgramResult result;
  std::wstring line;
  AppendQuoted(line, program.wstring());
  for (const std::string& argument : arguments) {
    line += L' ';
    AppendQuoted(line, Wide(argument));
  }
  HANDLE in = Inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = Inheritable(capture / "stdout", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = Inheritable(capture / "stderr", GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, work.c_str(), &startup, &process);
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  EXPECT_TRUE(started) << "cannot start " << program << ": error " << GetLastError();
  if (!started) return result;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  if (GetExitCodeProcess(process.hProcess, &status)) result.status = static_cast<int>(status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  result.out = ReadBytes(capture / "stdout");
  result.err = ReadBytes(capture / "stderr");
  return result;
}

#else

namespace {

// Everything `pipe` delivers until its writer is gone.
std::string Drain(int pipe) {
  std::string bytes;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipe, buffer, sizeof buffer)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    EXPECT_GT(got, 0) << "read from the program's output failed";
    if (got < 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe);
  return bytes;
}

}  // namespace

ProgramResult RunProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& work, const std::filesystem::path&,
                         const RunOptions& options) {
  ProgramResult result;
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Pipes rather than files: a file-size limit would cut the console short.
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on; any failure shows as status 127.
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
        chdir(work.c_str()) != 0)
      _exit(127);
    // The program sees its console on 1 and 2 alone.
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    // Nor anything the test runner left open: a descriptor limit counts them.
    close_range(3, ~0u, 0);
    if (options.group && (setgroups(0, nullptr) != 0 || setgid(*options.group) != 0)) _exit(127);
    if (options.user && setuid(*options.user) != 0) _exit(127);
    if (options.file_size_limit) {
      // SIGXFSZ at its default, as a shell leaves it: ending the run with it
      // would say nothing, so the program must turn it into a failed write.
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (signal(SIGXFSZ, SIG_DFL) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (options.open_file_limit) {
      const rlimit limit{*options.open_file_limit, *options.open_file_limit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  EXPECT_GT(child, 0) << "fork failed";
  if (child <= 0) {
    close(out[0]);
    close(err[0]);
    return result;
  }
  // The tool writes a few KB at most, far less than a pipe holds, so reading
  // one stream to its end cannot leave the other one blocked.
  result.out = Drain(out[0]);
  result.err = Drain(err[0]);
  int wait_status = 0;
  EXPECT_EQ(waitpid(child, &wait_status, 0), child);
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  return result;
}

#endif

}  // namespace qordext::testing
