// SPDX-License-Identifier: MIT
// Closing a handle, on DOS: in a file of its own, so that a test build links
// another in its place (close_break.cpp).
#include "dos.h"

namespace qordext::dos {

bool Close(int handle) {
  Registers close;  // int 21h, 3Eh: close handle BX
  close.ax = 0x3E00;
  close.bx = static_cast<unsigned short>(handle);
  return Call(close);
}

}  // namespace qordext::dos
