# The stand-ins for sw_vers, sysctl, arch and osascript, checked as built.
add_test(NAME stand_ins.platform_tools
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/stand_ins/check_platform_tools.py
          ${BANKLIFT_STAND_IN_DIR} ${BANKLIFT_MACOS_VERSION} -v)
set_tests_properties(stand_ins.platform_tools PROPERTIES TIMEOUT 600)

# The archive and copy stand-ins (pkgutil, tar, ditto, xattr) over bsdtar and cp.
add_test(NAME stand_ins.archive_tools
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/stand_ins/check_archive_tools.py
          ${BANKLIFT_STAND_IN_DIR} -v)
set_tests_properties(stand_ins.archive_tools PROPERTIES TIMEOUT 600)
