// SPDX-License-Identifier: MIT
// What the end-to-end suites share: a fresh folder to run the program in, the
// tree of files it leaves there, the console texts it prints, and a typical
// configuration file with its text.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "image_builder.h"
#include "program_run.h"
#include "temp_folder.h"

namespace qordext::testing::run {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The program under test is QORDEXT.COM, run in DOSBox, or in FreeDOS.
#if defined(QORDEXT_TARGET_DOS)
inline constexpr bool OnDos = true;
#else
inline constexpr bool OnDos = false;
#endif

// The program under test: the one built in, or the launcher that the
// environment's QORDEXT_TEST_LAUNCHER names (QORDEXT.COM on another DOS).
inline fs::path Program() {
  const char* launcher = std::getenv("QORDEXT_TEST_LAUNCHER");
  return launcher != nullptr ? fs::path(launcher) : fs::path(QORDEXT_PROGRAM);
}

// The launcher runs QORDEXT.COM on FreeDOS, a real DOS kernel, whose drive
// C: is a disk image made from the work folder, not the folder itself.
inline bool OnFreeDos() { return OnDos && Program().filename() == "qordext-freedos"; }

// What the console shows, written with "\n" line breaks. The console is in
// text mode, so on Windows and DOS each of them arrives as CR LF.
inline std::string Console(const std::string& text) {
#if defined(_WIN32) || defined(QORDEXT_TARGET_DOS)
  std::string crlf;
  for (const char c : text) crlf += c == '\n' ? "\r\n" : std::string(1, c);
  return crlf;
#else
  return text;
#endif
}

inline const std::string Help =
    "\n \n\n   Converts binary configuration files created by Trelvane"
    "\n   to text files.  These can be imported in Trelvane using"
    "\n   the /BIG option."
    "\n\n    USAGE:   QORDEXT [binary config file] [text file]\n";
inline const std::string InputFailure = "\n Input file does not exist!\n";
inline const std::string OutputFailure = "\n Output file does not exist!\n";
inline const std::string WriteFailure = "\n Output file could not be written!\n";
inline const std::string NotText = "\n Output file is not a text file!\n";

inline std::string Completed(int lines) {
  return "\n\n Conversion completed: " + std::to_string(lines) + " lines written\n";
}

// A folder's contents by relative path: a file's bytes, or nothing for a folder.
// DOS names are in capitals on the host when DOS made them, and case counts
// for nothing there: on DOS, names are compared in small letters.
using Tree = std::map<std::string, std::optional<std::string>>;

inline std::string Lower(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

inline Tree Snapshot(const fs::path& root) {
  Tree tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::u8string name = entry.path().lexically_relative(root).generic_u8string();
    std::string key(name.begin(), name.end());
    if (OnDos) key = Lower(key);
    if (entry.is_directory())
      tree[key] = std::nullopt;
    else
      tree[key] = ReadBytes(entry.path());
  }
  return tree;
}

inline void Lay(const fs::path& root, const Tree& tree) {
  for (const auto& [name, bytes] : tree) {
    const fs::path path = root / PathFromUtf8(name);
    if (bytes)
      WriteBytes(path, *bytes);
    else
      fs::create_directories(path);
  }
}

// A fresh folder laid out with `files`, in which the program is run. The
// console streams are captured beside it, so the folder holds only what the
// program leaves there.
class Workspace {
 public:
  explicit Workspace(const Tree& files) {
    fs::create_directory(work_);
    Lay(work_, files);
  }

  ProgramResult Run(const std::vector<std::string>& arguments, const RunOptions& options = {},
                    const fs::path& program = Program()) const {
    return RunProgram(program, arguments, work_, folder_.path(), options);
  }
  // The program run by another one, `wrapper` (its path, then its own
  // arguments), as strace runs it.
  ProgramResult RunUnder(const std::vector<std::string>& wrapper,
                         const std::vector<std::string>& arguments,
                         const fs::path& program = Program()) const {
    std::vector<std::string> words(wrapper.begin() + 1, wrapper.end());
    words.push_back(program.string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    return RunProgram(wrapper.front(), words, work_, folder_.path());
  }
  const fs::path& path() const { return work_; }
  // The file `name` in the folder. On DOS, whatever the case of the name
  // that DOS gave it.
  fs::path File(const std::string& name) const {
    if (OnDos)
      for (const fs::directory_entry& entry : fs::directory_iterator(work_))
        if (Lower(entry.path().filename().string()) == name) return entry.path();
    return work_ / name;
  }
  // Beside the work folder: for what the program must not see there.
  const fs::path& outside() const { return folder_.path(); }
  Tree Contents() const { return Snapshot(work_); }

 private:
  TempFolder folder_;
  fs::path work_ = folder_.path() / "work";
};

// A typical file: texts in slots 0, 1 and 4, blanks around them, one text that
// looks like a format and one that fills its slot to the last byte.
inline const std::string Conf = ImageBytes({{0, "/PATH=C:\\TRELVANE\\DATA"},
                                            {1, "  indented\tvalue"},
                                            {2, " \t \r\n"},
                                            {4, "%s%n%d"},
                                            {7, "\0hidden after NUL"s},
                                            {19, FullSlot('w')}});
inline const std::string ConfText =
    "/PATH=C:\\TRELVANE\\DATA\n  indented\tvalue\n%s%n%d\n" + FullSlot('w');
inline const std::string ConfEcho =
    "\n/PATH=C:\\TRELVANE\\DATA\n  indented\tvalue\n%s%n%d\n" + FullSlot('w');

}  // namespace qordext::testing::run
