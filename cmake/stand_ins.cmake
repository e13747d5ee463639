# macOS tools that Debian lacks are replaced by small programs of our own in
# stand-ins/: scripts copied into the build folder, and C++ sources built
# there; build_config.hpp points at them.
set(BANKLIFT_STAND_IN_DIR ${CMAKE_BINARY_DIR}/stand-ins)
file(GLOB _stand_in_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/stand-ins/*)
set(_stand_in_outputs "")
foreach(src ${_stand_in_sources})
  get_filename_component(name ${src} NAME)
  if(name MATCHES "\\.(md|txt|cpp)$")
    continue()
  endif()
  set(dst ${BANKLIFT_STAND_IN_DIR}/${name})
  add_custom_command(OUTPUT ${dst}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BANKLIFT_STAND_IN_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${dst}
    COMMAND chmod 0755 ${dst}
    DEPENDS ${src} VERBATIM)
  list(APPEND _stand_in_outputs ${dst})
endforeach()
add_custom_target(banklift_stand_ins ALL DEPENDS ${_stand_in_outputs})
# hdiutil runs three times in every check of an image: compiled, it starts
# in a millisecond where an interpreter took a large part of a second. It
# needs nothing but the C++ runtime.
if(NOT APPLE)
  add_executable(banklift_hdiutil stand-ins/hdiutil.cpp)
  set_target_properties(banklift_hdiutil PROPERTIES OUTPUT_NAME hdiutil
                        RUNTIME_OUTPUT_DIRECTORY ${BANKLIFT_STAND_IN_DIR})
  target_compile_options(banklift_hdiutil PRIVATE ${BANKLIFT_WARNINGS})
  add_dependencies(banklift_stand_ins banklift_hdiutil)
endif()
# The sw_vers stand-in answers the macOS version chosen at configure time,
# read from this file beside it.
file(CONFIGURE OUTPUT ${BANKLIFT_STAND_IN_DIR}/sw_vers.version CONTENT "${BANKLIFT_MACOS_VERSION}\n")

if(APPLE)
  set(BANKLIFT_TOOL_DIR_BIN /usr/bin)
  set(BANKLIFT_TOOL_DIR_SBIN /usr/sbin)
else()
  set(BANKLIFT_TOOL_DIR_BIN ${BANKLIFT_STAND_IN_DIR})
  set(BANKLIFT_TOOL_DIR_SBIN ${BANKLIFT_STAND_IN_DIR})
endif()

# Absolute paths of the platform tools. The privileged process runs some of
# these as root, so they are fixed at build time and never read from the
# environment.
if(APPLE)
  set(BANKLIFT_HDIUTIL /usr/bin/hdiutil)
  set(BANKLIFT_CODESIGN /usr/bin/codesign)
  set(BANKLIFT_OSASCRIPT /usr/bin/osascript)
  set(BANKLIFT_PKGUTIL /usr/sbin/pkgutil)
  set(BANKLIFT_XAR /usr/bin/xar)
  set(BANKLIFT_TAR /usr/bin/tar)
  set(BANKLIFT_DITTO /usr/bin/ditto)
  set(BANKLIFT_XATTR /usr/bin/xattr)
  set(BANKLIFT_SW_VERS /usr/bin/sw_vers)
  set(BANKLIFT_SYSCTL /usr/sbin/sysctl)
  set(BANKLIFT_ARCH /usr/bin/arch)
  set(BANKLIFT_OPEN /usr/bin/open)
  set(BANKLIFT_DEFAULTS /usr/bin/defaults)
else()
  foreach(tool hdiutil codesign osascript pkgutil xar tar ditto xattr sw_vers sysctl arch open)
    string(TOUPPER ${tool} upper)
    set(BANKLIFT_${upper} ${BANKLIFT_STAND_IN_DIR}/${tool})
  endforeach()
  # No stand-in: language detection falls back to the locale variables.
  set(BANKLIFT_DEFAULTS "")
endif()
set(BANKLIFT_ENV /usr/bin/env)
set(BANKLIFT_TRUE /usr/bin/true)
set(BANKLIFT_CURL /usr/bin/curl)
if(APPLE)
  set(BANKLIFT_STAND_IN_DIR_OR_EMPTY "")
else()
  set(BANKLIFT_STAND_IN_DIR_OR_EMPTY ${BANKLIFT_STAND_IN_DIR})
endif()
