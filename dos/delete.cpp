// SPDX-License-Identifier: MIT
// Deleting a file, on DOS: in a file of its own, so that a test build links
// another in its place (twice.cpp).
#include "dos.h"

namespace qordext::dos {

bool Delete(const char* path, unsigned short& error) {
  Registers remove;  // int 21h, 41h: delete the file DS:DX
  const bool deleted = CallWithPath(0x4100, path, remove);
  error = remove.ax;
  return deleted;
}

}  // namespace qordext::dos
