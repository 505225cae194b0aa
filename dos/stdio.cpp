// SPDX-License-Identifier: MIT
// The part of the C library that qordext calls, on DOS: files through their
// DOS handles, unbuffered, so every short write shows at once, and a stream
// into a block of memory, which holds the new text until it is whole.
//
// The declarations are the build machine's C headers, so the tool compiles
// against them unchanged; the FILE they describe is used only for the
// fields below.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "dos.h"

namespace qordext::dos {
namespace {

// FILE::_flags as this port uses it.
constexpr int InUse = 1;
constexpr int Failed = 2;
constexpr int Memory = 4;  // _IO_write_base to _IO_write_end, not a handle

// The streams opened: one at a time, the input, the target's start as it
// is read, or the text's memory stream, and a second slot to spare.
FILE Files[2];
// Standard output, handle 1. Known by its address, since nothing runs static
// constructors to fill in its fields.
FILE Console;

int Handle(const FILE* stream) { return stream == &Console ? StandardOutput : stream->_fileno; }

FILE* NewStream(int handle) {
  for (FILE& file : Files) {
    if (file._flags & InUse) continue;
    file._flags = InUse;
    file._fileno = handle;
    return &file;
  }
  return nullptr;
}

// Writes `size` bytes; a write of fewer bytes than asked is a full disk, or
// a full block of memory.
bool Write(FILE* stream, const char* bytes, unsigned size) {
  if (stream->_flags & Memory) {
    if (size > static_cast<unsigned>(stream->_IO_write_end - stream->_IO_write_ptr)) {
      stream->_flags |= Failed;
      return false;
    }
    stream->_IO_write_ptr = static_cast<char*>(memcpy(stream->_IO_write_ptr, bytes, size)) + size;
    return true;
  }
  if (Transfer(Writing, Handle(stream), bytes, size) == size) return true;
  stream->_flags |= Failed;
  return false;
}

// The console's line breaks are CR LF: the text between them goes out as
// it is.
bool WriteText(FILE* stream, const char* bytes, unsigned size) {
  if (stream != &Console) return Write(stream, bytes, size);
  const char* const end = bytes + size;
  while (bytes < end) {
    const char* line = bytes;
    while (bytes < end && *bytes != '\n') ++bytes;
    if (bytes > line && !Write(stream, line, static_cast<unsigned>(bytes - line))) return false;
    if (bytes < end) {
      if (!Write(stream, "\r\n", 2)) return false;
      ++bytes;
    }
  }
  return true;
}

unsigned Length(const char* text) {
  unsigned length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

}  // namespace

unsigned Transfer(Direction direction, int handle, const char* bytes, unsigned size, bool* failed) {
  unsigned done = 0;
  while (done < size) {
    Registers transfer;  // CX bytes at DS:DX, handle BX
    transfer.ax = direction;
    transfer.bx = static_cast<unsigned short>(handle);
    transfer.cx = static_cast<unsigned short>(size - done);
    transfer.dx = Offset(bytes + done);
    if (!Call(transfer)) {
      if (failed != nullptr) *failed = true;
      break;
    }
    if (transfer.ax == 0) break;
    done += transfer.ax;
  }
  return done;
}

long DeviceInformation(int handle) {
  Registers device;  // int 21h, 4400h: device information of handle BX, in DX
  device.ax = 0x4400;
  device.bx = static_cast<unsigned short>(handle);
  return Call(device) ? device.dx : -1;
}

}  // namespace qordext::dos

using namespace qordext::dos;

extern "C" {

FILE* stdout = &Console;

// Files are opened by name only to be read, "rb": the input, and the
// target's start (output_port_dos.cpp).
FILE* fopen(const char* path, const char*) {
  // To DOS "?" and "*" make a pattern, never a name.
  for (const char* c = path; *c != '\0'; ++c)
    if (*c == '?' || *c == '*') return nullptr;
  unsigned short handle;
  if (!Open(path, ToRead, handle)) return nullptr;
  FILE* stream = NewStream(handle);
  if (stream == nullptr) Close(handle);
  return stream;
}

// A stream of `size` bytes at most into `buffer`, for writing: "wb" is the
// one mode asked for.
FILE* fmemopen(void* buffer, size_t size, const char*) noexcept {
  FILE* stream = NewStream(-1);
  if (stream == nullptr) return nullptr;
  stream->_flags |= Memory;
  stream->_IO_write_base = stream->_IO_write_ptr = static_cast<char*>(buffer);
  stream->_IO_write_end = stream->_IO_write_base + size;
  return stream;
}

int fclose(FILE* stream) {
  if (stream->_flags & Memory) {
    stream->_flags = 0;
    return 0;
  }
  const bool closed = Close(Handle(stream));
  stream->_flags = 0;
  return closed ? 0 : EOF;
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
  bool failed = false;
  const unsigned got = Transfer(Reading, Handle(stream), static_cast<char*>(buffer),
                                static_cast<unsigned>(size * count), &failed);
  if (failed) stream->_flags |= Failed;
  return size == 0 ? 0 : got / size;
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  if (size == 0 || count == 0) return 0;
  return WriteText(stream, static_cast<const char*>(buffer), size * count) ? count : 0;
}

int fputs(const char* text, FILE* stream) {
  return WriteText(stream, text, Length(text)) ? 0 : EOF;
}

int fputc(int c, FILE* stream) {
  const char byte = static_cast<char>(c);
  return WriteText(stream, &byte, 1) ? static_cast<unsigned char>(byte) : EOF;
}

// Nothing is buffered: what failed has failed already.
int fflush(FILE* stream) { return stream->_flags & Failed ? EOF : 0; }

int ferror(FILE* stream) noexcept { return stream->_flags & Failed; }

int fileno(FILE* stream) noexcept { return Handle(stream); }

// The completion line is the one formatted text: "%d" is all the tool asks
// for.
int printf(const char* format, ...) {
  __builtin_va_list arguments;
  __builtin_va_start(arguments, format);
  int written = 0;
  for (const char* c = format; *c != '\0'; ++c) {
    char digits[12];
    const char* text = c;
    unsigned length = 1;
    if (*c == '%' && c[1] == 'd') {
      ++c;
      const int value = __builtin_va_arg(arguments, int);
      unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : value;
      char* digit = digits + sizeof digits;
      do *--digit = static_cast<char>('0' + magnitude % 10);
      while ((magnitude /= 10) != 0);
      if (value < 0) *--digit = '-';
      text = digit;
      length = static_cast<unsigned>(digits + sizeof digits - digit);
    }
    if (!WriteText(stdout, text, length)) {
      written = -1;
      break;
    }
    written += static_cast<int>(length);
  }
  __builtin_va_end(arguments);
  return written;
}

int isatty(int handle) noexcept {
  const long information = DeviceInformation(handle);
  return information >= 0 && (information & IsDevice) != 0;
}

}  // extern "C"
