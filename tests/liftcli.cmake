# Tests of the command-line program: its library in process, and the built
# program as a child process.
if(TARGET liftcli)
  foreach(t liftcli_test liftcli_plan_test)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE liftcli)
    endif()
  endforeach()
  if(TARGET banklift_cli_test)
    add_dependencies(banklift_cli_test banklift)
  endif()
endif()
