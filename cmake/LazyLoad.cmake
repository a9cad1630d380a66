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

# libcurl itself is linked into juvo from Debian's static archive, and the
# libraries it needs load on first use through stubs like the ones above. The
# shared libcurl brings some thirty libraries (TLS, Kerberos, LDAP, SSH, IDN,
# compression) that all load, about 13 ms here, before a request can leave,
# and a thread cannot start meanwhile; a plain-HTTP request needs none of them
# and an HTTPS one only OpenSSL. Programs choose it with the target property
# JUVO_STATIC_CURL (juvo_link_lazily sets it); the others, the tests among
# them, link the shared libcurl. Without a static libcurl, or with a
# dependency that cannot be found, juvo loads the shared libcurl on first use.
find_library(JUVO_CURL_ARCHIVE NAMES libcurl.a NO_CACHE)
find_library(JUVO_CURL_SHARED NAMES curl NO_CACHE)
set(JUVO_CURL_DEPENDENCY_PATHS "")
if(JUVO_CURL_ARCHIVE AND JUVO_CURL_SHARED)
  execute_process(COMMAND ${CMAKE_READELF} -d ${JUVO_CURL_SHARED}
    OUTPUT_VARIABLE curl_dynamic RESULT_VARIABLE curl_readelf_status)
  string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" curl_needed "${curl_dynamic}")
  if(NOT curl_readelf_status EQUAL 0 OR NOT curl_needed)
    set(JUVO_CURL_ARCHIVE "")
  endif()
  foreach(entry IN LISTS curl_needed)
    string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" soname "${entry}")
    if(soname MATCHES "^libc\\.so")
      continue()
    endif()
    find_library(dependency_path NAMES ${soname} NO_CACHE)
    if(NOT dependency_path)
      message(STATUS "Static libcurl: ${soname} not found, juvo loads the shared libcurl")
      set(JUVO_CURL_ARCHIVE "")
      break()
    endif()
    list(APPEND JUVO_CURL_DEPENDENCY_PATHS ${dependency_path})
    unset(dependency_path)
  endforeach()
endif()
add_library(juvo_curl INTERFACE)
if(JUVO_CURL_ARCHIVE)
  target_link_libraries(juvo_curl INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:JUVO_STATIC_CURL>>,${JUVO_CURL_ARCHIVE},CURL::libcurl>")
else()
  target_link_libraries(juvo_curl INTERFACE CURL::libcurl)
endif()

# juvo_link_lazily(<target> [LIBRARIES <file...>]): links <target> with stubs
# for JUVO_LAZY_LIBRARIES, or for the given library files (the tests use their
# own); with the former, libcurl is linked statically as said above. The stubs
# are an object file of the target itself, ahead of every archive on the link
# line, so the linker resolves the calls to them and drops the shared libraries
# (--as-needed).
function(juvo_link_lazily target)
  cmake_parse_arguments(L "" "" "LIBRARIES" ${ARGN})
  if(NOT L_LIBRARIES)
    set(L_LIBRARIES ${JUVO_LAZY_PATHS})
    if(JUVO_CURL_ARCHIVE)
      list(REMOVE_ITEM L_LIBRARIES ${JUVO_CURL_SHARED})
      list(APPEND L_LIBRARIES ${JUVO_CURL_DEPENDENCY_PATHS})
      set_target_properties(${target} PROPERTIES JUVO_STATIC_CURL ON)
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/lazy_load/gssapi_names.c)
    endif()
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
