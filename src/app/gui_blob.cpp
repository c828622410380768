// The window's shared object, carried in the program file's read-only data so that a self-update
// still replaces one file. KV_GUI_OBJECT is its path at build time.
__asm__(
    "  .section .rodata.korvendal_gui,\"a\",@progbits\n"
    "  .balign 4096\n"
    "  .globl korvendal_gui_blob_begin\n"
    "korvendal_gui_blob_begin:\n"
    "  .incbin \"" KV_GUI_OBJECT
    "\"\n"
    "  .globl korvendal_gui_blob_end\n"
    "korvendal_gui_blob_end:\n"
    "  .previous\n");
