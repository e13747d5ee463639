# Runs the core's folder-layer check on made-up trees: each case is a tree and
# the text the check must print ("" when it must pass).
cmake_minimum_required(VERSION 3.25)

# tree(<case> <file> <contents> ...): a fresh tree under WORK/<case>.
function(tree name)
  file(REMOVE_RECURSE "${WORK}/${name}")
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} path)
    list(GET args ${j} text)
    file(WRITE "${WORK}/${name}/liftcore/${path}" "${text}\n")
  endforeach()
endfunction()

# expect(<case> <text or "">)
function(expect name wanted)
  execute_process(COMMAND ${CMAKE_COMMAND} -DCORE=${WORK}/${name}/liftcore -P ${CHECK}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(wanted STREQUAL "")
    if(NOT code EQUAL 0)
      message(FATAL_ERROR "${name}: the check refused a sound tree:\n${err}")
    endif()
  else()
    string(FIND "${err}" "${wanted}" at)
    if(code EQUAL 0 OR at EQUAL -1)
      message(FATAL_ERROR "${name}: wanted a refusal with \"${wanted}\", got ${code}:\n${err}")
    endif()
  endif()
endfunction()

set(low_readme "# low\n\nUses: nothing")
set(high_readme "# high\n\nUses: low")

tree(sound
  low/README.md "${low_readme}" low/a.hpp "#include \"liftcore/low/b.hpp\"\n#include <string>"
  high/README.md "${high_readme}" high/c.cpp "#include \"liftcore/high/c.hpp\"\n#include \"liftcore/low/a.hpp\"\n#include \"build_config.hpp\""
  data/x.json "{}")
expect(sound "")

tree(upward
  low/README.md "${low_readme}" low/a.cpp "  #  include \"liftcore/high/c.hpp\""
  high/README.md "${high_readme}")
expect(upward "liftcore/low/a.cpp includes liftcore/high, which low may not use (Uses: nothing)")

tree(program
  low/README.md "${low_readme}" low/a.cpp "#include \"desktop/liftdesk/app_state.hpp\"")
expect(program "liftcore/low/a.cpp includes a program")

tree(flat
  low/README.md "${low_readme}" low/a.cpp "#include \"liftcore/util.hpp\"")
expect(flat "includes a header outside the folders")

tree(no_readme low/a.cpp "#include <string>")
expect(no_readme "liftcore/low has no README.md")

tree(no_uses low/README.md "# low" low/a.cpp "int x = 0")
expect(no_uses "liftcore/low/README.md has no Uses: line")

tree(unknown low/README.md "# low\n\nUses: nowhere")
expect(unknown "uses an unknown folder: nowhere")
