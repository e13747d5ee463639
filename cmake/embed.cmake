# Turns data files into one generated source that maps their relative names to bytes.
# g++ 12 has no #embed, so the bytes are written out as array initialisers.
# NAMESPACE and HEADER name the look-up function's namespace and the header
# that declares it (default: liftcore::embedded in liftcore/records/embedded.hpp).
function(banklift_embed output)
  cmake_parse_arguments(E "" "BASE;NAMESPACE;HEADER" "FILES;EXTRA" ${ARGN})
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
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} "-DPAIRS=${joined}"
      -DNAMESPACE=${E_NAMESPACE} -DHEADER=${E_HEADER} -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding data files" VERBATIM)
endfunction()
