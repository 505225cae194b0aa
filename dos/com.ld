/* SPDX-License-Identifier: MIT */
/* A .COM program: one flat image that DOS loads at offset 100h of a segment,
   after the 256-byte program segment prefix, and starts at its first byte. */
OUTPUT_FORMAT(binary)
ENTRY(_start)
qordext_psp = 0;
SECTIONS
{
  . = 0x100;
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .init_array : { *(.init_array .init_array.*) }
  ASSERT(SIZEOF(.init_array) == 0, "nothing runs static constructors on DOS")
  .bss (NOLOAD) : {
    qordext_bss_start = .;
    *(.bss .bss.*) *(COMMON)
    qordext_bss_end = .;
  }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
