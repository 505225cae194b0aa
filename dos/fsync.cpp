// SPDX-License-Identifier: MIT
// fsync, on DOS: in a file of its own, so that a test build links another in
// its place (fsync_break.cpp).
#include <unistd.h>

#include "dos.h"

int fsync(int handle) { return qordext::dos::Commit(handle) ? 0 : -1; }
