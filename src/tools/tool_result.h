#pragma once

// The outcome of one tool call (ToolResult) and the medium it may carry
// (MediaContent), with their JSON forms. The JSON form crosses the sandbox
// worker protocol, so writing and reading must agree exactly:
//
//   {"content": ..., "display_content": ..., "success": ...,
//    "metadata": <value or null>, "media_content": {...}}
//
// keys in that order; "media_content" is left out when there is no medium.
// A medium is {"description", "media_type", "data", "mime_type", "filename"}
// with "data" an array of numbers, one per byte, and "filename" null when
// absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"
#include "utils/result.h"

namespace torvik::tools {

// Kind of an attached medium; written as "Image", "Audio", "Video", "Document".
enum class MediaType { Image, Audio, Video, Document };

// The JSON name of `type`.
std::string_view media_type_name(MediaType type);

// The MediaType named `name` (exact, case-sensitive), or nullopt.
std::optional<MediaType> parse_media_type(std::string_view name);

// One attached medium, for example a screenshot.
struct MediaContent {
  std::string description;  // what the medium shows
  MediaType media_type = MediaType::Image;
  std::vector<std::uint8_t> data;  // raw payload in the format `mime_type` names
  std::string mime_type;           // e.g. "image/png"
  std::optional<std::string> filename;

  bool operator==(const MediaContent&) const = default;
};

// The outcome of one call. `metadata` holds tool-specific structured details
// (a free-form value, keys sorted); both optional fields are absent by default.
struct ToolResult {
  std::string content;          // the result text for the model
  std::string display_content;  // the text shown for the call
  bool success = false;
  std::optional<json::Json> metadata;
  std::optional<MediaContent> media_content;
  // Whether the text shown is `content` itself, display_content being left
  // empty: a long result is then not held twice. Written out in the JSON
  // form; the session's cut of oversized texts gives it its own copy.
  bool display_is_content = false;

  bool operator==(const ToolResult&) const = default;
};

// A successful result: content and display_content both `message`, success
// true, no metadata, no medium.
ToolResult tool_result_success(std::string message);

// A failed result reported as a value: content empty, display_content
// "Error: " + `message`, success false, no metadata, no medium.
ToolResult tool_result_error(std::string_view message);

// JSON forms (field order as described at the top of this file).
json::OrderedJson media_content_to_json(const MediaContent& media);
json::OrderedJson tool_result_to_json(const ToolResult& result);

// Reads a medium: every field but "filename" is required; "data" must be an
// array of integers 0..255; unknown keys are ignored.
Result<MediaContent> media_content_from_json(const json::Json& value);

// Reads a result: "content", "display_content" and "success" are required;
// "metadata" and "media_content" missing or null mean absent; unknown keys
// are ignored.
Result<ToolResult> tool_result_from_json(const json::Json& value);

}  // namespace torvik::tools
