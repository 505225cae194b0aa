// SPDX-License-Identifier: MIT
// Replacing the text file on Windows: the cases that Windows' own calls lay
// out, run under Wine by the Windows suite. The scripts tests/wine_*.sh hold
// the ones that need the machine beneath Wine (its modes, its disks, a trace
// of its wineserver).
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <aclapi.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "run_fixture.h"

namespace qordext {
namespace {

namespace fs = std::filesystem;
using namespace testing::run;

const std::string Old = "the text file of an earlier run";

// Twenty full slots, and their text of 1,619 bytes: longer than any old text
// here, where Conf's is shorter.
const std::string Full = [] {
  std::vector<testing::Slot> slots;
  for (std::size_t slot = 0; slot < SlotCount; ++slot)
    slots.push_back({slot, testing::FullSlot('x')});
  return testing::ImageBytes(slots);
}();
const std::string FullText = [] {
  std::string text;
  for (std::size_t slot = 0; slot < SlotCount; ++slot)
    text += (slot == 0 ? "" : "\n") + testing::FullSlot('x');
  return text;
}();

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

// The access rights that `path`'s DACL gives, as its bytes; "none" where
// it has none, "unread" where it cannot be read.
std::string Dacl(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return "unread";
  ACL_SIZE_INFORMATION size{};
  std::string bytes = "none";
  if (dacl != nullptr && GetAclInformation(dacl, &size, sizeof size, AclSizeInformation))
    bytes.assign(reinterpret_cast<const char*>(dacl), size.AclBytesInUse);
  LocalFree(descriptor);
  return bytes;
}

// A text file that the run makes has the rights that any new file in its
// folder gets, as one that another program makes beside it has: there is no
// old file whose rights it could keep. (Under Wine a DACL is the file's
// mode: a 0644 file's, as the umask leaves a new one.)
TEST(NewTarget, HasTheRightsOfAnyNewFile) {
  const Workspace workspace({{"conf.bin", Conf}});
  const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
  const fs::path other = workspace.path() / "other.txt";
  const HANDLE made = CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  CloseHandle(made);
  EXPECT_NE(Dacl(other), "unread");
  EXPECT_EQ(Dacl(workspace.path() / "out.txt"), Dacl(other));
  EXPECT_EQ(workspace.Contents(),
            (Tree{{"conf.bin", Conf}, {"other.txt", ""}, {"out.txt", ConfText}}));
}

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

// A text file marked read-only, with one name or two: Windows opens no such
// file for writing, and the run says so before it echoes a line, leaving the
// file as it was. Under Wine as root the file opens all the same; the
// program itself refuses it.
TEST(ReadOnlyTarget, IsRefusedBeforeAnythingIsEchoed) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "two links" : "one link");
    const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
    const fs::path out = workspace.path() / "out.txt";
    if (linked) fs::create_hard_link(out, workspace.path() / "other.txt");
    ASSERT_TRUE(SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_READONLY));
    const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
    const DWORD attributes = GetFileAttributesW(out.c_str());
    SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, Console(OutputFailure));
    EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u);
    Tree before{{"conf.bin", Conf}, {"out.txt", Old}};
    if (linked) before["other.txt"] = Old;
    EXPECT_EQ(workspace.Contents(), before);
  }
}

// Another program holds the text file open, as an editor may, without
// letting it be deleted, or sharing its deletion: Windows renames nothing
// over a file that is open either way. The refused rename leaves the one way
// on, writing the file in place behind the copy, and nothing else is left.
TEST(HeldTarget, IsWrittenInPlace) {
  for (const DWORD sharing : {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE},
                              DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
    SCOPED_TRACE(sharing);
    const Workspace workspace({{"conf.bin", Conf}, {"out.txt", Old}});
    const HANDLE held = CreateFileW((workspace.path() / "out.txt").c_str(), GENERIC_READ, sharing,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const testing::ProgramResult result = workspace.Run({"conf.bin", "out.txt"});
    CloseHandle(held);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
    EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
  }
}

#if defined(QORDEXT_COMMIT_REFUSED_PROGRAM)
// A build whose every commit is refused: the text goes into the target in
// place, behind the copy, which then goes. A target this run made, closed
// until then, is opened again by its name for it.
TEST(RefusedCommit, IsWrittenInPlaceBehindTheCopy) {
  struct Case {
    const char* name;
    Tree before;
  };
  const Case cases[] = {
      {"new file", {{"conf.bin", Conf}}},
      {"existing text", {{"conf.bin", Conf}, {"out.txt", Old}}},
      {"longer text", {{"conf.bin", Conf}, {"out.txt", FullText}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Workspace workspace(c.before);
    const testing::ProgramResult result =
        workspace.Run({"conf.bin", "out.txt"}, {}, QORDEXT_COMMIT_REFUSED_PROGRAM);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, Console(ConfEcho + Completed(4)));
    EXPECT_EQ(workspace.Contents(), (Tree{{"conf.bin", Conf}, {"out.txt", ConfText}}));
  }
}
#endif

// Two runs writing one file with two names in place at the same moment, one
// with a longer text than the old one and one with a shorter: each locks the
// file before it reads its size and writes, so the file ends as one text
// whole, never the longer one cut to the shorter's length.
TEST(ConcurrentRunsInPlace, NeverInterleave) {
  const std::string old(1000, 'o');
  const Workspace workspace({{"short.bin", Conf}, {"long.bin", Full}, {"out.txt", old}});
  const fs::path out = workspace.path() / "out.txt";
  fs::create_hard_link(out, workspace.path() / "other.txt");
  for (int pair = 0; pair < 20; ++pair) {
    SCOPED_TRACE(::testing::Message() << "pair " << pair);
    testing::WriteBytes(out, old);
    testing::ProgramResult shorter, longer;
    std::thread other([&] { longer = workspace.Run({"long.bin", "out.txt"}); });
    shorter = workspace.Run({"short.bin", "out.txt"});
    other.join();
    EXPECT_EQ(shorter.status, 0);
    EXPECT_EQ(longer.status, 0);
    const std::string text = testing::ReadBytes(out);
    EXPECT_TRUE(text == ConfText || text == FullText) << text.size() << " bytes: " << text;
    EXPECT_EQ(workspace.Contents().size(), 4u);
  }
}

// Twenty runs at once onto one file, new or there already: Windows renames
// nothing over a file that another run holds open, so they take turns, and
// each ends with status 0; the file ends as one run's text whole, with
// nothing of theirs beside it.
TEST(ConcurrentRuns, TwentyAtOnceAllComplete) {
  constexpr int Runs = 20;
  for (const bool existing : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(::testing::Message()
                   << (existing ? "existing" : "new") << " file, round " << round);
      Tree before{{"short.bin", Conf}, {"long.bin", Full}};
      if (existing) before["out.txt"] = Old;
      const Workspace workspace(before);
      std::vector<testing::ProgramResult> results(Runs);
      std::vector<std::thread> runs;
      for (int run = 0; run < Runs; ++run)
        runs.emplace_back([&, run] {
          results[run] = workspace.Run({run % 2 == 0 ? "short.bin" : "long.bin", "out.txt"});
        });
      for (std::thread& run : runs) run.join();
      // Their consoles are captured beside the folder, under one name: only
      // their statuses are their own.
      for (int run = 0; run < Runs; ++run) EXPECT_EQ(results[run].status, 0) << "run " << run;
      const Tree after = workspace.Contents();
      EXPECT_EQ(after.size(), 3u);
      ASSERT_EQ(after.count("out.txt"), 1u);
      EXPECT_TRUE(after.at("out.txt") == ConfText || after.at("out.txt") == FullText);
    }
  }
}

}  // namespace
}  // namespace qordext
