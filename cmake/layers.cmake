# The module layers of src/, lowest first. A file may include headers of its own layer and
# of the layers before it, never of a later one. A layer is one folder of the same name
# unless VELDRA_LAYER_FOLDERS_<layer> lists its folders. Folders in VELDRA_LAYER_PUBLIC
# hold the public extension API and may be included from any layer.
#
# Used two ways:
#   include(cmake/layers.cmake) then veldra_check_layers(<root> <result-var>)
#   cmake -DVELDRA_CHECK_ROOT=<root> -P cmake/layers.cmake   (fails on the first bad tree)
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

set(VELDRA_LAYERS
    platform shell_api json log config registry zip install http sources native commands
    shell_core shell app)
set(VELDRA_LAYER_FOLDERS_native caphost host_bus host_cmd)
set(VELDRA_LAYER_PUBLIC quarn)

# Operating-system headers belong to the platform layer: only src/platform (one file per
# system, <name>_posix.cpp beside <name>_win32.cpp), the GTK shell and the program's entry
# point may include <unistd.h>, <dlfcn.h>, <fcntl.h>, <dirent.h> or <sys/...>. Everything
# else reaches the system through std::filesystem and the platform headers.
set(VELDRA_OS_HEADER_FOLDERS platform shell)
set(VELDRA_OS_HEADER_FILES app/main.cpp)
# Files that still make their own system calls, to be moved behind src/platform; the list
# only shrinks.
set(VELDRA_OS_HEADER_PENDING
    app/cli.cpp app/cli_trust.cpp app/pack_check.cpp commands/restart.cpp
    install/installer.cpp install/verify.cpp log/log.cpp zip/zip.cpp)

# Sets <out> to the list of problems found under <root> (empty when the tree obeys the
# order). Every #include "<folder>/..." or #include <<folder>/...> naming a folder of a
# layer is checked; a quoted include of a folder that is in no layer is a problem too, so
# that a new folder has to be given its place first.
function(veldra_check_layers root out)
  set(rank 0)
  foreach(layer IN LISTS VELDRA_LAYERS)
    set(folders ${layer})
    if(DEFINED VELDRA_LAYER_FOLDERS_${layer})
      set(folders ${VELDRA_LAYER_FOLDERS_${layer}})
    endif()
    foreach(folder IN LISTS folders)
      set(rank_${folder} ${rank})
      set(layer_${folder} ${layer})
    endforeach()
    math(EXPR rank "${rank} + 1")
  endforeach()

  set(problems)
  file(GLOB_RECURSE files RELATIVE ${root} ${root}/*.h ${root}/*.hpp ${root}/*.c ${root}/*.cpp)
  list(SORT files)
  foreach(rel IN LISTS files)
    string(REGEX MATCH "^[^/]+" folder "${rel}")
    if(rel STREQUAL folder)
      continue()  # a file beside the folders belongs to no layer
    endif()
    if(NOT DEFINED rank_${folder})
      list(APPEND problems "${rel}: the folder `${folder}` has no place in the layer order")
      continue()
    endif()
    if(NOT folder IN_LIST VELDRA_OS_HEADER_FOLDERS AND NOT rel IN_LIST VELDRA_OS_HEADER_FILES
       AND NOT rel IN_LIST VELDRA_OS_HEADER_PENDING)
      file(STRINGS ${root}/${rel} os_includes
           REGEX "^[ \t]*#[ \t]*include[ \t]*<(unistd|dlfcn|fcntl|dirent|sys/[A-Za-z0-9_]+)\\.h>")
      foreach(line IN LISTS os_includes)
        string(REGEX MATCH "<[^>]+>" spelled "${line}")
        list(APPEND problems "${rel}: includes ${spelled}: system calls belong behind src/platform")
      endforeach()
    endif()
    file(STRINGS ${root}/${rel} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][A-Za-z0-9_]+/")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "[\"<]([A-Za-z0-9_]+)/[^\">]*[\">]" spelled "${line}")
      set(target ${CMAKE_MATCH_1})
      string(SUBSTRING "${spelled}" 0 1 opener)
      if(target IN_LIST VELDRA_LAYER_PUBLIC)
        continue()
      endif()
      if(NOT DEFINED rank_${target})
        if(opener STREQUAL "\"")
          list(APPEND problems "${rel}: includes ${spelled}, a folder with no place in the layer order")
        endif()
        continue()
      endif()
      if(rank_${target} GREATER rank_${folder})
        list(APPEND problems
             "${rel}: ${layer_${folder}} may not include ${spelled} (${layer_${target}} is a later layer)")
      endif()
    endforeach()
  endforeach()
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VELDRA_CHECK_ROOT)
  veldra_check_layers(${VELDRA_CHECK_ROOT} problems)
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "include against the layer order:\n  ${text}")
  endif()
endif()
