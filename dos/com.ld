/* SPDX-License-Identifier: MIT */
/* A .COM program: one flat image that DOS loads at offset 100h of a segment,
   after the 256-byte program segment prefix, and starts at its first byte.
   ld links it as an ELF program, since it drops the sections nothing calls
   (--gc-sections) only there; objcopy -O binary then writes the image
   (dos/CMakeLists.txt). */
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
  /* The stack stands above .bss, up to the end of the memory the program
     needs, qordext_memory_paragraphs (dos/memory.cmake, given to ld with
     --defsym, and stated in the documents); start-up gives the rest of its
     block back to DOS. It has 4 KB at least. A run uses at most 1,942 bytes
     of it (QSTACK.COM, built with QORDEXT_MEASURE_STACK, prints it;
     tests/dos_stack.sh keeps it under 2,500); the rest is room for
     interrupt handlers and resident programs, which run on it. */
  qordext_stack_size = 0x1000;
  qordext_memory_end = qordext_memory_paragraphs * 16;
  ASSERT(qordext_bss_end + qordext_stack_size <= qordext_memory_end,
         "the program and its stack need more memory: raise QORDEXT_DOS_MEMORY_PARAGRAPHS in dos/memory.cmake")
  ASSERT(qordext_memory_end < 0x10000, "a .COM program lives in one 64 KB segment")
}
