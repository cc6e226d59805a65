# Builds the host page (ui-host/dist) with npm whenever its sources change, so the program
# always embeds the page it was built with. `ui_host_dist` is the target to depend on.
find_program(VELDRA_NPM npm REQUIRED)
set(VELDRA_UI_DIR ${CMAKE_SOURCE_DIR}/ui-host)
file(GLOB_RECURSE VELDRA_UI_SOURCES CONFIGURE_DEPENDS
     ${VELDRA_UI_DIR}/src/* ${VELDRA_UI_DIR}/public/*)
list(APPEND VELDRA_UI_SOURCES ${VELDRA_UI_DIR}/index.html ${VELDRA_UI_DIR}/vite.config.js
     ${VELDRA_UI_DIR}/package-lock.json)
set(VELDRA_UI_STAMP ${CMAKE_BINARY_DIR}/ui-host-dist.stamp)
add_custom_command(
  OUTPUT ${VELDRA_UI_STAMP}
  COMMAND ${VELDRA_NPM} run build --silent
  COMMAND ${CMAKE_COMMAND} -E touch ${VELDRA_UI_STAMP}
  WORKING_DIRECTORY ${VELDRA_UI_DIR}
  DEPENDS ${VELDRA_UI_SOURCES}
  COMMENT "Building the host page (ui-host/dist)"
  VERBATIM)
add_custom_target(ui_host_dist DEPENDS ${VELDRA_UI_STAMP})
