# Shared libraries that juvo loads on first use instead of at start. Each is
# used on some paths only, and each (with the libraries it needs in turn) costs
# relocation time and page faults on every start when linked normally. A
# program linked with juvo_link_lazily() gets an import stub for every function
# these libraries export (cmake/lazy_stubs.py): the code calls the plain
# functions, the program has no DT_NEEDED on the libraries, and the first call
# loads the library by its SONAME (src/platform/lazy_load/). A library that
# cannot be loaded ends the program with the loader's message naming it.
# Adding a library: one line below, with the name given to the linker (-l<name>);
# a library not installed here is left out (nothing can link it then).
# Only function calls go through stubs: code that uses a library's data
# symbols links it normally (tests/platform's lazy_load test checks what juvo
# loads at start). simdjson is such a library: its inline error texts read a
# table the library exports.
set(JUVO_LAZY_LIBRARIES
  curl        # HTTP client (brings its TLS, Kerberos, LDAP, SSH tree)
  crypto      # SHA-256, random bytes
  archive     # zip and tar entries
  icuuc       # text encodings
  edit        # the console's line editor
  X11 Xtst Xrandr Xext XRes Xss Xi  # the desktop
  portaudio asound jack  # microphone input, speaker output
  png16       # screenshots
  systemd     # D-Bus calls: accessibility, file manager
  brotlidec   # compressed HTTP bodies
)

enable_language(ASM)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(JUVO_LAZY_PATHS "")
foreach(name IN LISTS JUVO_LAZY_LIBRARIES)
  find_library(JUVO_LAZY_${name}_LIBRARY NAMES ${name} NO_CACHE)
  if(JUVO_LAZY_${name}_LIBRARY)
    list(APPEND JUVO_LAZY_PATHS ${JUVO_LAZY_${name}_LIBRARY})
  else()
    message(STATUS "Lazy loading: lib${name}.so not found, left out")
  endif()
endforeach()

# juvo_link_lazily(<target> [LIBRARIES <file...>]): links <target> with stubs
# for JUVO_LAZY_LIBRARIES, or for the given library files (the tests use their
# own). The stubs are an object file of the target itself, ahead of every
# archive on the link line, so the linker resolves the calls to them and drops
# the shared libraries (--as-needed).
function(juvo_link_lazily target)
  cmake_parse_arguments(L "" "" "LIBRARIES" ${ARGN})
  if(NOT L_LIBRARIES)
    set(L_LIBRARIES ${JUVO_LAZY_PATHS})
  endif()
  set(stubs ${CMAKE_CURRENT_BINARY_DIR}/${target}_lazy_stubs.S)
  add_custom_command(OUTPUT ${stubs}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/lazy_stubs.py
      ${CMAKE_NM} ${CMAKE_READELF} ${stubs} ${L_LIBRARIES}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/lazy_stubs.py ${L_LIBRARIES}
    COMMENT "Writing lazy import stubs for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${stubs})
  target_link_libraries(${target} PRIVATE juvo_lazy_load)
  target_link_options(${target} PRIVATE LINKER:--as-needed)
endfunction()
