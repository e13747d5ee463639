# Runs the folder-layer check on made-up trees of the core and the programs:
# each case is a tree and the text the check must print ("" when it must pass).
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
    file(WRITE "${WORK}/${name}/${path}" "${text}\n")
  endforeach()
endfunction()

# expect(<case> <text or "">)
function(expect name wanted)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK}/${name} -P ${CHECK}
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
  liftcore/low/README.md "${low_readme}" liftcore/low/a.hpp "#include \"liftcore/low/b.hpp\"\n#include <string>"
  liftcore/high/README.md "${high_readme}"
  liftcore/high/c.cpp "#include \"liftcore/high/c.hpp\"\n#include \"liftcore/low/a.hpp\"\n#include \"build_config.hpp\""
  liftcore/high/c.hpp "#include \"d.hpp\"\n#include \"../low/a.hpp\"\n#include \"./d.hpp\"" liftcore/high/d.hpp "int d;"
  liftcore/data/x.json "{}"
  liftcli/README.md "Uses: liftcore" liftcli/main.cpp "#include \"liftcli/cli.hpp\"\n#include \"liftcore/high/c.hpp\""
  desktop/README.md "Uses: desktop/shell liftcore" desktop/main.cpp "#include \"desktop/shell/window.hpp\""
  desktop/ui/app.js "// no C++: no README needed"
  desktop/lib/README.md "Uses: liftcore" desktop/lib/a.cpp "#include \"liftcore/low/a.hpp\""
  desktop/shell/README.md "Uses: desktop/lib liftcore"
  desktop/shell/window.cpp "#include \"desktop/lib/a.hpp\"\n#include <gtk/gtk.h>")
expect(sound "")

tree(upward
  liftcore/low/README.md "${low_readme}" liftcore/low/a.cpp "  #  include \"liftcore/high/c.hpp\""
  liftcore/high/README.md "${high_readme}")
expect(upward "liftcore/low/a.cpp includes liftcore/high, which liftcore/low may not use (Uses: nothing)")

# A relative include, or a rooted one through "..", reaches the same folder
# as the rooted form and is held to the same line.
tree(relative
  liftcore/low/README.md "${low_readme}" liftcore/low/a.cpp "#include \"../high/c.hpp\""
  liftcore/low/b.cpp "#include <liftcore/low/../high/c.hpp>" liftcore/low/e.cpp "#include \"../../liftcore/high/c.hpp\""
  liftcore/high/README.md "${high_readme}" liftcore/high/c.hpp "int c;")
expect(relative "liftcore/low/a.cpp includes liftcore/high, which liftcore/low may not use (Uses: nothing)")
expect(relative "liftcore/low/b.cpp includes liftcore/high, which liftcore/low may not use (Uses: nothing)")
expect(relative "liftcore/low/e.cpp includes liftcore/high, which liftcore/low may not use (Uses: nothing)")

tree(outside
  liftcore/low/README.md "${low_readme}" liftcore/low/a.cpp "#include \"../../../elsewhere/x.hpp\"")
expect(outside "liftcore/low/a.cpp includes a header outside the source tree")

tree(program
  liftcore/low/README.md "${low_readme}" liftcore/low/a.cpp "#include \"desktop/liftdesk/app_state.hpp\"")
expect(program "liftcore/low/a.cpp includes a program")

tree(flat
  liftcore/low/README.md "${low_readme}" liftcore/low/a.cpp "#include \"liftcore/util.hpp\"")
expect(flat "includes a header outside the folders")

tree(no_readme liftcore/low/a.cpp "#include <string>")
expect(no_readme "liftcore/low has no README.md")

tree(no_uses liftcore/low/README.md "# low" liftcore/low/a.cpp "int x = 0")
expect(no_uses "liftcore/low/README.md has no Uses: line")

tree(unknown liftcore/low/README.md "# low\n\nUses: nowhere")
expect(unknown "uses an unknown folder: nowhere")

# The programs' folders are held to their lines too.
tree(program_upward
  desktop/lib/README.md "Uses: liftcore" desktop/lib/a.cpp "#include \"desktop/shell/window.hpp\""
  desktop/shell/README.md "Uses: desktop/lib" desktop/shell/window.cpp "int x = 0;")
expect(program_upward "desktop/lib/a.cpp includes desktop/shell, which desktop/lib may not use (Uses: liftcore)")

tree(program_core
  liftcore/low/README.md "${low_readme}"
  liftcli/README.md "Uses: nothing" liftcli/main.cpp "#include \"liftcore/low/a.hpp\"")
expect(program_core "liftcli/main.cpp includes liftcore/low, which liftcli may not use (Uses: nothing)")

tree(program_no_readme liftcli/main.cpp "int main() {}")
expect(program_no_readme "liftcli has no README.md")

# A cycle is refused even where no include follows it yet.
tree(cycle
  liftcore/low/README.md "Uses: high" liftcore/high/README.md "Uses: low")
expect(cycle "the Uses: lines form a cycle: liftcore/high -> liftcore/low -> liftcore/high")

tree(program_cycle
  liftcore/low/README.md "${low_readme}"
  desktop/lib/README.md "Uses: desktop/shell liftcore" desktop/lib/a.cpp "int x = 0;"
  desktop/shell/README.md "Uses: desktop/lib" desktop/shell/window.cpp "int x = 0;")
expect(program_cycle "the Uses: lines form a cycle: desktop/lib -> desktop/shell -> desktop/lib")
