# A git checkout reports its commit. Anything else (an exported source tree) reports a
# SHA-1 over the names and contents of its source files, so the text still identifies
# the tree it was built from.
execute_process(COMMAND git -C ${SRC} rev-parse HEAD
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "")
endif()
string(LENGTH "${rev}" len)
if(NOT len EQUAL 40)
  file(GLOB_RECURSE files RELATIVE ${SRC}
       ${SRC}/CMakeLists.txt ${SRC}/cmake/* ${SRC}/include/* ${SRC}/foundation/* ${SRC}/model/*
       ${SRC}/timeline/* ${SRC}/audio/* ${SRC}/scripting/* ${SRC}/engine/*)
  list(SORT files)
  set(manifest "")
  foreach(f IN LISTS files)
    file(SHA1 ${SRC}/${f} h)
    string(APPEND manifest "${h}  ${f}\n")
  endforeach()
  string(SHA1 rev "${manifest}")
endif()
set(text "#define TQ_REVISION \"${rev}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
