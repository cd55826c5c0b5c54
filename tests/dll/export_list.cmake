# Writes the export names of a .def file as C string literals, one a line, in the .def's order.
#   cmake -DDEF=qelalloc.def -DOUT=exports.inc -P export_list.cmake
file(STRINGS "${DEF}" lines)
set(in_exports FALSE)
set(text "// Made from ${DEF} when the program is built; do not edit.\n")
foreach(line IN LISTS lines)
  string(REGEX REPLACE ";.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "EXPORTS")
    set(in_exports TRUE)
  elseif(in_exports AND NOT line STREQUAL "")
    # "B = A" exports B.
    string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_]*" name "${line}")
    string(APPEND text "\"${name}\",\n")
  endif()
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
