# The media generator in tests/fixtures/ is checked against the real tools:
# every cabinet set it writes must be listed, tested and extracted by Debian's
# unshield exactly as described.
add_test(NAME fixtures.make_media
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/check_make_media.py -v)
set_tests_properties(fixtures.make_media PROPERTIES TIMEOUT 600)
