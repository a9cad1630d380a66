# Every third-party library the build uses, as imported targets. All come from
# Debian packages installed by scripts/install-deps; nothing is downloaded.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0 alsa jack)

# C++ libraries that every run of juvo may need are linked statically or used
# in their header-only form, so that start-up loads no shared library for
# them (each one loaded costs relocation and page faults on every start):
# juvo::fmt       fmt's compiled part, built here (Debian ships only the .so);
# juvo::spdlog    header-only (on the fmt above);
# juvo::tomlplusplus  header-only;
# juvo::yaml-cpp, juvo::re2  Debian's static archives.
add_library(juvo_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/static/fmt_library.cpp)
target_include_directories(juvo_fmt SYSTEM PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(juvo_fmt PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
add_library(juvo::fmt ALIAS juvo_fmt)

add_library(juvo_spdlog INTERFACE)
target_include_directories(juvo_spdlog SYSTEM INTERFACE
  $<TARGET_PROPERTY:spdlog::spdlog_header_only,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(juvo_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
target_link_libraries(juvo_spdlog INTERFACE juvo::fmt Threads::Threads)
add_library(juvo::spdlog ALIAS juvo_spdlog)

add_library(juvo_tomlplusplus INTERFACE)
target_include_directories(juvo_tomlplusplus SYSTEM INTERFACE
  $<TARGET_PROPERTY:tomlplusplus::tomlplusplus,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(juvo_tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
add_library(juvo::tomlplusplus ALIAS juvo_tomlplusplus)

find_library(JUVO_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a REQUIRED)
add_library(juvo::yaml-cpp STATIC IMPORTED)
set_target_properties(juvo::yaml-cpp PROPERTIES IMPORTED_LOCATION ${JUVO_YAML_CPP_ARCHIVE}
  INTERFACE_INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:yaml-cpp,INTERFACE_INCLUDE_DIRECTORIES>")

find_library(JUVO_RE2_ARCHIVE NAMES libre2.a REQUIRED)
add_library(juvo::re2 STATIC IMPORTED)
set_target_properties(juvo::re2 PROPERTIES IMPORTED_LOCATION ${JUVO_RE2_ARCHIVE}
  INTERFACE_INCLUDE_DIRECTORIES "${RE2_INCLUDE_DIRS}"
  INTERFACE_COMPILE_OPTIONS "${RE2_CFLAGS_OTHER}"
  INTERFACE_LINK_LIBRARIES Threads::Threads)
