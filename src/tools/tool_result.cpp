#include "tools/tool_result.h"

#include <array>
#include <utility>

namespace torvik::tools {
namespace {

struct MediaTypeName {
  MediaType type;
  std::string_view name;
};

constexpr std::array<MediaTypeName, 4> kMediaTypeNames{{
    {MediaType::Image, "Image"},
    {MediaType::Audio, "Audio"},
    {MediaType::Video, "Video"},
    {MediaType::Document, "Document"},
}};

Result<std::vector<std::uint8_t>> read_bytes(const json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return failf(ErrorCode::Protocol, "missing field \"{}\"", key);
  if (!it->is_array()) return failf(ErrorCode::Protocol, "field \"{}\" must be an array of bytes", key);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(it->size());
  for (const auto& item : *it) {
    if (!json::is_int_in_range(item, 0, 255))
      return failf(ErrorCode::Protocol, "field \"{}\" must hold integers from 0 to 255", key);
    bytes.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
  }
  return bytes;
}

// Moves the value of `r` into `out`, or passes its error on.
template <class T>
Status take(Result<T> r, T& out) {
  JUVO_ASSIGN_OR_RETURN(out, std::move(r));
  return {};
}

Status read_media_type(const json::Json& obj, MediaType& out) {
  JUVO_ASSIGN_OR_RETURN(std::string name, json::get_string(obj, "media_type"));
  auto type = parse_media_type(name);
  if (!type) return failf(ErrorCode::Protocol, "unknown media type \"{}\"", name);
  out = *type;
  return {};
}

}  // namespace

std::string_view media_type_name(MediaType type) {
  for (const auto& entry : kMediaTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return "Image";
}

std::optional<MediaType> parse_media_type(std::string_view name) {
  for (const auto& entry : kMediaTypeNames) {
    if (entry.name == name) return entry.type;
  }
  return std::nullopt;
}

ToolResult tool_result_success(std::string message) {
  ToolResult result;
  result.display_content = message;
  result.content = std::move(message);
  result.success = true;
  return result;
}

ToolResult tool_result_error(std::string_view message) {
  ToolResult result;
  result.display_content = "Error: ";
  result.display_content += message;
  result.success = false;
  return result;
}

json::OrderedJson media_content_to_json(const MediaContent& media) {
  json::OrderedJson out = json::OrderedJson::object();
  out["description"] = media.description;
  out["media_type"] = std::string(media_type_name(media.media_type));
  json::OrderedJson data = json::OrderedJson::array();
  for (std::uint8_t b : media.data) data.push_back(b);
  out["data"] = std::move(data);
  out["mime_type"] = media.mime_type;
  out["filename"] = media.filename ? json::OrderedJson(*media.filename) : json::OrderedJson(nullptr);
  return out;
}

json::OrderedJson tool_result_to_json(const ToolResult& result) {
  json::OrderedJson out = json::OrderedJson::object();
  out["content"] = result.content;
  out["display_content"] = result.display_is_content ? result.content : result.display_content;
  out["success"] = result.success;
  // Converting the free-form value keeps its keys in their sorted order.
  out["metadata"] = result.metadata ? json::OrderedJson(*result.metadata) : json::OrderedJson(nullptr);
  if (result.media_content) out["media_content"] = media_content_to_json(*result.media_content);
  return out;
}

Result<MediaContent> media_content_from_json(const json::Json& value) {
  if (!value.is_object()) return fail(ErrorCode::Protocol, "media content must be a JSON object");
  MediaContent media;
  Status read = take(json::get_string(value, "description"), media.description);
  if (read) read = read_media_type(value, media.media_type);
  if (read) read = take(read_bytes(value, "data"), media.data);
  if (read) read = take(json::get_string(value, "mime_type"), media.mime_type);
  if (read) read = take(json::get_optional_string(value, "filename"), media.filename);
  JUVO_TRY(std::move(read));
  return media;
}

Result<ToolResult> tool_result_from_json(const json::Json& value) {
  if (!value.is_object()) return fail(ErrorCode::Protocol, "tool result must be a JSON object");
  ToolResult result;
  Status read = take(json::get_string(value, "content"), result.content);
  if (read) read = take(json::get_string(value, "display_content"), result.display_content);
  if (read) read = take(json::get_bool(value, "success"), result.success);
  JUVO_TRY(std::move(read));

  if (auto it = value.find("metadata"); it != value.end() && !it->is_null()) result.metadata = *it;

  if (auto it = value.find("media_content"); it != value.end() && !it->is_null()) {
    auto media = media_content_from_json(*it);
    if (!media) return std::unexpected(std::move(media.error()).context("field \"media_content\""));
    result.media_content = std::move(*media);
  }
  return result;
}

}  // namespace torvik::tools
