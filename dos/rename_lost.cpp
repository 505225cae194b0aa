// SPDX-License-Identifier: MIT
// Renaming a file for QLOST.COM, the test build: the rename says it
// succeeded and does nothing, as DOSBox-X's rename does in a folder with no
// free entry (where it drops the file instead). The run must find the new
// text missing under its new name, and fail with the target as it was.
#include "dos.h"

namespace qordext::dos {

bool Rename(const char*, const char*, unsigned short& error) {
  error = 0;
  return true;
}

}  // namespace qordext::dos
