# Build step: writes a C++ source holding the bytes of built-in files (skills,
# cheat sheets, agent definitions), so the program carries them without
# reading the tree.
#
#   cmake -DOUTPUT=<file.cpp> -DINCLUDE=<header> -DNAMESPACE=<ns> -DTYPE=<record>
#         -DTABLES=<n> -DTABLE_0_FUNCTION=<fn> -DTABLE_0_DIR=<dir> "-DTABLE_0_FILES=a|b|..."
#         ... -P embed_files.cmake
#
# Every table becomes `std::span<const TYPE> <fn>()` in NAMESPACE, with one
# {path, bytes} row per file (paths relative to the table's DIR), sorted by
# path (byte order), which lookups rely on. TYPE is the row record declared
# in INCLUDE.

foreach(var OUTPUT INCLUDE NAMESPACE TYPE TABLES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_files.cmake: ${var} is not set")
  endif()
endforeach()

# 32 escaped bytes per source line.
string(REPEAT "\\\\x[0-9a-f][0-9a-f]" 32 _line_pattern)

# Appends to `out` a constant named `symbol` and one table row for `path`.
function(embed_one dir path symbol rows_var out_var)
  set(file "${dir}/${path}")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "embed_files.cmake: missing ${file}")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "(${_line_pattern})" "\\1\"\n    \"" escaped "${escaped}")
  set(${out_var} "${${out_var}}constexpr char ${symbol}[] =\n    \"${escaped}\";\n" PARENT_SCOPE)
  set(${rows_var} "${${rows_var}}    {\"${path}\", std::string_view(${symbol}, ${size})},\n" PARENT_SCOPE)
endfunction()

set(data "")
set(tables "")
set(functions "")
math(EXPR last "${TABLES} - 1")
foreach(t RANGE ${last})
  foreach(part FUNCTION DIR FILES)
    if(NOT DEFINED TABLE_${t}_${part})
      message(FATAL_ERROR "embed_files.cmake: TABLE_${t}_${part} is not set")
    endif()
  endforeach()
  string(REPLACE "|" ";" files "${TABLE_${t}_FILES}")
  list(SORT files)
  set(rows "")
  set(index 0)
  foreach(path IN LISTS files)
    embed_one("${TABLE_${t}_DIR}" "${path}" "kTable${t}_${index}" rows data)
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND tables "\nconstexpr ${TYPE} kTable${t}[] = {\n${rows}};\n")
  string(APPEND functions "\nstd::span<const ${TYPE}> ${TABLE_${t}_FUNCTION}() { return kTable${t}; }\n")
endforeach()

set(content "// Generated at build time by cmake/embed_files.cmake; edit the embedded
// files, not this one.

#include \"${INCLUDE}\"

namespace ${NAMESPACE} {
namespace {

${data}${tables}
}  // namespace
${functions}
}  // namespace ${NAMESPACE}
")

# Rewrite only on change, so an unchanged table does not recompile.
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
