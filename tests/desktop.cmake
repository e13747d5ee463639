# Tests of the desktop library: the command table runs in-process with
# recording doubles of the window. They read the page's contract file.
if(TARGET liftdesk)
  file(GLOB LIFTDESK_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/liftdesk_*_test.cpp)
  foreach(src ${LIFTDESK_TEST_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    target_link_libraries(${name} PRIVATE liftdesk)
    target_compile_definitions(${name} PRIVATE
      BANKLIFT_CONTRACT_FILE="${CMAKE_CURRENT_SOURCE_DIR}/contract/commands.json"
      BANKLIFT_STAND_IN_OPEN="${BANKLIFT_STAND_IN_DIR}/open")
  endforeach()
endif()
