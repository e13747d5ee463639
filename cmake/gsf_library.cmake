# The core reads MSI compound files with libgsf, which it loads when the
# first one is read rather than linking it: only that step needs it, and a
# program linked with it loads it and a dozen libraries it brings (GLib,
# GIO, libxml2, ...) at every start. BANKLIFT_GSF_LIBRARY is the file it
# loads, by absolute path: the one the library's own name (SONAME, or the
# install name on macOS) designates beside the library found now. Needs
# GSF_LINK_LIBRARIES from pkg_check_modules(GSF ... libgsf-1).
list(GET GSF_LINK_LIBRARIES 0 _gsf_found)
get_filename_component(_gsf_dir "${_gsf_found}" DIRECTORY)
set(BANKLIFT_GSF_LIBRARY "${_gsf_found}")
if(APPLE)
  execute_process(COMMAND otool -D "${_gsf_found}" OUTPUT_VARIABLE _gsf_names ERROR_QUIET)
  string(REGEX MATCH "\n([^\n]+)" _gsf_match "${_gsf_names}")
  if(CMAKE_MATCH_1)
    set(BANKLIFT_GSF_LIBRARY "${CMAKE_MATCH_1}")
  endif()
else()
  find_program(BANKLIFT_OBJDUMP NAMES objdump)
  if(BANKLIFT_OBJDUMP)
    execute_process(COMMAND ${BANKLIFT_OBJDUMP} -p "${_gsf_found}" OUTPUT_VARIABLE _gsf_names ERROR_QUIET)
    string(REGEX MATCH "SONAME +([^\n ]+)" _gsf_match "${_gsf_names}")
    if(CMAKE_MATCH_1)
      set(BANKLIFT_GSF_LIBRARY "${_gsf_dir}/${CMAKE_MATCH_1}")
    endif()
  endif()
endif()
