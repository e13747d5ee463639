# The desktop commands' logic, in its own library until the command table's
# library takes these sources.
file(GLOB LIFTDESK_COMMAND_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(liftdesk_commands STATIC ${LIFTDESK_COMMAND_SOURCES})
target_include_directories(liftdesk_commands PUBLIC ${CMAKE_SOURCE_DIR}/desktop)
target_compile_options(liftdesk_commands PRIVATE ${BANKLIFT_WARNINGS})
target_link_libraries(liftdesk_commands PUBLIC liftcore)
