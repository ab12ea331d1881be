# murl_embed(target VAR file...): turn files into read-only byte arrays that
# are compiled into the program, so nothing is read from disk at run time.
# Each file becomes `extern const unsigned char <sym>[]; extern const size_t <sym>_size;`
# with <sym> = "embedded_" + file name with non-identifier characters replaced.
function(murl_embed out_var)
  set(sources "")
  foreach(file ${ARGN})
    get_filename_component(name "${file}" NAME)
    string(MAKE_C_IDENTIFIER "embedded_${name}" sym)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${sym}.c")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYM=${sym} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
      DEPENDS "${file}" ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
      COMMENT "Embedding ${name}")
    list(APPEND sources "${out}")
  endforeach()
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()
