# Browser tests of the desktop page: node --test with playwright-core driving
# Debian's chromium. The npm packages go into the build tree in a set-up
# step, so a fresh clone needs nothing beyond scripts/setup.
find_program(BANKLIFT_NODE node)
set(WEB_DIR ${CMAKE_CURRENT_SOURCE_DIR}/web)
set(WEB_MODULES ${CMAKE_BINARY_DIR}/web-node)
set(WEB_ARTIFACTS ${CMAKE_BINARY_DIR}/web-artifacts)

if(NOT BANKLIFT_NODE)
  message(WARNING "node not found: the page tests will fail (run scripts/setup)")
  set(BANKLIFT_NODE node)
endif()

add_test(NAME web.deps COMMAND ${WEB_DIR}/install-deps.sh ${WEB_MODULES})
set_tests_properties(web.deps PROPERTIES FIXTURES_SETUP web_deps TIMEOUT 600 LABELS web)

file(GLOB WEB_TEST_FILES CONFIGURE_DEPENDS ${WEB_DIR}/*.test.js)
foreach(test_file ${WEB_TEST_FILES})
  get_filename_component(name ${test_file} NAME_WE)
  add_test(NAME web.${name} COMMAND ${BANKLIFT_NODE} --test ${test_file})
  set_tests_properties(web.${name} PROPERTIES
    FIXTURES_REQUIRED web_deps
    LABELS web
    TIMEOUT 600
    COST 500
    ENVIRONMENT "NODE_PATH=${WEB_MODULES}/node_modules;BANKLIFT_WEB_ARTIFACTS=${WEB_ARTIFACTS}")
endforeach()
