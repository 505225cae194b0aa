// SPDX-License-Identifier: MIT
// Replacing the text file on DOS: what only the DOS port does, run in DOSBox
// and FreeDOS by the DOS suite. The scripts tests/dos_*.sh hold the ones that
// need a disk image or a break of their own.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "replace_fixture.h"
#include "run_fixture.h"

namespace qordext {
namespace {

using namespace testing::run;
using namespace testing::replace;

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

}  // namespace
}  // namespace qordext
