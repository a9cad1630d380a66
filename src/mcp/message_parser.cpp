#include "mcp/message_parser.h"

#include <cstdint>
#include <string>

#include <simdjson.h>

namespace torvik::mcp::detail {

using json::Json;

namespace {

// Deeper values go to json::parse_strict, which applies the depth limit
// itself; this stays well below its limit so that both agree.
constexpr int kFastPathMaxDepth = json::kDefaultMaxDepth / 2;

// The reader's buffers grow to the longest line met and are kept for the
// next one, up to this length; a longer line's buffers are freed after use.
constexpr std::size_t kKeepBuffersUpTo = 64 << 20;

// Builds `out` from `element`; false when the value needs the general
// reader (a duplicate key, deep nesting).
bool convert(simdjson::dom::element element, Json& out, int depth) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::ARRAY: {
      if (depth >= kFastPathMaxDepth) return false;
      out = Json::array();
      auto& array = out.get_ref<Json::array_t&>();
      for (simdjson::dom::element child : simdjson::dom::array(element)) {
        array.emplace_back();
        if (!convert(child, array.back(), depth + 1)) return false;
      }
      return true;
    }
    case Type::OBJECT: {
      if (depth >= kFastPathMaxDepth) return false;
      out = Json::object();
      auto& object = out.get_ref<Json::object_t&>();
      for (simdjson::dom::key_value_pair field : simdjson::dom::object(element)) {
        auto [it, inserted] = object.emplace(std::string(field.key), nullptr);
        if (!inserted) return false;
        if (!convert(field.value, it->second, depth + 1)) return false;
      }
      return true;
    }
    case Type::INT64: {
      const std::int64_t v = std::int64_t(element);
      // The general reader keeps non-negative integers unsigned.
      out = v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
      return true;
    }
    case Type::UINT64:
      out = std::uint64_t(element);
      return true;
    case Type::DOUBLE:
      out = double(element);
      return true;
    case Type::STRING:
      out = std::string(std::string_view(element));
      return true;
    case Type::BOOL:
      out = bool(element);
      return true;
    case Type::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return false;
}

}  // namespace

struct MessageParser::Impl {
  simdjson::dom::parser parser;
};

MessageParser::MessageParser() : impl_(std::make_unique<Impl>()) {}
MessageParser::~MessageParser() = default;

Result<Json> MessageParser::parse(std::string_view line) { return parse(line, false); }

Result<Json> MessageParser::parse_padded(std::string_view line) { return parse(line, true); }

Result<Json> MessageParser::parse(std::string_view line, bool padded) {
  static_assert(kPadding >= simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  Json out;
  bool fast = false;
  try {
    fast = impl_->parser.parse(line.data(), line.size(), !padded).get(root) == simdjson::SUCCESS &&
           convert(root, out, 0);
  } catch (const simdjson::simdjson_error&) {
    fast = false;
  }
  if (line.size() > kKeepBuffersUpTo) impl_->parser = simdjson::dom::parser();
  if (fast) return out;
  return json::parse_strict(line);
}

}  // namespace torvik::mcp::detail
