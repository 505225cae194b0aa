// SPDX-License-Identifier: MIT
// Turning the slots into lines of the text file.
#include "text_export.h"

namespace qordext {

namespace {

void WriteText(std::string_view text, std::FILE* stream) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int ExportSlots(const ConfigImage& image, std::FILE* output, std::FILE* echo) {
  int written = 0;
  for (std::size_t slot = 0; slot < SlotCount; ++slot) {
    const std::string_view text = SlotText(image, slot);
    if (IsBlankText(text)) continue;
    // The line feed goes with the slot's position, not with what came before:
    // a file whose slot 0 is blank starts with one.
    if (slot > 0) std::fputc('\n', output);
    WriteText(text, output);
    std::fputc('\n', echo);
    WriteText(text, echo);
    ++written;
  }
  return written;
}

}  // namespace qordext
