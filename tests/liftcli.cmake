# Tests of the command-line program: its library in process, and the built
# program as a child process.
if(TARGET liftcli)
  if(TARGET liftcli_test)
    target_link_libraries(liftcli_test PRIVATE liftcli)
  endif()
  if(TARGET banklift_cli_test)
    add_dependencies(banklift_cli_test banklift)
  endif()
endif()
