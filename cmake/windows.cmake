# The Windows build of the core and veldra-cli (cross-compiled with
# cmake/toolchains/mingw-w64-x86_64.cmake). The libraries the Linux build finds with
# pkg-config come from Windows itself here; the imported targets keep the Linux names so
# every module's CMakeLists reads the same on both systems:
#   PkgConfig::ZLIB     zlib, from Debian's mingw-w64 zlib package
#   PkgConfig::OPENSSL  CNG (bcrypt), for SHA-256 and ECDSA P-256 (base64 and PEM are our own)
#   PkgConfig::GLIB     NormalizeString and LCMapStringEx (normaliz, kernel32) for NFC and case folding
#   PkgConfig::CURL     WinHTTP
# nlohmann/json and fmt are header-only here (fmt in its header-only mode), read from the
# build machine's headers through a folder that holds only them, so no Linux system header
# ever comes before mingw's.
if(VELDRA_BUILD_SHELL)
  message(FATAL_ERROR "the window program is not built for Windows yet: configure with "
                      "-DVELDRA_BUILD_SHELL=OFF (the core and veldra-cli)")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
# Unicode (wide) Win32 calls everywhere, Windows 10 headers, no min/max macros.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

find_package(Threads REQUIRED)

set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
foreach(dir nlohmann fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (run scripts/setup.sh)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${_host_headers}/${dir} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_host_headers}
  INTERFACE_INCLUDE_DIRECTORIES ${_host_headers})
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_host_headers}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

find_library(VELDRA_MINGW_ZLIB NAMES libz.a z REQUIRED)
add_library(PkgConfig::ZLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::ZLIB PROPERTIES INTERFACE_LINK_LIBRARIES ${VELDRA_MINGW_ZLIB})
add_library(PkgConfig::OPENSSL INTERFACE IMPORTED)
set_target_properties(PkgConfig::OPENSSL PROPERTIES INTERFACE_LINK_LIBRARIES "bcrypt")
add_library(PkgConfig::GLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::GLIB PROPERTIES INTERFACE_LINK_LIBRARIES normaliz)
add_library(PkgConfig::CURL INTERFACE IMPORTED)
set_target_properties(PkgConfig::CURL PROPERTIES INTERFACE_LINK_LIBRARIES "winhttp;ws2_32")

# GoogleTest from Debian's sources (package googletest), built with the project's compiler.
if(VELDRA_BUILD_TESTS)
  set(VELDRA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  if(NOT EXISTS ${VELDRA_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "${VELDRA_GTEST_SOURCE} holds no GoogleTest sources (run scripts/setup.sh)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VELDRA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endif()
