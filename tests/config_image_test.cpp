// SPDX-License-Identifier: MIT
// Slot texts, the blank test and reading the image from a file.
#include "config_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "image_builder.h"
#include "temp_folder.h"

namespace qordext {
namespace {

using testing::FullSlot;
using testing::MakeImage;

using namespace std::string_literals;

struct BlankCase {
  const char* name;
  std::string text;
  bool blank;
};

TEST(IsBlankText, ClassifiesExactlySixWhitespaceBytes) {
  const BlankCase cases[] = {
      {"empty", "", true},
      {"tab", "\t", true},
      {"line feed", "\n", true},
      {"vertical tab", "\v", true},
      {"form feed", "\f", true},
      {"carriage return", "\r", true},
      {"space", " ", true},
      {"blanks and tabs", "  \t \t  ", true},
      {"line ends only", "\r\n\r\n\n", true},
      {"all six mixed", " \t\n\v\f\r \r\t", true},
      {"one letter", "a", false},
      {"letter after blanks", "  \t x", false},
      {"letter before blanks", "x   ", false},
      // The bytes on either side of the tab-to-carriage-return run.
      {"0x08 backspace", "  \x08  ", false},
      {"0x0E", "  \x0E  ", false},
      {"0x01", " \x01 ", false},
      {"0x1A end-of-file byte", " \x1A ", false},
      {"0x1F", " \x1F ", false},
      {"0x7F", " \x7F ", false},
      {"0xA0 no-break space", "   \xA0   ", false},
      {"0xFF", "\t\xFF", false},
      {"0x85 next line", " \x85", false},
  };
  for (const BlankCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsBlankText(c.text), c.blank);
  }
}

// Every byte value on its own: exactly the six are whitespace. A test through
// a plain char comparison (byte <= ' ', say) would call 0x80 to 0xFF blank
// where char is signed (x86) and not where it is unsigned (ARM); every target
// runs this.
TEST(IsBlankText, EveryByteValue) {
  for (int value = 1; value <= 0xFF; ++value) {
    SCOPED_TRACE(value);
    const std::string text(1, static_cast<char>(value));
    const bool whitespace = value == '\t' || value == '\n' || value == '\v' || value == '\f' ||
                            value == '\r' || value == ' ';
    EXPECT_EQ(IsBlankText(text), whitespace);
    EXPECT_EQ(IsBlankText("  " + text + "\t"), whitespace);
  }
}

struct SlotCase {
  const char* name;
  std::vector<testing::Slot> slots;
  std::size_t slot;
  std::string text;
};

TEST(SlotText, EndsAtTheFirstNulOrTheSlotEnd) {
  const std::string full_a = FullSlot('a');
  const std::string full_z = FullSlot('z');
  const SlotCase cases[] = {
      {"first byte NUL, bytes behind it", {{3, "\0hidden"s}}, 3, ""},
      {"bytes after the NUL", {{0, "abc\0junk\0more"s}}, 0, "abc"},
      {"blanks kept as they are", {{7, "  x\t\r"}}, 7, "  x\t\r"},
      {"79 bytes and its NUL", {{1, std::string(79, 'q')}}, 1, std::string(79, 'q')},
      {"no NUL: the 80 bytes, not the next slot", {{4, full_a}, {5, "next"}}, 4, full_a},
      {"the slot after a NUL-less one", {{4, full_a}, {5, "next"}}, 5, "next"},
      {"slot 19 without NUL ends the image", {{19, full_z}}, 19, full_z},
      {"high bytes", {{2, "\xA0\xFF\x80"}}, 2, "\xA0\xFF\x80"},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigImage image = MakeImage(c.slots);
    EXPECT_EQ(SlotText(image, c.slot), c.text);
  }
}

// A temporary file holding `bytes`, positioned at its start.
std::FILE* FileWith(const std::string& bytes) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return nullptr;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::rewind(file);
  return file;
}

TEST(ReadConfigImage, TakesTheFirst1600BytesOnly) {
  std::string bytes = testing::ImageBytes({{0, "first"}, {19, FullSlot('t')}});
  bytes += "beyond the image";
  std::FILE* file = FileWith(bytes);
  ASSERT_NE(file, nullptr);
  ConfigImage image;
  EXPECT_TRUE(ReadConfigImage(file, image));
  std::fclose(file);
  EXPECT_EQ(std::string(image.data(), image.size()), bytes.substr(0, ImageSize));
  EXPECT_EQ(SlotText(image, 19), FullSlot('t'));
}

TEST(ReadConfigImage, LeavesNulPastTheEndOfAShortFile) {
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{1}, std::size_t{85}, ImageSize - 1}) {
    SCOPED_TRACE(length);
    const std::string bytes(length, 'x');
    std::FILE* file = FileWith(bytes);
    ASSERT_NE(file, nullptr);
    ConfigImage image;
    image.fill('#');  // whatever was in the buffer before must not show through
    EXPECT_TRUE(ReadConfigImage(file, image));
    std::fclose(file);
    std::string expected = bytes;
    expected.resize(ImageSize, '\0');
    EXPECT_EQ(std::string(image.data(), image.size()), expected);
  }
}

#if !defined(_WIN32)
// Windows' C runtime takes a read from a write-only stream for the end of the
// file, so this way of making a read fail works on POSIX systems only.
TEST(ReadConfigImage, ReportsAFailedRead) {
  // A stream opened for writing only cannot be read: the read itself fails.
  testing::TempFolder folder;
  std::FILE* file = std::fopen((folder.path() / "conf.bin").string().c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ConfigImage image;
  EXPECT_FALSE(ReadConfigImage(file, image));
  std::fclose(file);
}
#endif

}  // namespace
}  // namespace qordext
