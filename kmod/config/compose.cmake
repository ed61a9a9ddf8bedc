# The kernel-module build's configuration: ConfigZero with the back end's
# classes in its module, its receivers right after the module, the manager
# among the receivers of the host's system tags, the back end's sources and
# routes at the end, and without the eBPF build's synthetic PR2 actor, its
# configuration-state enhancer and its shared-object hash enhancer. A
# ConfigZero that no longer has what is edited here fails the build.
# cmake -DBASE=<configzero> -DCLASSES=<classes> -DHEAD=<receivers> -DTAIL=<components> -DOUT=<file> -P compose.cmake
file(READ ${BASE} text)
file(READ ${CLASSES} classes)
file(READ ${HEAD} head)
file(READ ${TAIL} tail)

string(REGEX MATCH "module \"[^\"]*\"[^{]*{\n" module "${text}")
if(module STREQUAL "")
  message(FATAL_ERROR "${BASE}: no module block")
endif()
string(FIND "${text}" "${module}" at)
string(LENGTH "${module}" length)
math(EXPR after "${at} + ${length}")
string(SUBSTRING "${text}" 0 ${after} before)
string(SUBSTRING "${text}" ${after} -1 rest)
# The module block ends at the first closing brace on a line of its own.
string(FIND "${rest}" "\n}\n" close)
if(close LESS 0)
  message(FATAL_ERROR "${BASE}: the module block does not end")
endif()
math(EXPR close "${close} + 3")
string(SUBSTRING "${rest}" 0 ${close} body)
string(SUBSTRING "${rest}" ${close} -1 rest)
set(text "${before}${classes}${body}${head}${rest}")

set(tags "route CurrentSystemTags {\n    node never {\n        no {\n            now ")
string(FIND "${text}" "${tags}" found)
if(found LESS 0)
  message(FATAL_ERROR "${BASE}: CurrentSystemTags is routed otherwise; kmod/config/compose.cmake needs its update")
endif()
string(REPLACE "${tags}" "${tags}kmodmanager now " text "${text}")

# This build has no synthetic PR2 actor: its class, its receiver and the
# routes' dispatches to it go.
foreach(pattern "\n *class SyntheticPR2Actor[^\n]*" "\nreceiver pr2 SyntheticPR2Actor[^\n]*" " now pr2 cookie [0-9]+")
  string(REGEX MATCH "${pattern}" found "${text}")
  if(found STREQUAL "")
    message(FATAL_ERROR "${BASE}: no '${pattern}'; kmod/config/compose.cmake needs its update")
  endif()
  string(REGEX REPLACE "${pattern}" "" text "${text}")
endforeach()

# Nor the configuration-state enhancer (this build reports no configuration
# state flags) or the shared objects' hash enhancer (its file hash cache is
# the eBPF build's): their records, receivers and dispatches go.
foreach(name statemap libhash)
  foreach(pattern "\ndata ${name}_config [^\n]*" "\nreceiver ${name} [^\n]*" " now ${name}")
    string(REGEX MATCH "${pattern}" found "${text}")
    if(found STREQUAL "")
      message(FATAL_ERROR "${BASE}: no '${pattern}'; kmod/config/compose.cmake needs its update")
    endif()
    string(REGEX REPLACE "${pattern}" "" text "${text}")
  endforeach()
endforeach()

file(WRITE ${OUT}.new "${text}${tail}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
