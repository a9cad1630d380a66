#include "skills/cheatsheets.h"

#include <mutex>
#include <system_error>

#include "config/debug_format.h"
#include "config/paths.h"
#include "config/text_file.h"
#include "skills/embedded_files.h"
#include "skills/per_base_registry.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = kCheatsheetLogTarget;

std::string_view strip_all(std::string_view value, char quote) {
  while (!value.empty() && value.front() == quote) value.remove_prefix(1);
  while (!value.empty() && value.back() == quote) value.remove_suffix(1);
  return value;
}

}  // namespace

std::optional<Cheatsheet> parse_cheatsheet(std::string_view content) {
  const std::string normalised = text::normalise_newlines(content);
  const auto lines = text::split_lines_strip_cr(normalised);
  if (lines.empty() || text::trim_white_space(lines[0]) != "---") return std::nullopt;

  std::optional<std::string> key;
  std::string description;
  std::size_t i = 1;
  for (; i < lines.size(); ++i) {
    std::string_view line = text::trim_white_space(lines[i]);
    if (line == "---") break;
    if (line.empty() || line.front() == '#') continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = text::trim_white_space(line.substr(0, colon));
    std::string_view value = strip_all(strip_all(text::trim_white_space(line.substr(colon + 1)), '"'), '\'');
    if (name == "key") {
      key = std::string(value);
    } else if (name == "description" || name == "desc") {
      description = std::string(value);
    }
  }
  if (i == lines.size()) return std::nullopt;
  if (!key) {
    log::warn(kTarget, "Cheatsheet Frontmatter 缺少 key 字段");
    return std::nullopt;
  }
  return Cheatsheet{std::move(*key), std::move(description),
                    text::join(std::span(lines).subspan(i + 1), "\n")};
}

bool CheatsheetRegistry::contains(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return sheets_.find(key) != sheets_.end();
}

std::optional<Cheatsheet> CheatsheetRegistry::get(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto it = sheets_.find(key);
  if (it == sheets_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> CheatsheetRegistry::known_keys(std::span<const std::string> requested) const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> known;
  for (const auto& key : requested) {
    if (sheets_.find(key) != sheets_.end()) known.push_back(key);
  }
  return known;
}

std::vector<std::string> CheatsheetRegistry::keys() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(sheets_.size());
  for (const auto& [key, sheet] : sheets_) out.push_back(key);
  return out;
}

void CheatsheetRegistry::insert(Cheatsheet sheet) {
  std::unique_lock lock(mutex_);
  std::string key = sheet.key;
  sheets_.insert_or_assign(std::move(key), std::move(sheet));
}

std::unique_ptr<CheatsheetRegistry> load_cheatsheets_at(const Result<fs::path>& base) {
  auto registry = std::make_unique<CheatsheetRegistry>();
  for (const auto& file : embedded_cheatsheet_files()) {
    auto sheet = parse_cheatsheet(text::is_valid_utf8(file.bytes) ? file.bytes : std::string_view());
    if (!sheet) continue;
    log::debug(kTarget, "加载内置 Cheatsheet: {}", sheet->key);
    registry->insert(std::move(*sheet));
  }

  if (!base) {
    log::warn(kTarget, "加载本地 Cheatsheets 失败: {}", base.error().to_string());
    return registry;
  }
  const fs::path dir = *base / "cheatsheets";
  std::error_code ec;
  if (!fs::exists(dir, ec)) return registry;

  log::info(kTarget, "正在扫描本地 Cheatsheet 目录: {}", config::debug_path(dir));
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".md") continue;
    auto content = config::read_text_file(path);
    if (!content) continue;
    auto sheet = parse_cheatsheet(*content);
    if (!sheet) continue;
    log::info(kTarget, "加载本地 Cheatsheet: {} (覆盖同名内置)", sheet->key);
    registry->insert(std::move(*sheet));
  }
  return registry;
}

const CheatsheetRegistry& load_cheatsheets() { return detail::per_base_registry(&load_cheatsheets_at); }

}  // namespace torvik::skills
