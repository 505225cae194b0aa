// SPDX-License-Identifier: MIT
// Which slots become lines, and the exact bytes of the file and the echo.
#include "text_export.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image_builder.h"

namespace qordext {
namespace {

using testing::FullSlot;
using testing::Slot;

using namespace std::string_literals;

// Everything written to `file` so far.
std::string Contents(std::FILE* file) {
  std::string bytes;
  // C allows reading after writing on the same stream only once it has been flushed or
  // repositioned.
  std::fflush(file);
  // Writing left the position at the end, where the first read would return nothing.
  std::rewind(file);
  char buffer[512];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  return bytes;
}

// The file gets a line feed before each text except slot 0's, the echo before slot 0's as well.
// With slots 0 and 2 filled, the file is "alpha\ngamma" and the echo "\nalpha\ngamma"; with slot 5
// alone, both are "\nfive". The count is the number of slots written, so blank ones don't add to
// it.
struct ExportCase {
  const char* name;
  std::vector<Slot> slots;
  std::string file;
  std::string echo;
  int count;
};

std::vector<Slot> AllFull() {
  // The texts differ, so a lost, repeated or misplaced slot shows up in the comparison.
  static const std::string texts[SlotCount] = {
      "s00", "s01", "s02", "s03", "s04", "s05", "s06", "s07", "s08", "s09",
      "s10", "s11", "s12", "s13", "s14", "s15", "s16", "s17", "s18", FullSlot('9')};
  std::vector<Slot> slots;
  for (std::size_t k = 0; k < SlotCount; ++k) slots.push_back({k, texts[k]});
  return slots;
}

TEST(ExportSlots, WritesNonBlankSlotsJoinedByLineFeeds) {
  const std::string all_full_lines =
      "s00\ns01\ns02\ns03\ns04\ns05\ns06\ns07\ns08\ns09\ns10\ns11\ns12\ns13\ns14\ns15\ns16\ns17\ns1"
      "8\n" +
      FullSlot('9');
  // The s suffix on "kept\0dropped" keeps all 12 bytes; a plain literal would end at the NUL and
  // leave nothing after it to ignore.
  const ExportCase cases[] = {
      {"no slot holds anything", {}, "", "", 0},
      {"whitespace-only slots leave no empty line",
       {{0, " \t"}, {3, "\r\n"}, {9, "\v\f "}},
       "",
       "",
       0},
      {"slots 0 and 2", {{0, "alpha"}, {2, "gamma"}}, "alpha\ngamma", "\nalpha\ngamma", 2},
      {"slot 0 blank, slot 5 not: the file starts with a line feed",
       {{0, "   "}, {5, "five"}},
       "\nfive",
       "\nfive",
       1},
      {"slots 0, 1 and 4 among blanks",
       {{0, "zero"}, {1, "one"}, {2, "  "}, {4, "four"}},
       "zero\none\nfour",
       "\nzero\none\nfour",
       3},
      {"leading blanks stay", {{0, "  x"}}, "  x", "\n  x", 1},
      {"tab inside and carriage return at the end stay",
       {{1, "a\tb\r"}},
       "\na\tb\r",
       "\na\tb\r",
       1},
      {"bytes after a NUL are ignored", {{0, "kept\0dropped"s}}, "kept", "\nkept", 1},
      {"a text is data, not a format", {{0, "%s%n%d%%"}}, "%s%n%d%%", "\n%s%n%d%%", 1},
      {"high and control bytes stay",
       {{0, "\x1A\x7F\xA0\xFF"}},
       "\x1A\x7F\xA0\xFF",
       "\n\x1A\x7F\xA0\xFF",
       1},
      {"all twenty slots, the last without NUL", AllFull(), all_full_lines, "\n" + all_full_lines,
       20},
  };
  for (const ExportCase& c : cases) {
    SCOPED_TRACE(c.name);
    // tmpfile opens in binary update mode, so carriage returns and \x1A come back unchanged, and
    // the stream can be read after writing.
    std::FILE* output = std::tmpfile();
    std::FILE* echo = std::tmpfile();
    ASSERT_NE(output, nullptr);
    ASSERT_NE(echo, nullptr);
    const ConfigImage image = testing::MakeImage(c.slots);
    // These checks are EXPECT, not ASSERT, so a mismatch still reaches the fclose calls, which
    // also delete the temporary files.
    EXPECT_EQ(ExportSlots(image, output, echo), c.count);
    EXPECT_EQ(Contents(output), c.file);
    EXPECT_EQ(Contents(echo), c.echo);
    std::fclose(output);
    std::fclose(echo);
  }
}

}  // namespace
}  // namespace qordext
