// SPDX-License-Identifier: MIT
// Deleting a file for QNOERASE.COM, the test build: every delete is refused
// ("access denied"), as a NetWare drive refuses it to a user who may create,
// rename and write files there but not erase them. The old text file then
// cannot make way for the new one, which is written in its place behind the
// copy, and the copy cannot be removed after: the run must say so.
#include "dos.h"

namespace qordext::dos {

bool Delete(const char*, unsigned short& error) {
  error = 5;  // access denied
  return false;
}

}  // namespace qordext::dos
