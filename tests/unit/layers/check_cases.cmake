# Runs the layer check on each small source tree under cases/ and compares the outcome with
# the table below: whether the check must fail, and the text its message must hold.
# cmake -DLAYERS=<cmake/layers.cmake> -DCASES=<cases dir> -P check_cases.cmake
cmake_policy(VERSION 3.25)
set(cases
  "upward|fail|log/log.cpp: log may not include \"config/config.h\" \\(config is a later layer\\)"
  "angle_upward|fail|registry/registry.h: registry may not include <zip/zip.h> \\(zip is a later layer\\)"
  "native_folder|fail|host_bus/bus.cpp: native may not include \"commands/command_table.h\""
  "unknown_folder|fail|sources/search.cpp: includes \"network/socket.h\", a folder with no place"
  "unplaced_folder|fail|widgets/widget.cpp: the folder `widgets` has no place in the layer order"
  "os_header|fail|config/config.cpp: includes <sys/stat.h>: system calls belong behind src/platform"
  "clean|pass|")
set(failures)
foreach(row IN LISTS cases)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 expect)
  list(GET fields 2 pattern)
  execute_process(COMMAND ${CMAKE_COMMAND} -DVELDRA_CHECK_ROOT=${CASES}/${name} -P ${LAYERS}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "pass" AND NOT rc EQUAL 0)
    list(APPEND failures "${name}: expected to pass, got:\n${err}")
  elseif(expect STREQUAL "fail")
    if(rc EQUAL 0)
      list(APPEND failures "${name}: expected to fail, but the check passed")
    elseif(NOT err MATCHES "${pattern}")
      list(APPEND failures "${name}: message lacks /${pattern}/:\n${err}")
    endif()
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
