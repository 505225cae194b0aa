// SPDX-License-Identifier: MIT
// Writing the non-blank slots of a configuration image as the text file the
// host application imports with its /BIG option.
#pragma once

#include <cstdio>

#include "config_image.h"

namespace qordext {

// Writes the text of every non-blank slot to `output` (opened in binary mode)
// and echoes it on `echo`. In the file, each text of slots 1 to 19 is preceded
// by one line feed and nothing follows the last one; on the echo every text is
// preceded by "\n". Returns the number of slots written, 0 to SlotCount.
// Write errors are left on the streams for the caller to check.
int ExportSlots(const ConfigImage& image, std::FILE* output, std::FILE* echo = stdout);

}  // namespace qordext
