#include "utils/yaml.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdlib>
#include <set>

#include "utils/text.h"

namespace torvik::yaml {
namespace {

Node convert(const YAML::Node& node) {
  Node out;
  if (!node.IsDefined() || node.IsNull()) return out;
  if (node.IsScalar()) {
    out.kind = Node::Kind::Scalar;
    out.scalar = node.Scalar();
    out.plain = node.Tag() == "?";
    return out;
  }
  if (node.IsSequence()) {
    out.kind = Node::Kind::Sequence;
    for (const auto& item : node) out.items.push_back(convert(item));
    return out;
  }
  out.kind = Node::Kind::Mapping;
  std::set<std::string> seen;
  for (auto it = node.begin(); it != node.end(); ++it) {
    std::string key;
    if (it->first.IsScalar()) {
      key = it->first.Scalar();
    } else if (it->first.IsNull()) {
      key = "~";
    } else {
      if (!out.key_error) out.key_error = "映射的键必须是文本";
      continue;
    }
    if (!seen.insert(key).second && !out.key_error) out.key_error = "键 `" + key + "` 重复";
    out.entries.emplace_back(std::move(key), convert(it->second));
  }
  return out;
}

// The first line feed of the front matter's closing line, or npos.
std::size_t closing_line(std::string_view text, std::size_t from, std::size_t& body_start) {
  for (std::size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    std::string_view rest = text.substr(at + 1);
    if (!rest.starts_with("---")) continue;
    std::size_t i = 3;
    // White space after the dashes up to (and including) a line feed.
    std::size_t last_feed = std::string_view::npos;
    while (i < rest.size() && text::is_ascii_space(rest[i])) {
      if (rest[i] == '\n') last_feed = i;
      ++i;
    }
    if (last_feed == std::string_view::npos) continue;
    body_start = at + 1 + last_feed + 1;
    return at;
  }
  return std::string_view::npos;
}

}  // namespace

Result<Node> load(std::string_view text) {
  try {
    return convert(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return fail(ErrorCode::InvalidArgument, e.what());
  }
}

Result<std::vector<std::pair<std::string, Node>>> mapping_entries(const Node& node) {
  if (node.key_error) return fail(ErrorCode::InvalidArgument, *node.key_error);
  return node.entries;
}

std::optional<bool> as_bool(const Node& node) {
  if (node.kind != Node::Kind::Scalar || !node.plain) return std::nullopt;
  if (node.scalar == "true" || node.scalar == "True" || node.scalar == "TRUE") return true;
  if (node.scalar == "false" || node.scalar == "False" || node.scalar == "FALSE") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> as_unsigned(const Node& node) {
  if (node.kind != Node::Kind::Scalar || !node.plain) return std::nullopt;
  std::string_view s = node.scalar;
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<double> as_number(const Node& node) {
  if (node.kind != Node::Kind::Scalar || !node.plain) return std::nullopt;
  const std::string& s = node.scalar;
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return value;
}

std::optional<FrontMatterParts> split_front_matter(std::string_view text) {
  if (!text.starts_with("---")) return std::nullopt;
  // The line feeds of the white space after the opening dashes; the opening
  // ends at the last one that still leaves a closing line, as a greedy
  // match backs off.
  std::vector<std::size_t> feeds;
  for (std::size_t i = 3; i < text.size() && text::is_ascii_space(text[i]); ++i) {
    if (text[i] == '\n') feeds.push_back(i);
  }
  for (auto feed = feeds.rbegin(); feed != feeds.rend(); ++feed) {
    const std::size_t open_end = *feed + 1;
    std::size_t body_start = 0;
    const std::size_t close = closing_line(text, open_end, body_start);
    if (close == std::string_view::npos) continue;
    FrontMatterParts parts;
    parts.front_matter = text::trim_unicode_white_space(text.substr(open_end, close - open_end));
    parts.body = text::trim_unicode_white_space(text.substr(body_start));
    return parts;
  }
  return std::nullopt;
}

}  // namespace torvik::yaml
