# The build's short commit (seven hex digits, "0000000" outside a git
# checkout) and its UTC date, taken when the build is configured and written
# to desktop_app/build_stamp.h in the build tree.
find_package(Git QUIET)
set(JUVO_BUILD_COMMIT "")
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE JUVO_BUILD_COMMIT
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE juvo_git_result)
  if(NOT juvo_git_result EQUAL 0)
    set(JUVO_BUILD_COMMIT "")
  endif()
endif()
if(NOT JUVO_BUILD_COMMIT MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  set(JUVO_BUILD_COMMIT "0000000")
endif()
string(TIMESTAMP JUVO_BUILD_DATE "%Y-%m-%d" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_stamp.h.in
               ${CMAKE_BINARY_DIR}/generated/desktop_app/build_stamp.h @ONLY)
set(JUVO_BUILD_STAMP_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
