// SPDX-License-Identifier: MIT
// fsync and closing a handle for QCLOSE.COM, the test build: the first time
// a file that was committed to the disk (the temporary file, once its text
// is written) is closed, the close raises a Ctrl+C before it closes it, as a
// DOS that takes the Ctrl+C inside the close does. The run must then close
// the file, remove it, and end with status 1. fsync commits as in
// QORDEXT.COM, and notes the handle.
#include <unistd.h>

#include "dos.h"

namespace {
int Committed;  // the handle of the file last committed, 0 for none
bool Raised;
}  // namespace

int fsync(int handle) {
  if (handle != 1) Committed = handle;
  return qordext::dos::Commit(handle) ? 0 : -1;
}

namespace qordext::dos {

bool Close(int handle) {
  if (handle == Committed && !Raised) {
    Raised = true;
    asm volatile("int $0x23" : : : "memory");
  }
  Registers close;  // int 21h, 3Eh: close handle BX
  close.ax = 0x3E00;
  close.bx = static_cast<unsigned short>(handle);
  return Call(close);
}

}  // namespace qordext::dos
