# Writes OUTPUT: a C++ source holding every file directly in SOURCE_DIR and
# in BUILT_DIR (files the build made, such as the joined page) as a byte
# array, addressed as "embedded/<file name>". Bytes are copied exactly as
# stored; folders are left out.
cmake_minimum_required(VERSION 3.21)

file(GLOB sources LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
file(GLOB built LIST_DIRECTORIES false RELATIVE ${BUILT_DIR} ${BUILT_DIR}/*)
set(files ${sources} ${built})
list(SORT files)
set(body "// Generated from installer/embedded by cmake/embed.cmake; do not edit.\n#include <cstddef>\n#include <string_view>\n\nnamespace embedded_data {\nnamespace {\n")
set(table "")
set(i 0)
foreach(name IN LISTS files)
  if(name IN_LIST sources AND name IN_LIST built)
    message(FATAL_ERROR "\"${name}\" is both in ${SOURCE_DIR} and made by the build")
  elseif(name IN_LIST sources)
    file(READ ${SOURCE_DIR}/${name} hex HEX)
  else()
    file(READ ${BUILT_DIR}/${name} hex HEX)
  endif()
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Break the initialiser into lines of 16 bytes so the source stays readable.
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n  " bytes "${bytes}")
  string(APPEND body "const char file${i}[] = {\n  ${bytes}0};\n")
  string(APPEND table "    {\"embedded/${name}\", std::string_view(file${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nstruct entry {\n  std::string_view name;\n  std::string_view bytes;\n};\n\nextern const entry entries[] = {\n${table}    {std::string_view(), std::string_view()}};\n\n}  // namespace embedded_data\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
