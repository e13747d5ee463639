# The desktop commands' tests link the desktop library.
file(GLOB DESK_COMMAND_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/desk_*_test.cpp)
foreach(src ${DESK_COMMAND_TESTS})
  get_filename_component(name ${src} NAME_WE)
  target_link_libraries(${name} PRIVATE liftdesk)
endforeach()
# run_system's tests start the privileged entry through osascript.
add_dependencies(desk_privileged_request_test banklift_privileged_entry)
