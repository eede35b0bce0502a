# The libraries of each layer, one interface target per layer.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# The core: portable libraries only (the link probe, linkprobe/, shows its
# objects need no other).
pkg_check_modules(ZCORE REQUIRED IMPORTED_TARGET
  tinyxml2 libzip cairo cairo-pdf pango pangocairo)
# The platform layer (the picture readers use libpng, libjpeg and gdk-pixbuf).
pkg_check_modules(ZPLATFORM REQUIRED IMPORTED_TARGET
  glib-2.0 gio-2.0 fontconfig sane-backends poppler-glib libseccomp libpng gdk-pixbuf-2.0)
# The renderer's PDF page copier (qpdf): linked into the renderer only.
pkg_check_modules(ZQPDF REQUIRED IMPORTED_TARGET libqpdf)
# The desktop.
pkg_check_modules(ZGTK REQUIRED IMPORTED_TARGET gtk+-3.0 gtk+-unix-print-3.0 ayatana-appindicator3-0.1)

# CUPS has no pkg-config file on Debian 12.
execute_process(COMMAND cups-config --cflags OUTPUT_VARIABLE CUPS_CFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND cups-config --libs OUTPUT_VARIABLE CUPS_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(CUPS_CFLAGS)
separate_arguments(CUPS_LIBS)

find_library(JPEG_LIB jpeg REQUIRED)

add_library(zelvio_core_deps INTERFACE)
target_compile_definitions(zelvio_core_deps INTERFACE BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(zelvio_core_deps INTERFACE
  PkgConfig::ZCORE
  OpenSSL::SSL OpenSSL::Crypto Boost::headers nlohmann_json::nlohmann_json Threads::Threads)

add_library(zelvio_platform_deps INTERFACE)
target_compile_options(zelvio_platform_deps INTERFACE ${CUPS_CFLAGS})
target_link_libraries(zelvio_platform_deps INTERFACE PkgConfig::ZPLATFORM ${JPEG_LIB} ${CUPS_LIBS})

add_library(zelvio_renderer_deps INTERFACE)
target_link_libraries(zelvio_renderer_deps INTERFACE PkgConfig::ZQPDF)

add_library(zelvio_gtk_deps INTERFACE)
target_link_libraries(zelvio_gtk_deps INTERFACE PkgConfig::ZGTK)
