#include "skills/embedded_files.h"

#include <algorithm>
#include <string>

namespace torvik::skills {
namespace {

std::optional<std::string_view> find_in(std::span<const EmbeddedFile> files, std::string_view asked) {
  std::string path(asked);
  std::replace(path.begin(), path.end(), '\\', '/');
  auto it = std::lower_bound(files.begin(), files.end(), std::string_view(path),
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->bytes;
}

}  // namespace

std::optional<std::string_view> embedded_skill_file(std::string_view relative_path) {
  return find_in(embedded_skill_files(), relative_path);
}

std::optional<std::string_view> embedded_cheatsheet_file(std::string_view name) {
  return find_in(embedded_cheatsheet_files(), name);
}

}  // namespace torvik::skills
