# The stand-ins for macOS tools are checked as built, with real mounts.
add_test(NAME stand_ins.hdiutil
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/stand_ins/check_hdiutil.py
          ${BANKLIFT_STAND_IN_DIR}/hdiutil -v)
set_tests_properties(stand_ins.hdiutil PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
