// SPDX-License-Identifier: MIT
// The one way the DOS port reaches DOS: interrupt 21h, with the registers it
// reads and the ones it changes.
#pragma once

namespace qordext::dos {

// AX, BX, CX, DX and DI: what the functions the port calls take and give
// back. Pointers are offsets in the one segment a .COM program lives in, so
// DS and ES are right as DOS set them.
struct Registers {
  unsigned short ax = 0, bx = 0, cx = 0, dx = 0, di = 0;
};

// Calls int 21h with `registers`, and leaves in them what DOS returned.
// Returns false when DOS sets the carry flag: the call failed, AX says why.
// Always written out where it is called, so that the registers are loaded
// as they are set, with no structure in memory.
[[gnu::always_inline]] inline bool Call(Registers& registers) {
  bool failed;
  // DOS may change any of the five; declaring them as outputs keeps the
  // compiler from trusting a value across the call.
  asm volatile("int $0x21"
               : "+a"(registers.ax), "+b"(registers.bx), "+c"(registers.cx), "+d"(registers.dx),
                 "+D"(registers.di), "=@ccc"(failed)
               :
               : "memory");
  return !failed;
}

// The offset of `pointer` in the program's segment.
inline unsigned short Offset(const void* pointer) {
  return static_cast<unsigned short>(reinterpret_cast<unsigned long>(pointer));
}

// Writes the buffers of the file open as `handle` to the disk, its
// directory entry too (int 21h, 68h, DOS 3.3 and later).
inline bool Commit(int handle) {
  Registers commit;
  commit.ax = 0x6800;
  commit.bx = static_cast<unsigned short>(handle);
  return Call(commit);
}

// Writes the console's next line break now, ahead of the text it begins.
// Every text the tool prints after its output file is opened begins with
// one, so the console shows the same bytes. Returns false if the write failed.
bool WriteLineBreakAhead();

// Ends the program with `status` (int 21h, 4Ch).
[[noreturn]] inline void Exit(int status) {
  Registers end;
  end.ax = static_cast<unsigned short>(0x4C00 | (status & 0xFF));
  Call(end);
  __builtin_unreachable();
}

}  // namespace qordext::dos
