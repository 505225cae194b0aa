// SPDX-License-Identifier: MIT
// Start-up of QORDEXT.COM: DOS loads the program at offset 100h of one
// segment, with the command tail in the program segment prefix before it,
// and jumps to the first byte.
#include "dos.h"

// The tool's entry point. Called by its symbol name: C++ forbids calling main.
extern "C" int ToolMain(int argc, char* argv[]) asm("main");

// The program segment prefix, at offset 0 of the segment (set in com.ld).
// Offset 80h holds the command tail's length, 81h the tail, ended by a CR.
extern "C" unsigned char qordext_psp[256];
// The uninitialized data, which DOS does not clear (set in com.ld).
extern "C" unsigned char qordext_bss_start[], qordext_bss_end[];

namespace qordext::dos {
namespace {

// DOS hands over one line of at most 126 characters: at most 63 words.
constexpr int MaxArguments = 64;
char* Arguments[MaxArguments + 2];
char ProgramName[] = "QORDEXT";

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t'; }

// Splits the command tail into words, in place: DOS knows no quoting, so
// blanks and tabs alone separate them.
int SplitCommandTail() {
  int argc = 0;
  Arguments[argc++] = ProgramName;
  unsigned char* tail = qordext_psp + 0x81;
  // At most 126 characters and the CR fit before offset 100h, the program.
  unsigned char* const end = tail + (qordext_psp[0x80] < 126 ? qordext_psp[0x80] : 126);
  while (tail < end && *tail != '\r') {
    if (IsBlank(*tail)) {
      *tail++ = '\0';
      continue;
    }
    if (argc <= MaxArguments) Arguments[argc++] = reinterpret_cast<char*>(tail);
    while (tail < end && *tail != '\r' && !IsBlank(*tail)) ++tail;
  }
  *tail = '\0';  // the CR, or the byte after a tail without one
  Arguments[argc] = nullptr;
  return argc;
}

}  // namespace

extern "C" [[noreturn]] void RunProgram() {
  // .bss first: the code below may rely on zeroed statics.
  for (unsigned char* byte = qordext_bss_start; byte < qordext_bss_end; ++byte) *byte = 0;
  const int argc = SplitCommandTail();
  Registers end;
  end.ax = static_cast<unsigned short>(0x4C00 | (ToolMain(argc, Arguments) & 0xFF));
  Call(end);  // int 21h, 4Ch: end the program with the status in AL
  __builtin_unreachable();
}

}  // namespace qordext::dos

// The first byte of the file. The code addresses through 32-bit registers,
// but DOS sets only the low half of ESP: clear the high one before any call.
asm(R"(
  .section .text.start, "ax"
  .globl _start
_start:
  movzwl %sp, %esp
  cld
  jmp RunProgram
)");
