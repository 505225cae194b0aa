// SPDX-License-Identifier: MIT
// Deleting and renaming a file for QTWICE.COM, the test build: a delete, and
// the rename that names the temporary file whole (QORDEXT.Pnn to
// QORDEXT.Tnn), are each made twice and answer as the second one did, as
// FreeDOS makes a call again once a Ctrl+C handler returns with IRET, as
// this program's does while Ctrl+C is held. The second call, on a file the
// first one deleted or renamed, says "file not found". The run must go by
// what stands on the disk, and convert.
#include "dos.h"

namespace qordext::dos {

bool Delete(const char* path, unsigned short& error) {
  bool deleted = false;
  for (int call = 0; call < 2; ++call) {
    Registers remove;  // int 21h, 41h: delete the file DS:DX
    deleted = CallWithPath(0x4100, path, remove);
    error = remove.ax;
  }
  return deleted;
}

bool Rename(const char* from, const char* to, unsigned short& error) {
  const char* name = from;
  for (const char* c = from; *c != '\0'; ++c)
    if (*c == '\\') name = c + 1;
  const int calls = name[0] == 'Q' && name[8] == 'P' ? 2 : 1;
  bool renamed = false;
  for (int call = 0; call < calls; ++call) {
    Registers rename;  // int 21h, 56h: rename DS:DX to ES:DI (ES = DS here)
    rename.di = Offset(to);
    renamed = CallWithPath(0x5600, from, rename);
    error = rename.ax;
  }
  return renamed;
}

}  // namespace qordext::dos
