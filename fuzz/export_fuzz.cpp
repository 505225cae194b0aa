// SPDX-License-Identifier: MIT
// Feeds any file of up to 4000 bytes through the reading and export code the
// tool uses, and checks what must hold for every input: the image never
// reaches past its 1600 bytes, the count, file and echo agree with a slot
// model written independently here, and bytes past the image change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_image.h"
#include "text_export.h"

namespace {

constexpr std::size_t MaxInput = 4000;

void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

struct Converted {
  int count = 0;
  std::string file;
  std::string echo;
  // The non-blank slots as the tool's own SlotText and IsBlankText see them.
  std::vector<std::pair<std::size_t, std::string>> texts;
};

// An in-memory stream that collects what is written to it.
class Collector {
 public:
  Collector() : stream_(open_memstream(&buffer_, &size_)) {
    Check(stream_ != nullptr, "memstream");
  }
  ~Collector() { std::free(buffer_); }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  std::FILE* stream() const { return stream_; }
  // Closes the stream and gives what was written.
  std::string Close() {
    Check(std::fclose(stream_) == 0, "memstream closes");
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

Converted Convert(const std::uint8_t* data, std::size_t size) {
  // The input as a file in memory.
  static char buffer[MaxInput];
  if (size > 0) std::memcpy(buffer, data, size);
  std::FILE* input = fmemopen(buffer, size, "rb");
  Check(input != nullptr, "input opens");
  qordext::ConfigImage image;
  Check(qordext::ReadConfigImage(input, image), "image read");
  std::fclose(input);

  Collector output;
  Collector echo;
  Converted converted;
  converted.count = qordext::ExportSlots(image, output.stream(), echo.stream());
  converted.file = output.Close();
  converted.echo = echo.Close();
  for (std::size_t slot = 0; slot < qordext::SlotCount; ++slot) {
    const std::string_view text = qordext::SlotText(image, slot);
    if (!qordext::IsBlankText(text)) converted.texts.emplace_back(slot, std::string(text));
  }
  return converted;
}

bool IsWhitespace(unsigned char byte) {
  return byte == 0x09 || byte == 0x0A || byte == 0x0B || byte == 0x0C || byte == 0x0D ||
         byte == 0x20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MaxInput) return -1;  // outside the range this target explores
  const Converted converted = Convert(data, size);
  Check(converted.count >= 0 && converted.count <= 20, "count within 0 to 20");

  // What the tool's own view of the slots must satisfy.
  std::size_t text_bytes = 0;
  std::size_t preceded_by_line_feed = 0;
  std::string joined_echo;
  for (const auto& [slot, text] : converted.texts) {
    Check(!text.empty() && text.size() <= 80, "a written text holds 1 to 80 bytes");
    Check(text.find('\0') == std::string::npos, "a written text holds no NUL");
    bool blank = true;
    for (const char byte : text) blank = blank && IsWhitespace(static_cast<unsigned char>(byte));
    Check(!blank, "a written text is not blank");
    text_bytes += text.size();
    if (slot > 0) ++preceded_by_line_feed;
    joined_echo += '\n';
    joined_echo += text;
  }
  Check(converted.count == static_cast<int>(converted.texts.size()),
        "count is the number of non-blank slots");
  Check(converted.file.size() == text_bytes + preceded_by_line_feed,
        "file length is the texts plus one line feed for each of slots 1 to 19 written");
  Check(converted.echo == joined_echo, "echo is each written text after a line feed");

  // The same slots from the file's definition, written apart from the tool's
  // code: bytes past the file's end are NUL, and a text ends at its first NUL
  // or at its slot's end.
  std::string expected_file;
  int expected_count = 0;
  for (std::size_t slot = 0; slot < 20; ++slot) {
    std::string text;
    for (std::size_t offset = slot * 80; offset < slot * 80 + 80; ++offset) {
      const unsigned char byte = offset < size ? data[offset] : 0;
      if (byte == 0) break;
      text += static_cast<char>(byte);
    }
    bool blank = true;
    for (const char byte : text) blank = blank && IsWhitespace(static_cast<unsigned char>(byte));
    if (blank) continue;
    if (slot > 0) expected_file += '\n';
    expected_file += text;
    ++expected_count;
  }
  Check(converted.count == expected_count, "count matches the file's non-blank slots");
  Check(converted.file == expected_file, "file holds the non-blank texts joined by line feeds");

  if (size > 1600) {
    const Converted image_only = Convert(data, 1600);
    Check(image_only.count == converted.count && image_only.file == converted.file &&
              image_only.echo == converted.echo,
          "bytes past offset 1600 change nothing");
  }
  return 0;
}
