// qordext: converts the host application's binary configuration file into the
// text file it imports again with its /BIG option.
//
// The run is one pass in a fixed order: help, read the input, close it, create
// the output, export, close it, report. The two files are never open together,
// so both arguments may name the same file.
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "config_image.h"
#include "text_export.h"

namespace qordext {
namespace {

enum class Access { Read, Write };

// Both files are binary: the input is read byte for byte and the tool alone
// decides every byte of the output, line feeds included.
#if defined(_WIN32)
// Windows hands narrow arguments over in the ANSI code page, which cannot hold
// every file name; wide ones can.
std::FILE* OpenFile(const wchar_t* path, Access access) {
  return _wfopen(path, access == Access::Read ? L"rb" : L"wb");
}

bool AsksForHelp(const wchar_t* argument) { return std::wcschr(argument, L'?') != nullptr; }
#else
std::FILE* OpenFile(const char* path, Access access) {
  return std::fopen(path, access == Access::Read ? "rb" : "wb");
}

bool AsksForHelp(const char* argument) { return std::strchr(argument, '?') != nullptr; }
#endif

void ShowUsage() {
  std::fputs("\n ", stdout);
  std::fputs("\n\n   Converts binary configuration files created by Trelvane", stdout);
  std::fputs("\n   to text files.  These can be imported in Trelvane using", stdout);
  std::fputs("\n   the /BIG option.", stdout);
  std::fputs("\n\n    USAGE:   QORDEXT [binary config file] [text file]\n", stdout);
}

// The same message stands for every way the input fails, as it does for the
// output: the user has one thing to check, the path.
constexpr const char* InputFailure = "\n Input file does not exist!\n";
constexpr const char* OutputFailure = "\n Output file does not exist!\n";
constexpr const char* WriteFailure = "\n Output file could not be written!\n";

int Fail(const char* message) {
  std::fputs(message, stdout);
  return 1;
}

template <typename Char>
int Run(int argc, Char* argv[]) {
  if (argc < 2 || AsksForHelp(argv[1])) {
    ShowUsage();
    return 0;
  }

  ConfigImage image;
  std::FILE* input = OpenFile(argv[1], Access::Read);
  if (input == nullptr) return Fail(InputFailure);
  const bool read = ReadConfigImage(input, image);
  std::fclose(input);  // read only: a failed close loses nothing
  if (!read) return Fail(InputFailure);

  std::FILE* output = argc < 3 ? nullptr : OpenFile(argv[2], Access::Write);
  if (output == nullptr) return Fail(OutputFailure);
  const int written = ExportSlots(image, output);
  // A full disk shows only here, when the buffered lines reach the file.
  const bool failed = std::ferror(output) != 0;
  if (std::fclose(output) != 0 || failed) return Fail(WriteFailure);

  std::printf("\n\n Conversion completed: %d lines written\n", written);
  return 0;
}

}  // namespace
}  // namespace qordext

#if defined(_WIN32)
int wmain(int argc, wchar_t* argv[]) { return qordext::Run(argc, argv); }
#else
int main(int argc, char* argv[]) { return qordext::Run(argc, argv); }
#endif
