// SPDX-License-Identifier: MIT
// fsync for QBREAK.COM, the test build: the first time a file other than the
// console is committed (the new text written, not yet put in place), it
// raises a critical error and then a Ctrl+C, which DOSBox cannot make
// happen. The first must be answered "Fail", else the run ends with status
// 99; the second must take back what the run has on disk, or wait where
// interruptions are held. Then the file is committed as in QORDEXT.COM.
#include <unistd.h>

#include "dos.h"

namespace {
bool Raised;
}

int fsync(int handle) {
  if (handle != 1 && !Raised) {
    Raised = true;
    unsigned short answer = 0x0000;  // AH: a read error on drive A:
    asm volatile("int $0x24" : "+a"(answer) : : "memory");
    if ((answer & 0xFF) != 3) qordext::dos::Exit(99);
    asm volatile("int $0x23" : : : "memory");
  }
  return qordext::dos::Commit(handle) ? 0 : -1;
}
