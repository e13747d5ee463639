# The stand-ins for macOS tools are checked as built, with real mounts.
add_test(NAME stand_ins.hdiutil
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/stand_ins/check_hdiutil.py
          ${BANKLIFT_STAND_IN_DIR}/hdiutil -v)
set_tests_properties(stand_ins.hdiutil PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)

# A copy of the hdiutil stand-in with its test point (stop_for_test), for
# the tests alone: the copy that build_config names has none.
if(TARGET banklift_hdiutil)
  add_executable(banklift_stoppable_hdiutil ${CMAKE_SOURCE_DIR}/stand-ins/hdiutil.cpp)
  set_target_properties(banklift_stoppable_hdiutil PROPERTIES OUTPUT_NAME hdiutil
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stoppable-stand-ins)
  target_compile_options(banklift_stoppable_hdiutil PRIVATE ${BANKLIFT_WARNINGS})
  target_compile_definitions(banklift_stoppable_hdiutil PRIVATE HDIUTIL_TEST_POINT)
  foreach(t hdiutil_test package_check_e2e_test)
    if(TARGET ${t})
      add_dependencies(${t} banklift_stoppable_hdiutil)
    endif()
  endforeach()
endif()
