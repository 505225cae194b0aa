#!/bin/sh
# SPDX-License-Identifier: MIT
# QORDEXT.COM stays under 8 KiB, as the DOS readme promises ("under 8 KB").
#   dos_size.sh QORDEXT.COM
set -eu
size=$(wc -c <"$1")
echo "dos_size: QORDEXT.COM is $size bytes"
[ "$size" -lt 8192 ] || { echo "dos_size: $size bytes, not under 8192" >&2; exit 1; }
