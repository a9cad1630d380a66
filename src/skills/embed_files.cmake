# Build step: writes a C++ source holding the bytes of the built-in skill and
# cheat-sheet files, so the program carries them without reading the tree.
#
#   cmake -DROOT=<embedded dir> -DOUTPUT=<file.cpp>
#         "-DSKILL_FILES=a|b|..." "-DCHEATSHEET_FILES=x|y|..." -P embed_files.cmake
#
# SKILL_FILES are relative to ROOT/skills, CHEATSHEET_FILES to ROOT/cheatsheets.
# Each table is written sorted by path (byte order), which the lookup relies on.

foreach(var ROOT OUTPUT SKILL_FILES CHEATSHEET_FILES)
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
foreach(kind SKILL CHEATSHEET)
  string(REPLACE "|" ";" files "${${kind}_FILES}")
  list(SORT files)
  if(kind STREQUAL "SKILL")
    set(dir "${ROOT}/skills")
  else()
    set(dir "${ROOT}/cheatsheets")
  endif()
  set(rows "")
  set(index 0)
  foreach(path IN LISTS files)
    embed_one("${dir}" "${path}" "k${kind}_${index}" rows data)
    math(EXPR index "${index} + 1")
  endforeach()
  set(${kind}_ROWS "${rows}")
endforeach()

set(content "// Generated at build time by src/skills/embed_files.cmake from the files
// under src/skills/embedded; edit those files, not this one.

#include \"skills/embedded_files.h\"

namespace torvik::skills {
namespace {

${data}
constexpr EmbeddedFile kSkillFiles[] = {
${SKILL_ROWS}};

constexpr EmbeddedFile kCheatsheetFiles[] = {
${CHEATSHEET_ROWS}};

}  // namespace

std::span<const EmbeddedFile> embedded_skill_files() { return kSkillFiles; }

std::span<const EmbeddedFile> embedded_cheatsheet_files() { return kCheatsheetFiles; }

}  // namespace torvik::skills
")

# Rewrite only on change, so an unchanged table does not recompile.
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
