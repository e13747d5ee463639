# The configure-time check of the official values refuses malformed links
# and contact addresses.
add_test(NAME official.configure_checks
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/official/check_official_values.py
          ${CMAKE_COMMAND} ${CMAKE_SOURCE_DIR})
set_tests_properties(official.configure_checks PROPERTIES TIMEOUT 300)
