# The core's folders and modules. A module is a header `<folder>/<name>.hpp`
# with its sources: `<name>.cpp` and the sections of a long module,
# `<name>_<section>.cpp` beside its header, that have no header of their own.
# A section belongs to the longest module name that prefixes it, so
# `authorizer_package_zip.cpp` is a section of `authorizer_package`, never of
# `authorizer`.

set(LIFTCORE_DIR ${CMAKE_CURRENT_LIST_DIR}/../liftcore)
cmake_path(NORMAL_PATH LIFTCORE_DIR)

# liftcore_module_sources(<module> <out-var>)
function(liftcore_module_sources module out)
  file(GLOB candidates ${LIFTCORE_DIR}/*/${module}.cpp ${LIFTCORE_DIR}/*/${module}_*.cpp)
  set(result "")
  foreach(source ${candidates})
    get_filename_component(dir "${source}" DIRECTORY)
    get_filename_component(stem "${source}" NAME_WE)
    if(NOT EXISTS "${dir}/${module}.hpp")
      continue()
    endif()
    if(stem STREQUAL module)
      list(APPEND result "${source}")
      continue()
    endif()
    if(EXISTS "${dir}/${stem}.hpp")
      continue()
    endif()
    # A longer module whose name prefixes the section owns it.
    string(LENGTH "${module}_" skip)
    string(SUBSTRING "${stem}" ${skip} -1 rest)
    string(REPLACE "_" ";" parts "${rest}")
    list(POP_BACK parts)
    set(owner "${module}")
    set(longer_owner FALSE)
    foreach(part ${parts})
      string(APPEND owner "_${part}")
      if(EXISTS "${dir}/${owner}.hpp")
        set(longer_owner TRUE)
      endif()
    endforeach()
    if(NOT longer_owner)
      list(APPEND result "${source}")
    endif()
  endforeach()
  if(NOT result)
    message(FATAL_ERROR "No sources of the core module ${module}")
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The system seam (base/host_os) compiles one branch file of three: the macOS
# one on a Mac, the Linux one on Linux unless <force-posix> asks for the plain
# POSIX one, which any other system takes too. Takes the other two out of the
# list of sources in <sources-var>.
#
# liftcore_host_branch_sources(<sources-var> <force-posix>)
function(liftcore_host_branch_sources sources_var force_posix)
  if(APPLE)
    set(branch macos)
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT force_posix)
    set(branch linux)
  else()
    set(branch posix)
  endif()
  set(sources ${${sources_var}})
  list(FILTER sources EXCLUDE REGEX "/base/host_os_(linux|macos|posix)\\.cpp$")
  list(APPEND sources ${LIFTCORE_DIR}/base/host_os_${branch}.cpp)
  set(${sources_var} ${sources} PARENT_SCOPE)
endfunction()
