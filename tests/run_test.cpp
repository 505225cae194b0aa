// SPDX-License-Identifier: MIT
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
#include "run_fixture.h"

namespace qordext {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace testing::run;
using testing::FullSlot;
using testing::ImageBytes;

struct RunCase {
  const char* name;
  Tree before;
  std::vector<std::string> arguments;
  int status;
  std::string console;  // with "\n" line breaks
  Tree after;
  const char* not_on_dos = nullptr;  // why DOS cannot say this, if it cannot
  bool only_on_dos = false;          // what DOS alone does: not a case elsewhere
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class Run : public ::testing::TestWithParam<RunCase> {};

TEST_P(Run, PrintsExitsAndLeavesFilesAsExpected) {
  const RunCase& c = GetParam();
  if (OnDos && c.not_on_dos != nullptr) GTEST_SKIP() << c.not_on_dos;
  const Workspace workspace(c.before);
  const testing::ProgramResult result = workspace.Run(c.arguments);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, Console(c.console));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(workspace.Contents(), c.after);
}

const std::string Keep = "an existing file that must keep its bytes";

// The bytes `first` to `last`, in order.
std::string HighBytes(int first, int last) {
  std::string bytes;
  for (int value = first; value <= last; ++value) bytes += static_cast<char>(value);
  return bytes;
}
const std::string Empty;

// The device that swallows what is written: a file with nothing to replace.
#if defined(_WIN32) || defined(QORDEXT_TARGET_DOS)
const std::string NullDevice = "NUL";
#else
const std::string NullDevice = "/dev/null";
#endif

const std::string TooManyFiles = "\n More than two files given!\n";

// The configuration named again, spelled another way.
#if defined(QORDEXT_TARGET_DOS)
const std::string ConfSpelledAgain = "CONF.BIN";
#else
const std::string ConfSpelledAgain = "./conf.bin";
#endif

// A second configuration, as `qordext *.bin` hands two of them over.
const std::string Other = ImageBytes({{0, "/OTHER=1"}});
// Texts as an editor may leave them: nothing in them is a NUL but for the
// byte placed past the longest text that a run writes, 1,620 bytes.
const std::string NulAtTheEdge = std::string(1619, 't') + '\0';
const std::string NulPastTheEdge = std::string(1620, 't') + '\0';
// "ok\n" in UTF-16, little-endian, with its byte order mark.
const std::string Utf16Text = "\xFF\xFEo\0k\0\n\0"s;

// Three configurations, as a shell's `*.bin` hands them over.
const Tree ThreeConfigurations = {
    {"a.bin", Conf}, {"b.bin", ImageBytes({{0, "/B=1"}})}, {"c.bin", ImageBytes({{0, "/C=1"}})}};

const RunCase Cases[] = {
    {"NoArgument", {}, {}, 0, Help, {}},
    {"LongHelpOption",
     {{"conf.bin", Conf}, {"out.txt", Keep}},
     {"--help", "conf.bin", "out.txt"},
     0,
     Help,
     {{"conf.bin", Conf}, {"out.txt", Keep}}},
    {"ShortHelpOption",
     {{"conf.bin", Conf}},
     {"-h", "conf.bin", "out.txt"},
     0,
     Help,
     {{"conf.bin", Conf}}},
    {"Version",
     {{"conf.bin", Conf}},
     {"--version"},
     0,
     "qordext " QORDEXT_VERSION "\n",
     {{"conf.bin", Conf}}},
    // Only the exact option asks for help: anything else is a path.
    {"AFileNamedLikeAnOptionIsReachedByItsPath",
     {{"--help", Conf}},
     {"./--help", "out.txt"},
     0,
     ConfEcho + Completed(4),
     {{"--help", Conf}, {"out.txt", ConfText}},
     "DOS takes no ./ path"},
    {"AnOptionIsNoPrefix",
     {{"conf.bin", Conf}},
     {"--helpful", "out.txt"},
     1,
     InputFailure,
     {{"conf.bin", Conf}}},
    {"MoreThanTwoFilesTouchNone",
     ThreeConfigurations,
     {"a.bin", "b.bin", "c.bin"},
     1,
     TooManyFiles,
     ThreeConfigurations,
     "DOS expands no wildcard: it ignores the arguments after the second"},
    {"HelpComesBeforeTheCountOfFiles",
     ThreeConfigurations,
     {"?", "a.bin", "b.bin", "c.bin"},
     0,
     Help,
     ThreeConfigurations},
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
    {"EmptyInputArgument",
     {},
     {"", "out.txt"},
     1,
     InputFailure,
     {},
     "a DOS command line has no empty argument"},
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
    {"WritesTheNullDevice",
     {{"conf.bin", Conf}},
     {"conf.bin", NullDevice},
     0,
     ConfEcho + Completed(4),
     {{"conf.bin", Conf}}},
    {"SameFileForBoth",
     {{"conf.bin", Conf}},
     {"conf.bin", "conf.bin"},
     0,
     ConfEcho + Completed(4),
     {{"conf.bin", ConfText}}},
    {"SameFileSpelledAnotherWay",
     {{"conf.bin", Conf}},
     {"conf.bin", ConfSpelledAgain},
     0,
     ConfEcho + Completed(4),
     {{"conf.bin", ConfText}}},
    {"ASecondConfigurationIsRefused",
     {{"a.bin", Conf}, {"b.bin", Other}},
     {"a.bin", "b.bin"},
     1,
     NotText,
     {{"a.bin", Conf}, {"b.bin", Other}}},
    {"AFileWithANulWithinTheLongestTextIsRefused",
     {{"conf.bin", Conf}, {"out.txt", NulAtTheEdge}},
     {"conf.bin", "out.txt"},
     1,
     NotText,
     {{"conf.bin", Conf}, {"out.txt", NulAtTheEdge}}},
    {"ATextSavedAsUtf16IsRefused",
     {{"conf.bin", Conf}, {"out.txt", Utf16Text}},
     {"conf.bin", "out.txt"},
     1,
     NotText,
     {{"conf.bin", Conf}, {"out.txt", Utf16Text}}},
    {"ANulPastTheLongestTextIsText",
     {{"conf.bin", Conf}, {"out.txt", NulPastTheEdge}},
     {"conf.bin", "out.txt"},
     0,
     ConfEcho + Completed(4),
     {{"conf.bin", Conf}, {"out.txt", ConfText}}},
    {"AnEmptyOutputIsWritten",
     {{"conf.bin", Conf}, {"out.txt", Empty}},
     {"conf.bin", "out.txt"},
     0,
     ConfEcho + Completed(4),
     {{"conf.bin", Conf}, {"out.txt", ConfText}}},
    {"ArgumentsAfterTheSecondAreIgnored",
     {{"conf.bin", Conf}},
     {"conf.bin", "out.txt", "third.txt", "?"},
     0,
     ConfEcho + Completed(4),
     {{"conf.bin", Conf}, {"out.txt", ConfText}},
     // A shell on Linux and Windows expands wildcards: a third file is
     // refused there.
     nullptr,
     true},
    {"AThirdFileIsRefusedBeforeAnyIsTouched",
     {{"conf.bin", Conf}, {"out.txt", Keep}},
     {"conf.bin", "out.txt", "third.txt", "?"},
     1,
     TooManyFiles,
     {{"conf.bin", Conf}, {"out.txt", Keep}},
     "DOS expands no wildcard: it ignores the arguments after the second"},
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
     {{"\u00e9\u65e5\u672c.bin", Conf}, {"\u00fc\u6587\u5b57.txt", ConfText}},
     "DOS names are 8.3 names in one code page"},
    // Every byte from 0x80 to 0xFF, in two slots behind blanks: text, as
    // they are, on every target, whether char is signed there or not.
    {"HighBytesAreText",
     {{"high.bin",
       ImageBytes({{0, " " + HighBytes(0x80, 0xBF)}, {1, "\t" + HighBytes(0xC0, 0xFF)}})}},
     {"high.bin", "out.txt"},
     0,
     "\n " + HighBytes(0x80, 0xBF) + "\n\t" + HighBytes(0xC0, 0xFF) + Completed(2),
     {{"high.bin",
       ImageBytes({{0, " " + HighBytes(0x80, 0xBF)}, {1, "\t" + HighBytes(0xC0, 0xFF)}})},
      {"out.txt", " " + HighBytes(0x80, 0xBF) + "\n\t" + HighBytes(0xC0, 0xFF)}}},
    {"BytesPastTheImageChangeNothing",
     {{"long.bin", Conf + "never read, never written"}},
     {"long.bin", "out.txt"},
     0,
     ConfEcho + Completed(4),
     {{"long.bin", Conf + "never read, never written"}, {"out.txt", ConfText}}},
};

// The cases of this system: one that DOS alone has is not listed elsewhere.
std::vector<RunCase> CasesHere() {
  std::vector<RunCase> here;
  for (const RunCase& c : Cases)
    if (OnDos || !c.only_on_dos) here.push_back(c);
  return here;
}

INSTANTIATE_TEST_SUITE_P(Cases, Run, ::testing::ValuesIn(CasesHere()),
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

// A 5 GiB input onto the 5 GiB text file of an earlier run, both sparse so
// that they cost no disk: sizes past what 32 bits hold, on every target. Only
// the input's first 1600 bytes count, and it is left as it was; the text file
// is replaced. FAT holds no file of 4 GiB: on DOS the input is 1 GiB, onto a
// new file. The earlier text holds no NUL where a run looks for one (its
// hole is all NULs, from byte 2,000 on).
TEST(HugeInput, OnlyTheImageIsRead) {
  if (OnFreeDos()) GTEST_SKIP() << "FreeDOS's drive C: is a disk image, too small for 1 GiB";
  constexpr std::uintmax_t GiB = std::uintmax_t{1} << 30;
  const std::uintmax_t size = (OnDos ? 1 : 5) * GiB;
  Tree files{{"huge.bin", Conf}};
  if (!OnDos) files["out.txt"] = std::string(2000, 'e');
  const Workspace workspace(files);
  fs::resize_file(workspace.path() / "huge.bin", size);
  if (!OnDos) fs::resize_file(workspace.path() / "out.txt", size);
  const testing::ProgramResult result = workspace.Run({"huge.bin", "out.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(testing::ReadBytes(workspace.File("out.txt")), ConfText);
  EXPECT_EQ(fs::file_size(workspace.path() / "huge.bin"), size);
}

// Paths longer than the 260 characters that Windows allowed before long path
// support, for the configuration and for the text, which replaces an old one.
TEST(LongPaths, ConvertFromAndTo) {
  if (OnDos) GTEST_SKIP() << "DOS paths are at most 127 characters";
  const std::string folder =
      std::string(90, 'f') + "/" + std::string(90, 'g') + "/" + std::string(90, 'h');
  const std::string input = folder + "/conf.bin";
  const std::string output = folder + "/out.txt";
  ASSERT_GT(output.size(), 260u);
  const Workspace workspace({{std::string(90, 'f'), std::nullopt},
                             {std::string(90, 'f') + "/" + std::string(90, 'g'), std::nullopt},
                             {folder, std::nullopt},
                             {input, Conf},
                             {output, "the text of an earlier run"}});
  const testing::ProgramResult result = workspace.Run({input, output});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(testing::ReadBytes(workspace.path() / testing::PathFromUtf8(output)), ConfText);
  EXPECT_EQ(testing::ReadBytes(workspace.path() / testing::PathFromUtf8(input)), Conf);
  // Nothing else is left there. Under Wine, the test program's own listing
  // of a folder this deep shows the current folder instead: not looked at.
#if !defined(_WIN32)
  EXPECT_EQ(Snapshot(workspace.path() / folder), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
#endif
}

// The configuration named by a second link of its file is the input itself:
// it is converted, and both names show the text.
TEST(SameFile, ByASecondLinkConverts) {
  if (OnDos) GTEST_SKIP() << "FAT keeps one name a file";
  const Workspace workspace({{"conf.bin", Conf}});
  fs::create_hard_link(workspace.path() / "conf.bin", workspace.path() / "link.bin");
  const testing::ProgramResult result = workspace.Run({"conf.bin", "link.bin"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", ConfText}, {"link.bin", ConfText}}));
}

// A question mark in argument 2 asks for no help: it is a file name. Windows
// allows none with a "?" in it, and to DOS it is a wildcard.
TEST(QuestionMarkInArgumentTwo, IsAFileName) {
  const Workspace workspace({{"conf.bin", Conf}});
  const testing::ProgramResult result = workspace.Run({"conf.bin", "out?.txt"});
  EXPECT_EQ(result.err, "");
#if defined(_WIN32) || defined(QORDEXT_TARGET_DOS)
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, Console(OutputFailure));
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}}));
#else
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out?.txt", ConfText}}));
#endif
}

}  // namespace
}  // namespace qordext
