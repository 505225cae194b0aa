/* SPDX-License-Identifier: MIT */
/* A DOS program that starts E:\QORDEXT.COM with its own command tail in a
   memory block of CHILD_PARAGRAPHS paragraphs (less what EXEC takes of it for
   the environment's copy), as a DOS program that shells
   out to a tool may leave it, with the memory above that block its own and
   filled with a pattern. It prints how many bytes of that memory changed,
   and ends with QORDEXT's status (127 when it could not start it). Assembled as a
   .COM program by dos_memory.sh:
     as --32 --defsym CHILD_PARAGRAPHS=N dos_parent.S, then ld to a flat image */
  .code16
  .text
  .globl _start
_start:
  cld
  movw $stack_top, %sp
  /* Keep only this program's own block: its code, data and stack. */
  movw $0x4A00, %ax
  movw $parent_paragraphs, %bx  /* (image_end + 15) / 16, set when linked */
  int $0x21
  jc failed
  /* The block QORDEXT is to get, then all the memory above it. */
  movw $0x4800, %ax
  movw $CHILD_PARAGRAPHS, %bx
  int $0x21
  jc failed
  movw %ax, child_block
  movw $0x4800, %ax
  movw $0xFFFF, %bx
  int $0x21                /* fails, with the largest block in BX */
  movw %bx, above_size
  movw $0x4800, %ax
  int $0x21
  jc failed
  movw %ax, above_block
  /* Any other free memory is taken too (FreeDOS may keep a block free
     below this program): freed, the child's block is then the only one. */
more:
  movw $0x4800, %ax
  movw $0xFFFF, %bx
  int $0x21                /* fails, with the largest block in BX */
  testw %bx, %bx
  jz taken
  movw $0x4800, %ax
  int $0x21
  jnc more
taken:
  /* The pattern, a paragraph at a time. */
  movw above_block, %dx
  movw above_size, %si
fill:
  movw %dx, %es
  xorw %di, %di
  movw $16, %cx
  movb $0xA5, %al
  rep stosb
  incw %dx
  decw %si
  jnz fill
  /* Freed, the child's block is the only free one: EXEC gives it to QORDEXT. */
  movw child_block, %es
  movw $0x4900, %ax
  int $0x21
  jc failed
  /* An environment with no variable, so that the copy EXEC makes of it
     takes a known size: the block left for QORDEXT is the rest. */
  movw $environment, %ax
  shrw $4, %ax
  movw %cs, %bx
  addw %bx, %ax
  movw %ax, parameters
  movw %cs, %ax
  movw %ax, %es
  movw %ax, tail_segment
  movw %ax, fcb1_segment
  movw %ax, fcb2_segment
  movw %sp, saved_sp
  movw $0x4B00, %ax
  movw $program, %dx
  movw $parameters, %bx
  int $0x21
  /* EXEC may change every register but CS and IP. */
  movw %cs, %bx
  movw %bx, %ds
  movw %bx, %es
  cli
  movw %bx, %ss
  movw saved_sp, %sp
  sti
  jc failed
  movw $0x4D00, %ax
  int $0x21
  movb %al, status
  /* The pattern, checked byte by byte: the bytes changed are counted. */
  movw above_block, %dx
  movw above_size, %si
  xorw %bp, %bp
check:
  movw %dx, %es
  xorw %di, %di
  movw $16, %cx
compare:
  cmpb $0xA5, %es:(%di)
  je same
  incw %bp
same:
  incw %di
  loop compare
  incw %dx
  decw %si
  jnz check
  /* The count, as five decimal digits. */
  movw %bp, %ax
  movw $count_end - 1, %di
  movw $10, %bx
digit:
  xorw %dx, %dx
  divw %bx
  addb $'0', %dl
  movb %dl, (%di)
  decw %di
  cmpw $count, %di
  jae digit
  movw $0x4000, %ax
  movw $1, %bx
  movw $changed_end - changed, %cx
  movw $changed, %dx
  int $0x21
  movb status, %al
  movb $0x4C, %ah
  int $0x21
failed:
  movw %cs, %bx
  movw %bx, %ds
  movw $0x4000, %ax
  movw $1, %bx
  movw $not_started_end - not_started, %cx
  movw $not_started, %dx
  int $0x21
  movw $0x4C7F, %ax
  int $0x21

program:     .asciz "E:\\QORDEXT.COM"
changed:     .ascii "\r\nBYTES CHANGED: "
count:       .ascii "00000"
count_end:   .ascii "\r\n"
changed_end:
not_started: .ascii "\r\nNOT STARTED\r\n"
not_started_end:
  .balign 2
/* EXEC's parameter block: the environment's segment, the command tail and
   the two FCBs, each as offset and segment. */
parameters:   .word 0
              .word 0x80
tail_segment: .word 0
              .word 0x5C
fcb1_segment: .word 0
              .word 0x6C
fcb2_segment: .word 0
child_block:  .word 0
above_block:  .word 0
above_size:   .word 0
saved_sp:     .word 0
status:       .byte 0
  .balign 16
environment: .byte 0, 0
  .balign 16
  .skip 512
stack_top:
  .globl image_end
image_end:
