# Every third-party dependency, found once and gathered in one interface target.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url json)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(date REQUIRED)
find_package(zstd REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(LibArchive REQUIRED)

pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
# libvips' loader modules are loaded again through GModule when they failed to load at its start.
pkg_check_modules(GMODULE REQUIRED gmodule-no-export-2.0)
# Thumbnails decode plain JPEGs and encode WebP through the libraries libvips itself uses.
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(TAGLIB REQUIRED IMPORTED_TARGET taglib)
pkg_check_modules(MAGIC REQUIRED IMPORTED_TARGET libmagic)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
# The window tests' drag source moves the real pointer.
pkg_check_modules(XTST IMPORTED_TARGET xtst x11)

add_library(tessara_deps INTERFACE)
target_compile_definitions(tessara_deps INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  SPDLOG_FMT_EXTERNAL
  FMT_SHARED)
target_link_libraries(tessara_deps INTERFACE
  Threads::Threads Boost::headers Boost::url Boost::json
  nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog date::date date::date-tz
  zstd::libzstd_shared CURL::libcurl SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto
  ICU::uc ICU::i18n LibArchive::LibArchive
  PkgConfig::NGHTTP2 PkgConfig::VIPS PkgConfig::JPEG PkgConfig::WEBP PkgConfig::XXHASH PkgConfig::ARGON2 PkgConfig::TAGLIB
  PkgConfig::MAGIC PkgConfig::RE2 PkgConfig::MINIUPNPC PkgConfig::BROTLI ${GMODULE_LINK_LIBRARIES})
