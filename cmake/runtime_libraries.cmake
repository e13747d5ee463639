# Libraries the core loads when it first needs them rather than linking
# them, so that a program pays for them only in the runs that use them:
# libcrypto (SHA-256, random bytes: the runs that hash), libgsf (the MSI
# reader, with GLib, GIO and libxml2 behind it). Each is loaded by absolute
# path, the file that the library's own name (SONAME, or the install name on
# macOS) designates beside the library found now; the core includes only
# their headers and opens them through liftcore/base/runtime_library.

# banklift_runtime_library(<out-var> <library file found at configure time>)
function(banklift_runtime_library out found)
  get_filename_component(dir "${found}" DIRECTORY)
  set(result "${found}")
  if(APPLE)
    execute_process(COMMAND otool -D "${found}" OUTPUT_VARIABLE names ERROR_QUIET)
    if(names MATCHES "\n([^\n]+)")
      set(result "${CMAKE_MATCH_1}")
    endif()
  else()
    find_program(BANKLIFT_OBJDUMP NAMES objdump)
    if(BANKLIFT_OBJDUMP)
      execute_process(COMMAND ${BANKLIFT_OBJDUMP} -p "${found}" OUTPUT_VARIABLE names ERROR_QUIET)
      if(names MATCHES "SONAME +([^\n ]+)")
        set(result "${dir}/${CMAKE_MATCH_1}")
      endif()
    endif()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Needs find_package(OpenSSL) and pkg_check_modules(GSF ... libgsf-1).
banklift_runtime_library(BANKLIFT_CRYPTO_LIBRARY "${OPENSSL_CRYPTO_LIBRARY}")
list(GET GSF_LINK_LIBRARIES 0 _banklift_gsf_found)
banklift_runtime_library(BANKLIFT_GSF_LIBRARY "${_banklift_gsf_found}")
