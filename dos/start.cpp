// SPDX-License-Identifier: MIT
// Start-up of QORDEXT.COM: DOS loads the program at offset 100h of one
// segment, with the command tail in the program segment prefix before it,
// and jumps to the first byte.
#include "dos.h"

#if defined(QORDEXT_MEASURE_STACK)
#include <stdio.h>
#endif

// The tool's entry point. Called by its symbol name: C++ forbids calling main.
extern "C" int ToolMain(int argc, char* argv[]) asm("main");

// The program segment prefix, at offset 0 of the segment (set in com.ld).
// Offset 80h holds the command tail's length, 81h the tail, ended by a CR.
extern "C" unsigned char qordext_psp[256];
// The uninitialized data, which DOS does not clear, and the top of the
// stack above it (set in com.ld).
extern "C" unsigned char qordext_bss_start[], qordext_bss_end[], qordext_memory_end[];

// The interrupt handlers below. int 24h, a critical error (a missing or
// write-protected disk), is answered "Fail" (AL = 3): the DOS call fails and
// the run reports it as any other failure, and no batch run waits for a key
// at "Abort, Retry, Fail?". int 23h, Ctrl+C, goes to qordext_interrupted,
// which takes back what the run has on disk and ends the run. DOS restores
// both vectors from the PSP when the program ends.
extern "C" void qordext_critical_error();
extern "C" void qordext_break();

namespace qordext::dos {
namespace {

// int 21h, 25h: set the vector AL to DS:DX.
void SetVector(unsigned char vector, void (*handler)()) {
  Registers set;
  set.ax = static_cast<unsigned short>(0x2500 | vector);
  set.dx = Offset(reinterpret_cast<const void*>(handler));
  Call(set);
}

void HandleInterruptions() {
  SetVector(0x23, qordext_break);
  SetVector(0x24, qordext_critical_error);
}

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

#if defined(QORDEXT_MEASURE_STACK)
// A build that measures the stack: it is filled with a pattern before the
// run, and how far the run reached into it is printed after it.
void FillStack() {
  // Up to a little below this function's own frame.
  const unsigned long top = reinterpret_cast<unsigned long>(__builtin_frame_address(0)) - 64;
  for (unsigned char* byte = qordext_bss_end; reinterpret_cast<unsigned long>(byte) < top; ++byte)
    *byte = 0xA5;
}

void ReportStack() {
  const unsigned char* byte = qordext_bss_end;
  while (*byte == 0xA5) ++byte;
  printf("\nstack: %d bytes\n", static_cast<int>(qordext_memory_end - byte));
}
#endif

#if defined(QORDEXT_FAULT_AT_CALL)
// A test build (QFAULT.COM) that makes one int 21h go wrong: the third
// argument, which the tool ignores, is "B" or "F" and the call's number,
// counted from the first call of main. "B": a Ctrl+C as DOS takes it at
// the start of that call (int 23h, then the call, as DOS goes on after an
// IRET). "F": the call fails as one that met a critical error answered
// "Fail" (carry set, AX = 83); calls that no disk answers (19h, 1Ah, 25h,
// 35h, 44h, 4Ah, 4Ch, 0Dh, 36h) are not counted there. The hook goes again
// as the program ends (4Ch).
extern "C" {
unsigned short qordext_fault_countdown;
unsigned char qordext_fault_kind;
unsigned short qordext_old_dos[2];
void qordext_dos_hook();
}

void HookDos(const char* fault) {
  if (fault == nullptr || (fault[0] != 'B' && fault[0] != 'F')) return;
  unsigned short count = 0;
  for (const char* digit = fault + 1; *digit >= '0' && *digit <= '9'; ++digit)
    count = static_cast<unsigned short>(count * 10 + (*digit - '0'));
  qordext_fault_kind = static_cast<unsigned char>(fault[0]);
  asm volatile(
      "movw $0x3521, %%ax\n\tint $0x21\n\tmovw %%bx, qordext_old_dos\n\t"
      "movw %%es, qordext_old_dos+2\n\tpushw %%ds\n\tpopw %%es"
      :
      :
      : "ax", "bx", "memory");
  SetVector(0x21, qordext_dos_hook);
  qordext_fault_countdown = count;
}
#endif

extern "C" [[noreturn]] void RunProgram() {
  // .bss first: the code below may rely on zeroed statics.
  for (unsigned char* byte = qordext_bss_start; byte < qordext_bss_end; ++byte) *byte = 0;
  HandleInterruptions();
  const int argc = SplitCommandTail();
#if defined(QORDEXT_FAULT_AT_CALL)
  HookDos(argc > 3 ? Arguments[3] : nullptr);
#endif
#if defined(QORDEXT_MEASURE_STACK)
  FillStack();
  const int status = ToolMain(argc, Arguments);
  ReportStack();
  Exit(status);
#else
  Exit(ToolMain(argc, Arguments));
#endif
}

}  // namespace qordext::dos

// The first byte of the file. The code addresses through 32-bit registers,
// but DOS sets only the low half of ESP: it is set whole before any call.
//
// DOS gives a .COM program the largest free block, which a parent program
// may have made small: the block runs from the PSP to the segment at PSP
// offset 2. Unless it holds the code, .bss and the stack, the program says
// so and ends before it writes a byte beyond it: its stack, which DOSBox
// starts at offset FFFEh whatever the block, moves to the block's top first.
// Otherwise the stack moves to its own place above .bss, and int 21h, 4Ah
// shrinks the block to what the program needs (ES is the PSP's segment, as
// DOS set it), so that a program started from this one would find the rest.
asm(R"(
  .section .text.start, "ax"
  .globl _start
_start:
  movzwl %sp, %esp
  cld
  movw 2, %ax
  movw %cs, %dx
  subw %dx, %ax
  cmpw $qordext_memory_paragraphs, %ax
  jb .Ltoo_small
  movl $qordext_memory_end, %esp
  movw $0x4A00, %ax
  movw $qordext_memory_paragraphs, %bx
  int $0x21
  jmp RunProgram
.Ltoo_small:
  shlw $4, %ax
  movw %ax, %sp
  movw $0x4000, %ax
  movw $1, %bx
  movw $.Lmessage_end - .Lmessage, %cx
  movw $.Lmessage, %dx
  int $0x21
  movw $0x4C01, %ax
  int $0x21
.Lmessage:
  .ascii "\r\n Not enough memory!\r\n"
.Lmessage_end:

  .text
  .globl qordext_critical_error
qordext_critical_error:
  movb $3, %al
  iretw

  .globl qordext_break
qordext_break:
  /* While a step that changes the disk holds Ctrl+C off, a Ctrl+C waits
     for it: it is noted, IRET lets DOS go on with its call, and the step's
     end (ReleaseInterruptions) acts on it. */
  cmpb $0, %cs:qordext_break_held
  je 1f
  movb $1, %cs:qordext_break_pending
  iretw
1:
  movzwl %sp, %esp
  cld
  jmp qordext_interrupted
)");

#if defined(QORDEXT_FAULT_AT_CALL)
asm(R"(
  .text
  .globl qordext_dos_hook
qordext_dos_hook:
  cmpb $0x4C, %ah
  jne 1f
  pushw %ax
  pushw %dx
  pushw %ds
  ldsw %cs:qordext_old_dos, %dx
  movw $0x2521, %ax
  pushfw
  lcallw *%cs:qordext_old_dos
  popw %ds
  popw %dx
  popw %ax
1:
  cmpw $0, %cs:qordext_fault_countdown
  je 9f
  cmpb $'F', %cs:qordext_fault_kind
  jne 2f
  cmpb $0x19, %ah
  je 9f
  cmpb $0x1A, %ah
  je 9f
  cmpb $0x25, %ah
  je 9f
  cmpb $0x35, %ah
  je 9f
  cmpb $0x44, %ah
  je 9f
  cmpb $0x4A, %ah
  je 9f
  cmpb $0x4C, %ah
  je 9f
  cmpb $0x0D, %ah
  je 9f
  cmpb $0x36, %ah
  je 9f
2:
  decw %cs:qordext_fault_countdown
  jne 9f
  cmpb $'F', %cs:qordext_fault_kind
  je 3f
  int $0x23
9:
  ljmpw *%cs:qordext_old_dos
3:
  pushw %bp
  movw %sp, %bp
  orw $1, 6(%bp)
  popw %bp
  movw $83, %ax
  iretw
)");
#endif
