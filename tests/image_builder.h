// SPDX-License-Identifier: MIT
// Builds configuration file bytes for the tests: slots placed at their offsets
// in an image of NUL bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config_image.h"

namespace qordext::testing {

struct Slot {
  std::size_t index;
  std::string bytes;  // up to SlotSize bytes; exactly SlotSize leaves no NUL
};

// The ImageSize bytes of a configuration file holding `slots`.
inline std::string ImageBytes(const std::vector<Slot>& slots) {
  std::string image(ImageSize, '\0');
  for (const Slot& slot : slots)
    image.replace(slot.index * SlotSize, slot.bytes.size(), slot.bytes);
  return image;
}

inline ConfigImage MakeImage(const std::vector<Slot>& slots) {
  const std::string bytes = ImageBytes(slots);
  ConfigImage image;
  bytes.copy(image.data(), image.size());
  return image;
}

// A slot text with no NUL in its 80 bytes: `fill` repeated.
inline std::string FullSlot(char fill) { return std::string(SlotSize, fill); }

}  // namespace qordext::testing
