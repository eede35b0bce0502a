# Every library the core links against, gathered in one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

pkg_check_modules(ZDEPS REQUIRED IMPORTED_TARGET
  glib-2.0 gio-2.0 gtk+-3.0 ayatana-appindicator3-0.1
  tinyxml2 libzip fontconfig sane-backends
  cairo cairo-pdf pango pangocairo libpng gdk-pixbuf-2.0 poppler-glib)

# CUPS has no pkg-config file on Debian 12.
execute_process(COMMAND cups-config --cflags OUTPUT_VARIABLE CUPS_CFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND cups-config --libs OUTPUT_VARIABLE CUPS_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(CUPS_CFLAGS)
separate_arguments(CUPS_LIBS)

find_library(JPEG_LIB jpeg REQUIRED)

add_library(zelvio_deps INTERFACE)
target_compile_options(zelvio_deps INTERFACE ${CUPS_CFLAGS})
target_compile_definitions(zelvio_deps INTERFACE BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(zelvio_deps INTERFACE
  PkgConfig::ZDEPS ${CUPS_LIBS} ${JPEG_LIB}
  OpenSSL::SSL OpenSSL::Crypto Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
