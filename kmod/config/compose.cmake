# The kernel-module build's configuration: ConfigZero with the back end's
# classes in its module and the back end's components and routes after it.
# cmake -DBASE=<configzero> -DCLASSES=<classes> -DTAIL=<components> -DOUT=<file> -P compose.cmake
file(READ ${BASE} base)
file(READ ${CLASSES} classes)
file(READ ${TAIL} tail)
string(REGEX MATCH "module \"[^\"]*\"[^{]*{\n" head "${base}")
if(head STREQUAL "")
  message(FATAL_ERROR "${BASE}: no module block")
endif()
string(FIND "${base}" "${head}" at)
string(LENGTH "${head}" length)
math(EXPR after "${at} + ${length}")
string(SUBSTRING "${base}" 0 ${after} before)
string(SUBSTRING "${base}" ${after} -1 rest)
file(WRITE ${OUT}.new "${before}${classes}${rest}${tail}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
