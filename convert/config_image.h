// SPDX-License-Identifier: MIT
// The binary configuration image as qordext sees it: twenty fixed text slots
// of 80 bytes each, and the test that tells whether a slot holds anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace qordext {

inline constexpr std::size_t SlotCount = 20;
inline constexpr std::size_t SlotSize = 80;
inline constexpr std::size_t ImageSize = SlotCount * SlotSize;

// The first ImageSize bytes of the configuration file, slot k at offset
// SlotSize * k. Nothing else of the file is ever read.
using ConfigImage = std::array<char, ImageSize>;

// Fills `image` from the start of `input`, a file freshly opened for binary
// reading. Bytes the file does not have (it is shorter than the image) are
// left as NUL, so slots past its end are blank. Returns false when the read
// itself fails; a short file is not a failure.
bool ReadConfigImage(std::FILE* input, ConfigImage& image);

// The text of slot `slot` (0 to SlotCount - 1): its bytes up to the first NUL,
// or all SlotSize bytes when it has none. A text never runs into the next slot.
std::string_view SlotText(const ConfigImage& image, std::size_t slot);

// True when `text` is empty or holds only tab, line feed, vertical tab, form
// feed, carriage return and space. Fixed byte values, not the locale's idea of
// whitespace: 0xA0 and every other byte count as content.
bool IsBlankText(std::string_view text);

}  // namespace qordext
