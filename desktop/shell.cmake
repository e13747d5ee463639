# The desktop program `banklift-desktop`: its GTK 3 + WebKitGTK 4.1 window
# and its start (main.cpp); the modes without a window are liftdesk's. All
# GTK and WebKit code lives here, not in liftdesk.
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

# The page, the bridge script and the window icon, compiled in.
set(DESKTOP_ICONS ${CMAKE_BINARY_DIR}/generated/icons)
add_custom_command(OUTPUT ${DESKTOP_ICONS}/icon.png ${DESKTOP_ICONS}/icon.icns
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/icons/make_icons.py ${DESKTOP_ICONS}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/icons/make_icons.py
  COMMENT "Drawing the program icon" VERBATIM)
add_custom_target(banklift_desktop_icons DEPENDS ${DESKTOP_ICONS}/icon.png ${DESKTOP_ICONS}/icon.icns)
set(DESKTOP_PAGE_FILES
  ${CMAKE_CURRENT_SOURCE_DIR}/ui/index.html
  ${CMAKE_CURRENT_SOURCE_DIR}/ui/app.js
  ${CMAKE_CURRENT_SOURCE_DIR}/ui/styles.css
  ${CMAKE_CURRENT_SOURCE_DIR}/ui/windows-v2.js
  ${CMAKE_CURRENT_SOURCE_DIR}/shell/bridge.js)
banklift_embed(${CMAKE_BINARY_DIR}/generated/desktop_page.cpp
  BASE ${CMAKE_CURRENT_SOURCE_DIR}
  FILES ${DESKTOP_PAGE_FILES}
  EXTRA "icons/icon.png=${DESKTOP_ICONS}/icon.png"
  NAMESPACE liftdesk::shell::embedded
  HEADER desktop/shell/page.hpp)

# Page serving: no GTK, so the tests link it directly.
add_library(banklift_shell STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/shell/page.cpp
  ${CMAKE_BINARY_DIR}/generated/desktop_page.cpp)
target_include_directories(banklift_shell PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(banklift_shell PUBLIC liftdesk liftcore)
target_compile_options(banklift_shell PRIVATE ${BANKLIFT_WARNINGS})

# The program. Its window source is compiled a second time, with the
# test-only hooks (WebKit snapshot, WebDriver automation, the file
# chooser's report), into a test
# program that is never installed; the product never carries them.
function(banklift_desktop_program target)
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/shell/window.cpp)
  target_link_libraries(${target} PRIVATE banklift_shell PkgConfig::WEBKITGTK)
  target_compile_options(${target} PRIVATE ${BANKLIFT_WARNINGS})
endfunction()

banklift_desktop_program(banklift-desktop)
install(TARGETS banklift-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

option(BANKLIFT_DESKTOP_TEST_HOOKS "Build the window test program with its snapshot, automation and chooser hooks" ON)
if(BANKLIFT_DESKTOP_TEST_HOOKS)
  banklift_desktop_program(banklift-desktop-testhooks)
  target_compile_definitions(banklift-desktop-testhooks PRIVATE BANKLIFT_TEST_HOOKS=1)
endif()
