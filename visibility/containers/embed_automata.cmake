# cmake -DQVDFAC=... -DSOURCE=patterns.txt -DOUT=out.cpp -DWORKDIR=dir -P embed_automata.cmake
# Compiles each "NAME REGEX" line of SOURCE into its own automaton with qvdfac
# (over UTF-16 units, as the UTF-8 run reads them) and writes them, by name, into a C++ table.
file(STRINGS ${SOURCE} lines)
file(MAKE_DIRECTORY ${WORKDIR})
set(arrays "")
set(rows "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  if(NOT line MATCHES "^([A-Za-z0-9_]+)[ \t]+(.+)$")
    message(FATAL_ERROR "${SOURCE}: bad line: ${line}")
  endif()
  set(name ${CMAKE_MATCH_1})
  set(regex "${CMAKE_MATCH_2}")
  file(WRITE ${WORKDIR}/${name}.re "${regex}\n")
  execute_process(COMMAND ${QVDFAC} --alphabet utf16 ${WORKDIR}/${name}.re ${WORKDIR}/${name}.dfa
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "qvdfac failed on ${name}: ${err}")
  endif()
  file(READ ${WORKDIR}/${name}.dfa hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "alignas(16) const unsigned char k_${name}[] = {${bytes}};\n")
  string(APPEND rows "    {\"${name}\", k_${name}, sizeof(k_${name})},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE ${OUT}.tmp
  "// Generated from compliance_patterns.txt; do not edit.\n"
  "#include \"visibility/containers/compliance_automata.h\"\n\n"
  "namespace {\n${arrays}} // namespace\n\n"
  "const ComplianceAutomaton ComplianceAutomata[] = {\n${rows}};\n"
  "const ULONG ComplianceAutomatonCount = ${count};\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
