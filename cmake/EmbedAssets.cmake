# juvo_embed_assets(<target> FUNCTION <name> ASSETS <url path>=<file>...)
# Generates a source file defining `torvik::platform::AssetTable <name>()`
# over the given files (Brotli-compressed at build time by asset_table_gen)
# and adds it to <target>. The table is rebuilt when any file changes.
function(juvo_embed_assets target)
  cmake_parse_arguments(A "" "FUNCTION" "ASSETS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${A_FUNCTION}_assets.cpp)
  set(deps)
  foreach(entry IN LISTS A_ASSETS)
    string(FIND "${entry}" "=" eq)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 file)
    list(APPEND deps ${file})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND asset_table_gen ${out} ${A_FUNCTION} ${A_ASSETS}
    DEPENDS asset_table_gen ${deps}
    COMMENT "Embedding assets for ${A_FUNCTION}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
