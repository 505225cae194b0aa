// SPDX-License-Identifier: MIT
// How the DOS program reaches DOS: interrupt 21h, with the registers each
// function reads and the ones it changes. Every int 21h the C++ code makes
// is made here: by Call, which the port's own functions use too, or, for
// the disk reset and the true name, on their own. (The start-up's first
// calls, made before any C++ runs, stand in dos/start.cpp.)
#pragma once

namespace qordext::dos {

// AX, BX, CX, DX and DI: what the functions made through Call take and
// give back. Pointers are offsets in the one segment a .COM program lives
// in, so DS and ES are right as DOS set them.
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

// Calls int 21h function AX on the path DS:DX, with the rest of `registers`.
inline bool CallWithPath(unsigned short ax, const char* path, Registers& registers) {
  registers.ax = ax;
  registers.dx = Offset(path);
  return Call(registers);
}

// The disk reset, int 21h, 0Dh: every buffer DOS holds goes to the disk. It
// reads and changes no register but AX, so it is not made through Call.
inline void WriteBuffers() {
  unsigned short reset = 0x0D00;
  asm volatile("int $0x21" : "+a"(reset) : : "memory", "cc");
}

// DOS paths are at most 128 bytes, their NUL included.
constexpr int PathCapacity = 128;

// int 21h, 60h: the true name of `path`, DS:SI, into `name`, ES:DI: the
// same for every spelling of one file. SI is no register of Call's. Static,
// so that its callers, in one file, keep what it does not change across it.
[[gnu::noinline]] static inline bool TrueName(const char* path, char (&name)[PathCapacity]) {
  unsigned short ax = 0x6000;
  bool failed;
  asm volatile("int $0x21"
               : "+a"(ax), "=@ccc"(failed)
               : "S"(Offset(path)), "D"(Offset(name))
               : "memory", "cc");
  return !failed;
}

// How Open opens a file: AX of int 21h, 3Dh, with the access in AL.
enum Access : unsigned short { ToRead = 0x3D00, ToWrite = 0x3D01, ToReadAndWrite = 0x3D02 };

// Opens the file or device `path` (int 21h, 3Dh), which must exist, and
// sets `handle` to its handle.
inline bool Open(const char* path, Access access, unsigned short& handle) {
  Registers open;
  if (!CallWithPath(access, path, open)) return false;
  handle = open.ax;
  return true;
}

// What Transfer does: AX of int 21h, 3Fh or 40h.
enum Direction : unsigned short { Reading = 0x3F00, Writing = 0x4000 };

// Reads or writes `size` bytes, under 64 KiB, at the position of the file
// open as `handle`, and returns how many went: fewer where the file ended,
// the disk is full, or a call failed, which sets `*failed` where it is
// given. A write of no bytes would cut the file there: none is asked for.
unsigned Transfer(Direction direction, int handle, const char* bytes, unsigned size,
                  bool* failed = nullptr);

// The device information of `handle` (int 21h, 4400h), or -1: bit 7 set
// for a device, else bits 0 to 5 the file's drive, 0 for A:.
long DeviceInformation(int handle);

// A device information's bit 7: the handle is a device, not a file.
constexpr unsigned short IsDevice = 0x80;
// A file's device information, bits 0 to 5: its drive, 0 for A:.
constexpr unsigned short FileDrive = 0x3F;

// The handle of standard output, the console, which COMMAND may have
// redirected to a file.
constexpr int StandardOutput = 1;

// Closes the file open as `handle` (int 21h, 3Eh).
bool Close(int handle);

// Deletes the file `path` (int 21h, 41h); false with DOS's error in `error`.
bool Delete(const char* path, unsigned short& error);

// Renames the file `from` to `to`, in one folder (int 21h, 56h); false with
// DOS's error in `error`.
bool Rename(const char* from, const char* to, unsigned short& error);

// Writes the buffers of the file open as `handle` to the disk, its
// directory entry too (int 21h, 68h, DOS 3.3 and later).
inline bool Commit(int handle) {
  Registers commit;
  commit.ax = 0x6800;
  commit.bx = static_cast<unsigned short>(handle);
  return Call(commit);
}

// Ends the program with `status` (int 21h, 4Ch).
[[noreturn]] inline void Exit(int status) {
  Registers end;
  end.ax = static_cast<unsigned short>(0x4C00 | (status & 0xFF));
  Call(end);
  __builtin_unreachable();
}

}  // namespace qordext::dos
