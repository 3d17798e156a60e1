// The translation tables, linked in as read-only data.
  .section .rodata
  .global vlmr_translations_json
  .global vlmr_translations_json_end
  .global vlmr_translations_tsv
  .global vlmr_translations_tsv_end
vlmr_translations_json:
  .incbin VLMR_TRANSLATIONS_JSON
vlmr_translations_json_end:
  .byte 0
vlmr_translations_tsv:
  .incbin VLMR_TRANSLATIONS_TSV
vlmr_translations_tsv_end:
  .byte 0
  .section .note.GNU-stack,"",@progbits
