# The web page's client library (clients/js) carries the service's version:
# the first three numbers of the project's version, in its package.json and
# as VERSION in zelvio.js. The project's version is the one source; a
# mismatch stops the configuration, so that no build ships them apart.
set(ZELVIO_CLIENT_DIR ${PROJECT_SOURCE_DIR}/clients/js)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${ZELVIO_CLIENT_DIR}/package.json ${ZELVIO_CLIENT_DIR}/zelvio.js)
set(ZELVIO_CLIENT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
file(READ ${ZELVIO_CLIENT_DIR}/package.json zelvio_client_package)
string(JSON zelvio_client_package_version GET "${zelvio_client_package}" version)
file(STRINGS ${ZELVIO_CLIENT_DIR}/zelvio.js zelvio_client_line REGEX "^export const VERSION = '")
string(REGEX REPLACE "^export const VERSION = '([^']*)'.*" "\\1" zelvio_client_js_version
  "${zelvio_client_line}")
foreach(found IN ITEMS "${zelvio_client_package_version}" "${zelvio_client_js_version}")
  if(NOT found STREQUAL ZELVIO_CLIENT_VERSION)
    message(FATAL_ERROR "The client library (clients/js/package.json \"${zelvio_client_package_version}\", "
      "zelvio.js VERSION '${zelvio_client_js_version}') must carry the service's version "
      "${ZELVIO_CLIENT_VERSION} (project(zelvio VERSION ${PROJECT_VERSION}))")
  endif()
endforeach()
