# Tests of the command-line program: its library in process (the staging
# crash matrix too, whose readers include the plan subcommands), and the
# built program as a child process.
if(TARGET liftcli)
  foreach(t liftcli_test liftcli_plan_test stage_crash_test)
    if(TARGET ${t})
      target_link_libraries(${t} PRIVATE liftcli)
    endif()
  endforeach()
  # The program tests run the built program itself.
  foreach(t banklift_cli_reports_test banklift_cli_checks_test banklift_cli_staging_test banklift_cli_hostile_test
          banklift_cli_updater_test banklift_cli_ends_test)
    if(TARGET ${t})
      add_dependencies(${t} banklift)
    endif()
  endforeach()
endif()
