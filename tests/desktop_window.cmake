# The desktop program as a process: the real window under an Xvfb server that
# each test starts for itself (smoke run, preview screenshots, start without a
# display) and the two modes without a window. Label "desktop-window" runs
# them apart:
#   ctest -L desktop-window
# The entry's mode choice and the page files are also tested in-process
# (desktop_entry_test).
target_link_libraries(desktop_entry_test PRIVATE banklift_shell)

set(DESKTOP_WINDOW_TEST ${CMAKE_CURRENT_SOURCE_DIR}/desktop/window_test.py)
set(DESKTOP_WINDOW_ENV
  "BANKLIFT_DESKTOP=$<TARGET_FILE:banklift-desktop>"
  "BANKLIFT_DESKTOP_HOOKS=$<TARGET_FILE:banklift-desktop-testhooks>"
  "BANKLIFT_MAKE_MEDIA=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/make_media.py"
  "BANKLIFT_DESKTOP_ARTIFACTS=${CMAKE_BINARY_DIR}/desktop-artifacts")

set(DESKTOP_WINDOW_CASES
    WindowTests.test_smoke_run
    WindowTests.test_smoke_run_without_report_fails
    WindowTests.test_stop_signal_ends_cleanly
    WindowTests.test_without_display_one_line
    WindowTests.test_foreign_forms_open_the_window
    ModeTests.test_check_report
    ModeTests.test_check_report_refusals
    ModeTests.test_system_operation_refuses_an_ordinary_user)
# The screenshots and the file chooser need the test program's hooks.
if(BANKLIFT_DESKTOP_TEST_HOOKS)
  foreach(language zh-CN ja ko en es pt-BR)
    list(APPEND DESKTOP_WINDOW_CASES WindowTests.test_preview_${language})
  endforeach()
  list(APPEND DESKTOP_WINDOW_CASES WindowTests.test_file_chooser_follows_the_language)
endif()

foreach(case ${DESKTOP_WINDOW_CASES})
  string(REGEX REPLACE "^.*\\.test_" "" short ${case})
  add_test(NAME desktop.${short} COMMAND ${Python3_EXECUTABLE} ${DESKTOP_WINDOW_TEST} ${case})
  set_tests_properties(desktop.${short} PROPERTIES
    LABELS desktop-window TIMEOUT 600 ENVIRONMENT "${DESKTOP_WINDOW_ENV}")
endforeach()

# The real window through WebKit's WebDriver server, which starts the test
# program itself (automation is allowed only there): the main road with the
# modal dialog by keyboard, two stop signals during a hanging batch, and the
# next start after a forced end beside a copy that keeps running (both
# skipped where FUSE is unavailable). That last one runs in the plain build
# only: under the sanitizers the WebDriver server dropped the running copy's
# session ("page crash or hang") while the other copies ran, which leaves it
# nothing to show; the sweep itself is tested there by the core's tests.
set(DESKTOP_DRIVER_CASES main_road second_signal_ends_a_hanging_batch)
if(NOT BANKLIFT_SANITIZE)
  list(APPEND DESKTOP_DRIVER_CASES next_start_sweeps_what_a_forced_end_left)
endif()
if(BANKLIFT_DESKTOP_TEST_HOOKS)
  foreach(case ${DESKTOP_DRIVER_CASES})
    add_test(NAME desktop.webdriver_${case}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/desktop/webdriver_test.py DriverTests.test_${case})
    set_tests_properties(desktop.webdriver_${case} PROPERTIES
      LABELS desktop-window TIMEOUT 600 ENVIRONMENT "${DESKTOP_WINDOW_ENV}"
      SKIP_REGULAR_EXPRESSION "skipped '")
  endforeach()
endif()
