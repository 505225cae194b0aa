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
