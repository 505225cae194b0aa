// The whole tool, run as its own process in a fresh folder: what it prints,
// its exit status and exactly the files it leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "image_builder.h"
#include "program_run.h"
#include "temp_folder.h"

namespace qordext {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::FullSlot;
using testing::ImageBytes;

// What the console shows, written with "\n" line breaks. The console is in
// text mode, so on Windows each of them arrives as CR LF.
std::string Console(const std::string& text) {
#if defined(_WIN32)
  std::string crlf;
  for (const char c : text) crlf += c == '\n' ? "\r\n" : std::string(1, c);
  return crlf;
#else
  return text;
#endif
}

const std::string Help =
    "\n \n\n   Converts binary configuration files created by Trelvane"
    "\n   to text files.  These can be imported in Trelvane using"
    "\n   the /BIG option."
    "\n\n    USAGE:   QORDEXT [binary config file] [text file]\n";
const std::string InputFailure = "\n Input file does not exist!\n";
const std::string OutputFailure = "\n Output file does not exist!\n";
const std::string WriteFailure = "\n Output file could not be written!\n";

std::string Completed(int lines) {
  return "\n\n Conversion completed: " + std::to_string(lines) + " lines written\n";
}

// A folder's contents by relative path: a file's bytes, or nothing for a folder.
using Tree = std::map<std::string, std::optional<std::string>>;

Tree Snapshot(const fs::path& root) {
  Tree tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::u8string name = entry.path().lexically_relative(root).generic_u8string();
    const std::string key(name.begin(), name.end());
    if (entry.is_directory())
      tree[key] = std::nullopt;
    else
      tree[key] = testing::ReadBytes(entry.path());
  }
  return tree;
}

void Lay(const fs::path& root, const Tree& tree) {
  for (const auto& [name, bytes] : tree) {
    const fs::path path = root / testing::PathFromUtf8(name);
    if (bytes)
      testing::WriteBytes(path, *bytes);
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

  testing::ProgramResult Run(const std::vector<std::string>& arguments) const {
    return testing::RunProgram(QORDEXT_PROGRAM, arguments, work_, folder_.path());
  }
  const fs::path& path() const { return work_; }
  Tree Contents() const { return Snapshot(work_); }

 private:
  testing::TempFolder folder_;
  fs::path work_ = folder_.path() / "work";
};

// A typical file: texts in slots 0, 1 and 4, blanks around them, one text that
// looks like a format and one that fills its slot to the last byte.
const std::string Conf = ImageBytes({{0, "/PATH=C:\\TRELVANE\\DATA"},
                                     {1, "  indented\tvalue"},
                                     {2, " \t \r\n"},
                                     {4, "%s%n%d"},
                                     {7, "\0hidden after NUL"s},
                                     {19, FullSlot('w')}});
const std::string ConfText =
    "/PATH=C:\\TRELVANE\\DATA\n  indented\tvalue\n%s%n%d\n" + FullSlot('w');
const std::string ConfEcho =
    "\n/PATH=C:\\TRELVANE\\DATA\n  indented\tvalue\n%s%n%d\n" + FullSlot('w');

struct RunCase {
  const char* name;
  Tree before;
  std::vector<std::string> arguments;
  int status;
  std::string console;  // with "\n" line breaks
  Tree after;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class Run : public ::testing::TestWithParam<RunCase> {};

TEST_P(Run, PrintsExitsAndLeavesFilesAsExpected) {
  const RunCase& c = GetParam();
  const Workspace workspace(c.before);
  const testing::ProgramResult result = workspace.Run(c.arguments);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, Console(c.console));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(workspace.Contents(), c.after);
}

const std::string Keep = "an existing file that must keep its bytes";
const std::string Empty;

const RunCase Cases[] = {
    {"NoArgument", {}, {}, 0, Help, {}},
    {"QuestionMark", {{"conf.bin", Conf}}, {"?"}, 0, Help, {{"conf.bin", Conf}}},
    {"SlashQuestionMark", {}, {"/?"}, 0, Help, {}},
    {"DashQuestionMark", {}, {"-?"}, 0, Help, {}},
    {"QuestionMarkInAPathLeavesArgumentTwoAlone",
     {{"conf.bin", Conf}, {"out.txt", Keep}},
     {"conf?.bin", "out.txt"},
     0,
     Help,
     {{"conf.bin", Conf}, {"out.txt", Keep}}},
    {"QuestionMarkWithAReadableInput",
     {{"conf.bin", Conf}, {"out.txt", Keep}},
     {"?", "out.txt"},
     0,
     Help,
     {{"conf.bin", Conf}, {"out.txt", Keep}}},
    {"MissingInputLeavesOutputAlone",
     {{"out.txt", Keep}},
     {"missing.bin", "out.txt"},
     1,
     InputFailure,
     {{"out.txt", Keep}}},
    {"MissingInputCreatesNoOutput", {}, {"missing.bin", "out.txt"}, 1, InputFailure, {}},
    {"EmptyInputArgument", {}, {"", "out.txt"}, 1, InputFailure, {}},
    {"InputIsAFolder",
     {{"folder", std::nullopt}, {"folder/inside.txt", Keep}, {"out.txt", Keep}},
     {"folder", "out.txt"},
     1,
     InputFailure,
     {{"folder", std::nullopt}, {"folder/inside.txt", Keep}, {"out.txt", Keep}}},
    {"OnlyArgumentOne", {{"conf.bin", Conf}}, {"conf.bin"}, 1, OutputFailure, {{"conf.bin", Conf}}},
    {"OutputInAMissingFolder",
     {{"conf.bin", Conf}},
     {"conf.bin", "absent/out.txt"},
     1,
     OutputFailure,
     {{"conf.bin", Conf}}},
    {"OutputIsAFolder",
     {{"conf.bin", Conf}, {"folder", std::nullopt}, {"folder/inside.txt", Keep}},
     {"conf.bin", "folder"},
     1,
     OutputFailure,
     {{"conf.bin", Conf}, {"folder", std::nullopt}, {"folder/inside.txt", Keep}}},
    {"Converts",
     {{"conf.bin", Conf}},
     {"conf.bin", "out.txt"},
     0,
     ConfEcho + Completed(4),
     {{"conf.bin", Conf}, {"out.txt", ConfText}}},
    {"ReplacesALongerOutput",
     {{"conf.bin", Conf}, {"out.txt", std::string(5000, 'o')}},
     {"conf.bin", "out.txt"},
     0,
     ConfEcho + Completed(4),
     {{"conf.bin", Conf}, {"out.txt", ConfText}}},
    {"SameFileForBoth",
     {{"conf.bin", Conf}},
     {"conf.bin", "conf.bin"},
     0,
     ConfEcho + Completed(4),
     {{"conf.bin", ConfText}}},
    {"ArgumentsAfterTheSecondAreIgnored",
     {{"conf.bin", Conf}},
     {"conf.bin", "out.txt", "third.txt", "?"},
     0,
     ConfEcho + Completed(4),
     {{"conf.bin", Conf}, {"out.txt", ConfText}}},
    {"AllBlankInput",
     {{"blank.bin", ImageBytes({{0, "   "}, {9, "\t\r\n"}})}},
     {"blank.bin", "out.txt"},
     0,
     Completed(0),
     {{"blank.bin", ImageBytes({{0, "   "}, {9, "\t\r\n"}})}, {"out.txt", Empty}}},
    {"EmptyInput",
     {{"empty.bin", Empty}},
     {"empty.bin", "out.txt"},
     0,
     Completed(0),
     {{"empty.bin", Empty}, {"out.txt", Empty}}},
    // 95 bytes: slot 0 and the first 15 bytes of slot 1, with no NUL before
    // the end of the file.
    {"ShortInput",
     {{"short.bin", "first\0pad"s + std::string(71, '\0') + "cut off at eof!"}},
     {"short.bin", "out.txt"},
     0,
     "\nfirst\ncut off at eof!" + Completed(2),
     {{"short.bin", "first\0pad"s + std::string(71, '\0') + "cut off at eof!"},
      {"out.txt", "first\ncut off at eof!"}}},
    // Read in text mode, 0x1A would end the file and CR LF would shrink to LF.
    {"EndOfFileAndCarriageReturnBytesAreText",
     {{"ctrl.bin", ImageBytes({{0,
                                "before\x1A"
                                "after\r\n"},
                               {1, "\x1A"},
                               {2, "\r\r\nx"}})}},
     {"ctrl.bin", "out.txt"},
     0,
     "\nbefore\x1A"
     "after\r\n\n\x1A\n\r\r\nx" +
         Completed(3),
     {{"ctrl.bin", ImageBytes({{0,
                                "before\x1A"
                                "after\r\n"},
                               {1, "\x1A"},
                               {2, "\r\r\nx"}})},
      {"out.txt",
       "before\x1A"
       "after\r\n\n\x1A\n\r\r\nx"}}},
    // Names no single-byte code page holds.
    {"FileNamesBeyondAnyCodePage",
     {{"\u00e9\u65e5\u672c.bin", Conf}},
     {"\u00e9\u65e5\u672c.bin", "\u00fc\u6587\u5b57.txt"},
     0,
     ConfEcho + Completed(4),
     {{"\u00e9\u65e5\u672c.bin", Conf}, {"\u00fc\u6587\u5b57.txt", ConfText}}},
    {"BytesPastTheImageChangeNothing",
     {{"long.bin", Conf + "never read, never written"}},
     {"long.bin", "out.txt"},
     0,
     ConfEcho + Completed(4),
     {{"long.bin", Conf + "never read, never written"}, {"out.txt", ConfText}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Run, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                           return info.param.name;
                         });

// The shipped sample converts to the text shipped beside it.
TEST(Sample, ConvertsToTheShippedText) {
  const fs::path examples = QORDEXT_EXAMPLES;
  const std::string sample = testing::ReadBytes(examples / "sample.bin");
  const std::string expected = testing::ReadBytes(examples / "sample.txt");
  const Workspace workspace({{"sample.bin", sample}});
  const testing::ProgramResult result = workspace.Run({"sample.bin", "sample.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(workspace.Contents(), (Tree{{"sample.bin", sample}, {"sample.txt", expected}}));
}

// A 1 GiB input, sparse so that it costs no disk: only its first 1600 bytes
// count, and it is left as it was.
TEST(HugeInput, OnlyTheImageIsRead) {
  const Workspace workspace({{"huge.bin", Conf}});
  constexpr std::uintmax_t GiB = std::uintmax_t{1} << 30;
  fs::resize_file(workspace.path() / "huge.bin", GiB);
  const testing::ProgramResult result = workspace.Run({"huge.bin", "out.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(testing::ReadBytes(workspace.path() / "out.txt"), ConfText);
  EXPECT_EQ(fs::file_size(workspace.path() / "huge.bin"), GiB);
}

// A question mark in argument 2 asks for no help: it is a file name. Windows
// allows none with a "?" in it.
TEST(QuestionMarkInArgumentTwo, IsAFileName) {
  const Workspace workspace({{"conf.bin", Conf}});
  const testing::ProgramResult result = workspace.Run({"conf.bin", "out?.txt"});
  EXPECT_EQ(result.err, "");
#if defined(_WIN32)
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, Console(OutputFailure));
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}}));
#else
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out?.txt", ConfText}}));
#endif
}

#if !defined(_WIN32)
// A full disk: every write fails. The tool must say so instead of reporting a
// completed conversion.
TEST(FullDisk, ReportsTheFailedWrite) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const Workspace workspace({{"conf.bin", Conf}});
  const testing::ProgramResult result = workspace.Run({"conf.bin", "/dev/full"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, ConfEcho + WriteFailure);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}}));
}
#endif

}  // namespace
}  // namespace qordext
