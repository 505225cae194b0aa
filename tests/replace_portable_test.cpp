// SPDX-License-Identifier: MIT
// Replacing the text file, on every system the program runs on (Linux,
// Windows, DOS): a new text takes the old file's place whole, or is written
// into it where the file cannot be replaced, or the old file stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "replace_fixture.h"
#include "run_fixture.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qordext {
namespace {

namespace fs = std::filesystem;
using namespace testing::run;
using namespace testing::replace;

// A file with a second name: the new text must show under both, so it is
// written in place.
TEST(HardLinkedTarget, IsWrittenInPlaceAndBothNamesShowTheText) {
  if (OnDos) GTEST_SKIP() << "DOS has no hard links";
  const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
  fs::create_hard_link(workspace.path() / "out.txt", workspace.path() / "other.txt");
  const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
  EXPECT_EQ(workspace.Contents(),
            (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}, {"other.txt", ConfText}}));
  EXPECT_TRUE(fs::equivalent(workspace.path() / "out.txt", workspace.path() / "other.txt"));
}

#if defined(_WIN32)
// A hidden or system text file is still one after it is replaced, with the
// archive bit that any write sets.
TEST(AttributedTarget, KeepsHiddenAndSystem) {
  for (const DWORD attribute : {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM}) {
    SCOPED_TRACE(attribute == FILE_ATTRIBUTE_HIDDEN ? "hidden" : "system");
    const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
    const std::wstring out = (workspace.path() / "out.txt").wstring();
    ASSERT_TRUE(SetFileAttributesW(out.c_str(), attribute | FILE_ATTRIBUTE_ARCHIVE));
    const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
    const DWORD after = GetFileAttributesW(out.c_str());
    EXPECT_EQ(after & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE),
              attribute | FILE_ATTRIBUTE_ARCHIVE);
    SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
  }
}
#endif

#if defined(_WIN32)
// A verbatim path ending in a dot names a file of its own, which the path
// given back for the open file may leave out: the file without the dot is
// never written, and the one with it is not left behind.
TEST(VerbatimPathEndingInADot, NeverReplacesTheFileWithoutIt) {
  const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
  const std::u8string folder = workspace.path().u8string();
  const std::string target = "\\\\?\\" + std::string(folder.begin(), folder.end()) + "\\out.txt.";
  const testing::ProgramResult result = workspace.Run({"conf.bin", target});
  const Tree after = workspace.Contents();
  // Only its verbatim path reaches a file whose name ends in a dot.
  DeleteFileW(testing::PathFromUtf8(target).c_str());
  EXPECT_EQ(after.at("out.txt"), Old);
  if (result.status == 0) {
    // Where the system keeps the name with its dot, that file gets the text.
    EXPECT_EQ(after, (Tree{{"conf.bin", Conf}, {"out.txt", Old}, {"out.txt.", ConfText}}));
  } else {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, Console(WriteFailure));
    EXPECT_EQ(after, (Tree{{"conf.bin", Conf}, {"out.txt", Old}}));
  }
}
#endif

#if defined(QORDEXT_TARGET_DOS)
// A temporary file that an earlier run left, cut off between deleting the old
// text and renaming the new one, may hold the only copy of a text: it is
// never overwritten, and the run takes the next name.
// A folder of the first name, too, is skipped, and the next name taken.
TEST(LeftoverTemporaryFile, IsKept) {
  const std::string saved = "a text an earlier run left";
  for (const std::optional<std::string>& leftover :
       {std::optional<std::string>(saved), std::optional<std::string>()}) {
    SCOPED_TRACE(leftover ? "a file QORDEXT.T00" : "a folder QORDEXT.T00");
    const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}, {"qordext.t00", leftover}});
    const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
    EXPECT_EQ(workspace.Contents(),
              (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}, {"qordext.t00", leftover}}));
  }
}
#endif

#if !defined(_WIN32)

// A file the user may write, in a folder the user may not: no temporary file
// can stand beside it, so it is written in place.
TEST(TargetInALockedFolder, IsWrittenInPlace) {
  if (OnFreeDos()) GTEST_SKIP() << "a folder's permissions have no counterpart on a FAT disk";
  const Workspace workspace(
      {{"conf.bin", Conf}, {"locked", std::nullopt}, {"locked/out.txt", Old}});
  const UserRun run = AsAUser(workspace);
  if (!run.cannot.empty()) GTEST_SKIP() << run.cannot;
  fs::permissions(workspace.path(), fs::perms(0755));
  fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
  fs::permissions(workspace.path() / "locked/out.txt", fs::perms(0666));
  fs::permissions(workspace.path() / "locked", fs::perms(0555));
  const testing::ProgramResult result =
      workspace.Run({"conf.bin", "locked/out.txt"}, run.options, run.program);
  fs::permissions(workspace.path() / "locked", fs::perms(0755));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(workspace.Contents(),
            (Tree{{"conf.bin", Conf}, {"locked", std::nullopt}, {"locked/out.txt", ConfText}}));
}

// A read-only text file cannot be created for writing: the output failure,
// before anything is echoed, and the file keeps its bytes.
TEST(ReadOnlyTarget, IsTheOutputFailure) {
  const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
  const UserRun run = AsAUser(workspace);
  if (!run.cannot.empty()) GTEST_SKIP() << run.cannot;
  fs::permissions(workspace.path(), fs::perms(0777));
  fs::permissions(workspace.path() / "conf.bin", fs::perms(0644));
  fs::permissions(workspace.path() / "out.txt", fs::perms(0444));
  const testing::ProgramResult result =
      workspace.Run({"conf.bin", "out.txt"}, run.options, run.program);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, Console(OutputFailure));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", Old}}));
}

#endif

}  // namespace
}  // namespace qordext
