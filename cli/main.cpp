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

bool AsksForHelp(const wchar_t* argument) { return std::wcschr(argument, L'?') != nullptr; }
#else
std::FILE* OpenInput(const char* path) { return std::fopen(path, "rb"); }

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
// output: the user has one thing to check, the path. Every text printed once
// the output is open begins with a line break, which the DOS port writes
// ahead of time to find the console's file (dos/dos.h): a message must keep
// its leading "\n".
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
  std::FILE* input = OpenInput(argv[1]);
  if (input == nullptr) return Fail(InputFailure);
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
