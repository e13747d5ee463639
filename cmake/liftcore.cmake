# The core's folders and modules. A module is a header `<folder>/<name>.hpp`
# with its sources: `<name>.cpp` and the sections of a long module,
# `<name>_<section>.cpp`, that have no header of their own.

set(LIFTCORE_DIR ${CMAKE_CURRENT_LIST_DIR}/../liftcore)
cmake_path(NORMAL_PATH LIFTCORE_DIR)

# liftcore_module_sources(<module> <out-var>)
function(liftcore_module_sources module out)
  file(GLOB candidates ${LIFTCORE_DIR}/*/${module}.cpp ${LIFTCORE_DIR}/*/${module}_*.cpp)
  set(result "")
  foreach(source ${candidates})
    get_filename_component(dir "${source}" DIRECTORY)
    get_filename_component(stem "${source}" NAME_WE)
    if(stem STREQUAL module OR NOT EXISTS "${dir}/${stem}.hpp")
      list(APPEND result "${source}")
    endif()
  endforeach()
  if(NOT result)
    message(FATAL_ERROR "No sources of the core module ${module}")
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
