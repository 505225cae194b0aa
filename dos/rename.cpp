// SPDX-License-Identifier: MIT
// Renaming a file, on DOS: in a file of its own, so that a test build links
// another in its place (rename_lost.cpp).
#include "dos.h"

namespace qordext::dos {

bool Rename(const char* from, const char* to, unsigned short& error) {
  Registers rename;  // int 21h, 56h: rename DS:DX to ES:DI (ES = DS here)
  rename.di = Offset(to);
  const bool renamed = CallWithPath(0x5600, from, rename);
  error = rename.ax;
  return renamed;
}

}  // namespace qordext::dos
