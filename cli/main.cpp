// SPDX-License-Identifier: MIT
// qordext: converts the host application's binary configuration file into the
// text file it imports again with its /BIG option.
//
// The run is one pass in a fixed order: help, read the input, close it, create
// the output, export, close it, report. The two files are never open together,
// so both arguments may name the same file; the output replaces it whole.
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "config_image.h"
#include "output_file.h"
#include "text_export.h"

namespace qordext {
namespace {

// The input is binary: it is read byte for byte.
#if defined(_WIN32)
// Windows hands narrow arguments over in the ANSI code page, which cannot hold
// every file name; wide ones can.
std::FILE* OpenInput(const wchar_t* path) { return _wfopen(path, L"rb"); }
#else
std::FILE* OpenInput(const char* path) { return std::fopen(path, "rb"); }
#endif

// Whether the argument holds a "?" anywhere, narrow or wide alike.
template <typename Char>
bool HasQuestionMark(const Char* argument) {
  for (; *argument != 0; ++argument)
    if (*argument == '?') return true;
  return false;
}

// A shell on Linux or Windows (bash, Git Bash) expands a wildcard into every
// file it matches: `qordext *.BIN` would convert the first configuration
// into the second. DOS's COMMAND.COM expands nothing, so there the arguments
// after the second are ignored, as they always were.
#if defined(QORDEXT_DOS)
constexpr bool RefusesAThirdFile = false;
#else
constexpr bool RefusesAThirdFile = true;
#endif

// Whether the argument is exactly the option, which is plain ASCII.
template <typename Char>
bool IsOption(const Char* argument, const char* option) {
  for (; *option != '\0'; ++argument, ++option)
    if (*argument != static_cast<Char>(*option)) return false;
  return *argument == 0;
}

// No argument, a "?" anywhere in the first, or the usual long and short
// options for help. A file really named --help is still reached as ./--help.
template <typename Char>
bool AsksForHelp(int argc, Char* argv[]) {
  return argc < 2 || HasQuestionMark(argv[1]) || IsOption(argv[1], "--help") ||
         IsOption(argv[1], "-h");
}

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
constexpr const char* TooManyFiles = "\n More than two files given!\n";
constexpr const char* NotText = "\n Output file is not a text file!\n";

int Fail(const char* message) {
  std::fputs(message, stdout);
  return 1;
}

template <typename Char>
int Run(int argc, Char* argv[]) {
  CatchInterruptions();
  if (AsksForHelp(argc, argv)) {
    ShowUsage();
    return 0;
  }
  if (IsOption(argv[1], "--version")) {
    std::fputs("qordext " QORDEXT_VERSION "\n", stdout);
    return 0;
  }
  // Before any file is opened: no file is touched.
  if (RefusesAThirdFile && argc > 3) return Fail(TooManyFiles);

  ConfigImage image;
  std::FILE* input = OpenInput(argv[1]);
  if (input == nullptr) return Fail(InputFailure);
  NoteInput(input, argv[1]);
  const bool read = ReadConfigImage(input, image);
  std::fclose(input);  // read only: a failed close loses nothing
  if (!read) return Fail(InputFailure);

  if (argc < 3) return Fail(OutputFailure);
  std::FILE* output = nullptr;
  switch (CreateOutput(argv[2], output)) {
    case OutputOpening::Open:
      break;
    case OutputOpening::NotCreated:
      return Fail(OutputFailure);
    case OutputOpening::NotPrepared:
      // Nothing is written: the old file stays as it was.
      return Fail(WriteFailure);
    case OutputOpening::NotText:
      return Fail(NotText);
  }
  const int written = ExportSlots(image, output);
  // A full disk shows only here, when the buffered lines reach the file.
  if (!CloseOutput()) return Fail(WriteFailure);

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
