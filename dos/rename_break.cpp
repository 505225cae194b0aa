// SPDX-License-Identifier: MIT
// Renaming a file for QNAME.COM and QHELD.COM, the test builds: the first
// rename of a file whose name is QORDEXT.Pnn (QNAME.COM: the temporary file
// named whole) or QORDEXT.Tnn (QHELD.COM: the new text put in its place)
// raises a Ctrl+C as it returns, as a DOS that takes the Ctrl+C at the end
// of the call does. QORDEXT_BREAK_AT, the letter, says which. Otherwise the
// file is renamed as in QORDEXT.COM.
#include "dos.h"

namespace qordext::dos {
namespace {
bool Raised;
}

bool Rename(const char* from, const char* to, unsigned short& error) {
  Registers rename;  // int 21h, 56h: rename DS:DX to ES:DI (ES = DS here)
  rename.di = Offset(to);
  const bool renamed = CallWithPath(0x5600, from, rename);
  error = rename.ax;
  const char* name = from;
  for (const char* c = from; *c != '\0'; ++c)
    if (*c == '\\') name = c + 1;
  if (!Raised && name[0] == 'Q' && name[8] == QORDEXT_BREAK_AT) {
    Raised = true;
    asm volatile("int $0x23" : : : "memory");
  }
  return renamed;
}

}  // namespace qordext::dos
