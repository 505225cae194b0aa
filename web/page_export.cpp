// SPDX-License-Identifier: MIT
// What the page calls in the WebAssembly module: the converter of the program,
// over memory instead of files. The page puts the first ImageSize bytes of a
// file into the input; ReadConfigImage and ExportSlots then run as the
// program runs them, on streams over fixed buffers, and the page reads back
// the text file and the console exactly as the program writes them.
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config_image.h"
#include "text_export.h"

namespace qordext {
namespace {

// A text is at most one whole slot (a slot with no NUL); in the file each but
// slot 0's follows a line feed, on the console each follows one.
constexpr std::size_t TextCapacity = SlotCount * (SlotSize + 1);
// The echo, then the completion line with a count of up to two digits.
constexpr std::size_t ConsoleCapacity = SlotCount * (SlotSize + 1) + 64;

// The program's console texts, byte for byte.
constexpr const char* InputFailure = "\n Input file does not exist!\n";
constexpr const char* WriteFailure = "\n Output file could not be written!\n";
constexpr const char* Completion = "\n\n Conversion completed: %d lines written\n";

// A stream over a fixed buffer, read from its start or written from its start.
struct Memory {
  char* data;
  std::size_t size;  // what it holds: what is read, or what was written so far
  std::size_t capacity;
  std::size_t position;
};

ssize_t ReadMemory(void* cookie, char* buffer, std::size_t size) {
  Memory& memory = *static_cast<Memory*>(cookie);
  const std::size_t count = std::min(size, memory.size - memory.position);
  std::memcpy(buffer, memory.data + memory.position, count);
  memory.position += count;
  return static_cast<ssize_t>(count);
}

// A write past the buffer fails, as a full disk would; the buffers hold the
// most ExportSlots can write, so none does.
ssize_t WriteMemory(void* cookie, const char* buffer, std::size_t size) {
  Memory& memory = *static_cast<Memory*>(cookie);
  if (size > memory.capacity - memory.size) return -1;
  std::memcpy(memory.data + memory.size, buffer, size);
  memory.size += size;
  return static_cast<ssize_t>(size);
}

std::FILE* OpenMemory(Memory& memory, const char* mode) {
  const cookie_io_functions_t functions = {ReadMemory, WriteMemory, nullptr, nullptr};
  return fopencookie(&memory, mode, functions);
}

unsigned char input_bytes[ImageSize];
char text_bytes[TextCapacity];
char console_bytes[ConsoleCapacity];
Memory text;
Memory console;
// The length of each line the echo holds, in order: the console's own line
// breaks, not a line feed inside a text, are where the page breaks its lines.
std::size_t line_sizes[SlotCount];

// The console holds `message` alone, and there is no text file.
int Fail(const char* message) {
  console.size = std::strlen(message);
  std::memcpy(console.data, message, console.size);
  return -1;
}

}  // namespace
}  // namespace qordext

using namespace qordext;

extern "C" {

// Where the page puts the bytes it read: at most ImageSize, the file's start.
unsigned char* qordext_input() { return input_bytes; }

// Converts the `size` bytes of the input as the program converts a file that
// holds them: returns the number of lines written, or -1 when the program
// would fail, with its message on the console and no text file.
int qordext_convert(std::size_t size) {
  text = {text_bytes, 0, TextCapacity, 0};
  console = {console_bytes, 0, ConsoleCapacity, 0};
  Memory file = {reinterpret_cast<char*>(input_bytes), std::min(size, ImageSize), ImageSize, 0};
  ConfigImage image;
  std::FILE* input = OpenMemory(file, "rb");
  if (input == nullptr) return Fail(InputFailure);
  const bool read = ReadConfigImage(input, image);
  std::fclose(input);
  if (!read) return Fail(InputFailure);

  std::FILE* output = OpenMemory(text, "wb");
  std::FILE* echo = OpenMemory(console, "w");
  if (output == nullptr || echo == nullptr) return Fail(WriteFailure);
  const int written = ExportSlots(image, output, echo);
  std::fprintf(echo, Completion, written);
  const bool flushed = std::fclose(output) == 0;
  if (std::fclose(echo) != 0 || !flushed) return Fail(WriteFailure);

  // The lines ExportSlots echoed: the texts of the slots that are not blank.
  std::size_t line = 0;
  for (std::size_t slot = 0; slot < SlotCount; ++slot) {
    const std::string_view slot_text = SlotText(image, slot);
    if (!IsBlankText(slot_text)) line_sizes[line++] = slot_text.size();
  }
  return written;
}

// The program's console when it cannot read the file: the page could not.
void qordext_refuse() {
  text = {text_bytes, 0, TextCapacity, 0};
  console = {console_bytes, 0, ConsoleCapacity, 0};
  Fail(InputFailure);
}

const char* qordext_text() { return text.data; }
std::size_t qordext_text_size() { return text.size; }
const char* qordext_console() { return console.data; }
std::size_t qordext_console_size() { return console.size; }
std::size_t qordext_line_size(std::size_t line) { return line < SlotCount ? line_sizes[line] : 0; }

}  // extern "C"
