# Writes OUTPUT: the page in PAGE_DIR as one self-contained document.
# PAGE_DIR/index.html names the other files of the page, and the build puts
# each one in place of the tag that names it:
#   <link rel="stylesheet" href="NAME">  becomes  <style>\nTEXT</style>
#   <script src="NAME"></script>         becomes  <script>\nTEXT</script>
# in the order the tags stand. Everything else is copied exactly as stored,
# so the same sources always give the same bytes. Every file of PAGE_DIR
# must be named by a tag, and no text may close its element early.
cmake_minimum_required(VERSION 3.21)

file(READ ${PAGE_DIR}/index.html page)
string(REGEX MATCHALL "<link rel=\"stylesheet\" href=\"[^\"]+\">|<script src=\"[^\"]+\"></script>" tags "${page}")
set(used index.html)
foreach(tag IN LISTS tags)
  string(REGEX REPLACE "^<(link|script) [a-z=\" ]*(href|src)=\"([^\"]+)\".*$" "\\3" name "${tag}")
  string(REGEX REPLACE "^<(link|script) .*$" "\\1" kind "${tag}")
  if(kind STREQUAL "link")
    set(element style)
  else()
    set(element script)
  endif()
  if(NOT name MATCHES "^[A-Za-z0-9_-]+\\.(css|js)$" OR NOT EXISTS ${PAGE_DIR}/${name})
    message(FATAL_ERROR "${PAGE_DIR}/index.html names \"${name}\", which is not a file of the page")
  endif()
  if(name IN_LIST used)
    message(FATAL_ERROR "${PAGE_DIR}/index.html names \"${name}\" twice")
  endif()
  list(APPEND used ${name})
  file(READ ${PAGE_DIR}/${name} text)
  string(TOLOWER "${text}" lower)
  string(FIND "${lower}" "</${element}" closing)
  if(NOT closing EQUAL -1)
    message(FATAL_ERROR "${PAGE_DIR}/${name} holds \"</${element}\", which would end its element in the page")
  endif()
  string(REPLACE "${tag}" "<${element}>\n${text}</${element}>" page "${page}")
endforeach()
file(GLOB files LIST_DIRECTORIES false RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
foreach(name IN LISTS files)
  if(NOT name IN_LIST used)
    message(FATAL_ERROR "${PAGE_DIR}/${name} is not named in ${PAGE_DIR}/index.html")
  endif()
endforeach()
file(WRITE ${OUTPUT}.tmp "${page}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
