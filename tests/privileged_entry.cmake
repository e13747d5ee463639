# The privileged entry as a real process, run by privileged_entry_test (also
# as an unprivileged user, so it must be readable by everyone).
add_executable(banklift_privileged_entry ${CMAKE_CURRENT_SOURCE_DIR}/entry/privileged_entry_main.cpp)
target_link_libraries(banklift_privileged_entry PRIVATE liftcore)
target_compile_options(banklift_privileged_entry PRIVATE ${BANKLIFT_WARNINGS})
set_target_properties(banklift_privileged_entry PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/entry)
add_dependencies(privileged_entry_test banklift_privileged_entry)
