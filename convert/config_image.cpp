// SPDX-License-Identifier: MIT
// Reading the configuration image and looking at its slots.
#include "config_image.h"

#include <algorithm>

namespace qordext {

bool ReadConfigImage(std::FILE* input, ConfigImage& image) {
  image.fill('\0');
  // A freshly opened file already stands at offset 0; not seeking there keeps
  // pipes and other unseekable inputs usable. A read short of the image is
  // a short file, unless the stream says it failed.
  return std::fread(image.data(), 1, image.size(), input) == image.size() ||
         std::ferror(input) == 0;
}

std::string_view SlotText(const ConfigImage& image, std::size_t slot) {
  const char* begin = image.data() + slot * SlotSize;
  const char* end = std::find(begin, begin + SlotSize, '\0');
  return {begin, static_cast<std::size_t>(end - begin)};
}

bool IsBlankText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char byte) {
    switch (byte) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
        return true;
      default:
        return false;
    }
  });
}

}  // namespace qordext
