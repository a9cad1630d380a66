# Every third-party library the build uses, as imported targets. All come from
# Debian packages installed by scripts/install-deps; nothing is downloaded.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0 alsa jack)

# C++ libraries that any run of juvo may need are linked statically or used in
# their header-only form, so that start-up loads no shared library for them
# (each one costs relocation time and page faults on every start). The targets
# keep the names their packages give them, so link lines stay as they are:
# fmt::fmt         fmt's compiled part, built here (Debian ships only the .so);
#                  FMT_SHARED stays defined as the package's target defines it:
#                  on Linux it only gives fmt's API default visibility.
# spdlog::spdlog   header-only, on the fmt above;
# tomlplusplus::tomlplusplus  header-only;
# yaml-cpp, PkgConfig::RE2    Debian's static archives.
# The packages' own config files are not loaded: they would define the shared
# forms under the same names.
find_path(JUVO_FMT_INCLUDE_DIR fmt/format-inl.h REQUIRED)
add_library(juvo_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/static/fmt_library.cpp)
target_include_directories(juvo_fmt SYSTEM PUBLIC ${JUVO_FMT_INCLUDE_DIR})
target_compile_definitions(juvo_fmt PUBLIC FMT_SHARED)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_LINK_LIBRARIES juvo_fmt)
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
set_target_properties(fmt::fmt-header-only PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1
  INTERFACE_INCLUDE_DIRECTORIES ${JUVO_FMT_INCLUDE_DIR})

find_path(JUVO_SPDLOG_INCLUDE_DIR spdlog/spdlog.h REQUIRED)
add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_COMPILE_DEFINITIONS SPDLOG_FMT_EXTERNAL
  INTERFACE_INCLUDE_DIRECTORIES ${JUVO_SPDLOG_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES "fmt::fmt;Threads::Threads")
add_library(spdlog::spdlog_header_only ALIAS spdlog::spdlog)

find_path(JUVO_TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
set_target_properties(tomlplusplus::tomlplusplus PROPERTIES INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1
  INTERFACE_INCLUDE_DIRECTORIES ${JUVO_TOMLPLUSPLUS_INCLUDE_DIR})

find_path(JUVO_YAML_CPP_INCLUDE_DIR yaml-cpp/yaml.h REQUIRED)
find_library(JUVO_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a REQUIRED)
add_library(yaml-cpp STATIC IMPORTED)
set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${JUVO_YAML_CPP_ARCHIVE}
  INTERFACE_INCLUDE_DIRECTORIES ${JUVO_YAML_CPP_INCLUDE_DIR})

pkg_check_modules(RE2 REQUIRED re2)
find_library(JUVO_RE2_ARCHIVE NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS} REQUIRED)
add_library(PkgConfig::RE2 STATIC IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES IMPORTED_LOCATION ${JUVO_RE2_ARCHIVE}
  INTERFACE_INCLUDE_DIRECTORIES "${RE2_INCLUDE_DIRS}"
  INTERFACE_COMPILE_OPTIONS "${RE2_CFLAGS_OTHER}"
  INTERFACE_LINK_LIBRARIES Threads::Threads)
