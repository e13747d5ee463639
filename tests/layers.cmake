# The folder-layer check of the core and the programs, on small trees made by the test.
add_test(NAME layers_check
  COMMAND ${CMAKE_COMMAND} -DCHECK=${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
          -DWORK=${CMAKE_CURRENT_BINARY_DIR}/layers_check -P ${CMAKE_CURRENT_SOURCE_DIR}/support/layers_check_test.cmake)
