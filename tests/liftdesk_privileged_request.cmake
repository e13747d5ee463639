# run_system's tests start the privileged entry through osascript.
if(TARGET liftdesk_privileged_request_test)
  add_dependencies(liftdesk_privileged_request_test banklift_privileged_entry)
endif()
