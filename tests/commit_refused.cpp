// SPDX-License-Identifier: MIT
// For the tests: a build of the tool whose every commit is refused, as
// Windows refuses to rename over a file that another program has opened
// since the run looked at it. Linked in place of the Windows port's Commit,
// it leaves the run the one way on: writing the target in place, behind the
// whole copy it has just made.
#include "output_port.h"

namespace qordext::port {

Result Commit() { return Result::Refused; }

}  // namespace qordext::port
