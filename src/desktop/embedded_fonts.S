// The three fonts, linked in as read-only data and registered from memory.
  .section .rodata
  .balign 16
  .global vlmr_font_regular
  .global vlmr_font_regular_end
  .global vlmr_font_medium
  .global vlmr_font_medium_end
  .global vlmr_font_cjk
  .global vlmr_font_cjk_end
vlmr_font_regular:
  .incbin VLMR_FONT_REGULAR
vlmr_font_regular_end:
  .balign 16
vlmr_font_medium:
  .incbin VLMR_FONT_MEDIUM
vlmr_font_medium_end:
  .balign 16
vlmr_font_cjk:
  .incbin VLMR_FONT_CJK
vlmr_font_cjk_end:
  .section .note.GNU-stack,"",@progbits
