# The desktop commands' tests link the desktop library.
foreach(name desk_scan_test desk_install_prep_test desk_batch_command_test desk_system_command_test
             desk_extract_commands_test)
  if(TARGET ${name})
    target_link_libraries(${name} PRIVATE liftdesk_commands)
  endif()
endforeach()
if(TARGET desk_system_command_test)
  add_dependencies(desk_system_command_test banklift_privileged_entry)
endif()
