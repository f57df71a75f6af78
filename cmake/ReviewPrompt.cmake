# The reviewer prompts and the material limit, embedded as written in
# src/review_material/review-prompt.yml. Defines FENNELWICK_REVIEW_PROMPT_SOURCE:
# an assembler file that includes the file's bytes between
# fennelwick_review_prompt_begin and fennelwick_review_prompt_end.
set(FENNELWICK_REVIEW_PROMPT_FILE ${PROJECT_SOURCE_DIR}/src/review_material/review-prompt.yml)
set(FENNELWICK_REVIEW_PROMPT_SOURCE ${CMAKE_BINARY_DIR}/generated/review_prompt.S)
file(WRITE ${FENNELWICK_REVIEW_PROMPT_SOURCE}.in "\
  .section .rodata
  .global fennelwick_review_prompt_begin
  .global fennelwick_review_prompt_end
  .balign 16
fennelwick_review_prompt_begin:
  .incbin \"${FENNELWICK_REVIEW_PROMPT_FILE}\"
fennelwick_review_prompt_end:
  .byte 0
  .section .note.GNU-stack,\"\",@progbits
")
configure_file(${FENNELWICK_REVIEW_PROMPT_SOURCE}.in ${FENNELWICK_REVIEW_PROMPT_SOURCE} COPYONLY)
set_source_files_properties(${FENNELWICK_REVIEW_PROMPT_SOURCE} PROPERTIES
  OBJECT_DEPENDS ${FENNELWICK_REVIEW_PROMPT_FILE})
