# The command-line program runs once per report and often prints a few
# lines: loading and binding its shared libraries (ICU, PCRE2, Expat, ...)
# made its start several times that of a trivial program. It links the
# static archives of these permissively licensed libraries instead, where
# the system has every one of them (Debian's -dev packages ship them), so
# that only the C and C++ runtimes are loaded at start and the linker takes
# only the objects the program uses. (libcrypto, and libgsf with GLib under
# the LGPL, stay shared and are loaded when first used:
# cmake/runtime_libraries.cmake.) The desktop program, the tests and the
# benchmarks keep the shared libraries.
#
# The price: a fix to one of these libraries reaches the command-line
# program when it is built again, not with the system's update.
option(BANKLIFT_STATIC_CLI_LIBRARIES "Link the command-line program with the static archives of its libraries" ON)

# In link order: each archive before the ones it uses.
set(_banklift_archive_names minizip pcre2-8 icui18n icuuc icudata z expat)
set(BANKLIFT_STATIC_ARCHIVES "")
set(BANKLIFT_HAVE_STATIC_ARCHIVES ${BANKLIFT_STATIC_CLI_LIBRARIES})
if(BANKLIFT_SANITIZE)
  # The sanitizer runtimes want the shared libraries they were built against.
  set(BANKLIFT_HAVE_STATIC_ARCHIVES OFF)
endif()
if(BANKLIFT_HAVE_STATIC_ARCHIVES)
  foreach(name ${_banklift_archive_names})
    string(MAKE_C_IDENTIFIER "${name}" id)
    find_library(BANKLIFT_ARCHIVE_${id} NAMES lib${name}.a)
    if(NOT BANKLIFT_ARCHIVE_${id})
      message(STATUS "lib${name}.a not found: the command-line program links the shared libraries")
      set(BANKLIFT_HAVE_STATIC_ARCHIVES OFF)
      break()
    endif()
    list(APPEND BANKLIFT_STATIC_ARCHIVES ${BANKLIFT_ARCHIVE_${id}})
  endforeach()
  list(APPEND BANKLIFT_STATIC_ARCHIVES Threads::Threads m ${CMAKE_DL_LIBS})
endif()

# Position-independent programs fix up every pointer in their data at start;
# with the archives linked in these are tens of thousands. Packed, their
# table is a few KiB to read instead of hundreds (where the linker and the C
# library know the packed form).
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" BANKLIFT_HAVE_PACKED_RELOCATIONS)

# Links `target` as the command-line program is linked: packed relocations,
# and with `archives`, the static archives (when they are all there).
function(banklift_program_linking target)
  cmake_parse_arguments(ARG "ARCHIVES" "" "" ${ARGN})
  if(BANKLIFT_HAVE_PACKED_RELOCATIONS)
    target_link_options(${target} PRIVATE "-Wl,-z,pack-relative-relocs")
  endif()
  if(ARG_ARCHIVES AND BANKLIFT_HAVE_STATIC_ARCHIVES)
    set_target_properties(${target} PROPERTIES BANKLIFT_STATIC_LIBRARIES ON)
  endif()
endfunction()
