# Turns data files into one generated source that maps their relative names to bytes.
# g++ 12 has no #embed, so the bytes are written out as array initialisers.
function(banklift_embed output)
  cmake_parse_arguments(E "" "BASE" "FILES;EXTRA" ${ARGN})
  set(pairs "")
  set(deps "")
  foreach(f ${E_FILES})
    file(RELATIVE_PATH rel ${E_BASE} ${f})
    list(APPEND pairs "${rel}=${f}")
    list(APPEND deps ${f})
  endforeach()
  foreach(p ${E_EXTRA})
    list(APPEND pairs "${p}")
    string(REGEX REPLACE "^[^=]*=" "" f "${p}")
    list(APPEND deps ${f})
  endforeach()
  string(REPLACE ";" "|" joined "${pairs}")
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} "-DPAIRS=${joined}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding data files" VERBATIM)
endfunction()
