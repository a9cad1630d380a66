#include "session/session_message.h"

#include <algorithm>
#include <array>
#include <limits>

#include "session/json_line_reader.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/uuid.h"

namespace torvik::session {
namespace {

using std::chrono::milliseconds;

const json::Json* find_key(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Moves the string out of `obj[key]` when it is one.
std::optional<std::string> take_string(json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return std::move(it->get_ref<std::string&>());
}

std::uint64_t unsigned_or_zero(const json::Json& obj, const char* key) {
  const json::Json* v = find_key(obj, key);
  if (!v || !v->is_number_unsigned()) return 0;
  return v->get<std::uint64_t>();
}

std::optional<HistoryToolCall> read_tool_call(const json::Json& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Json* id = find_key(v, "id");
  const json::Json* type = find_key(v, "type");
  const json::Json* function = find_key(v, "function");
  if (!id || !id->is_string() || !type || !type->is_string() || !function || !function->is_object()) {
    return std::nullopt;
  }
  const json::Json* name = find_key(*function, "name");
  const json::Json* arguments = find_key(*function, "arguments");
  if (!name || !name->is_string() || !arguments) return std::nullopt;
  return HistoryToolCall{id->get<std::string>(), type->get<std::string>(),
                         HistoryFunctionCall{name->get<std::string>(), *arguments}};
}

// The general reading of a line that read_message_line_into declined.
std::optional<HistoryMessage> read_line(std::string_view line) {
  auto parsed = parse_object_line(line);
  if (!parsed) return std::nullopt;
  json::Json& obj = *parsed;
  auto role = take_string(obj, "role");
  if (!role) return std::nullopt;

  HistoryMessage m;
  m.role = std::move(*role);
  m.content = take_string(obj, "content").value_or("");
  m.timestamp = timestamp_from_ms(unsigned_or_zero(obj, "timestamp_ms"));
  m.importance = MessageImportance::Low;
  if (const json::Json* imp = find_key(obj, "importance"); imp && imp->is_string()) {
    m.importance = parse_importance(imp->get<std::string>()).value_or(MessageImportance::Low);
  }
  m.token_count = unsigned_or_zero(obj, "token_count");
  m.display_content = take_string(obj, "display_content");
  m.tool_call_id = take_string(obj, "tool_call_id");
  if (const json::Json* calls = find_key(obj, "tool_calls"); calls && calls->is_array()) {
    std::vector<HistoryToolCall> out;
    out.reserve(calls->size());
    bool ok = true;
    for (const auto& element : *calls) {
      auto call = read_tool_call(element);
      if (!call) {
        ok = false;
        break;
      }
      out.push_back(std::move(*call));
    }
    if (ok) m.tool_calls = std::move(out);
  }
  if (const json::Json* s = find_key(obj, "success"); s && s->is_boolean()) m.success = s->get<bool>();
  return m;
}

}  // namespace

std::string_view to_string(MessageImportance importance) {
  switch (importance) {
    case MessageImportance::Trivial:
      return "Trivial";
    case MessageImportance::Low:
      return "Low";
    case MessageImportance::Medium:
      return "Medium";
    case MessageImportance::High:
      return "High";
    case MessageImportance::Critical:
      return "Critical";
  }
  return "Low";
}

std::optional<MessageImportance> parse_importance(std::string_view name) {
  for (auto level : {MessageImportance::Trivial, MessageImportance::Low, MessageImportance::Medium,
                     MessageImportance::High, MessageImportance::Critical}) {
    if (to_string(level) == name) return level;
  }
  return std::nullopt;
}

std::string_view role_label(std::string_view role) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kLabels{{
      {"user", "用户"},
      {"system", "系统"},
      {"assistant", "助手"},
      {"assistant_thought", "助手思考"},
      {"assistant_reasoning", "助手推理"},
      {"assistant_final", "助手最终回答"},
      {"tool_plan", "工具调用计划"},
      {"tool_result", "工具结果"},
  }};
  for (const auto& [r, label] : kLabels) {
    if (r == role) return label;
  }
  return role;
}

std::uint64_t estimate_tokens(std::string_view text) {
  // Scalar values are counted by their lead bytes; a byte below 0x80 is an
  // ASCII scalar, any other lead byte starts one above U+007F.
  std::uint64_t chars = 0;
  std::uint64_t nonascii = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    ++chars;
    if (c >= 0x80) ++nonascii;
  }
  return (chars - nonascii) / 4 + (2 * nonascii) / 3;
}

json::Json tool_calls_to_json(const std::vector<HistoryToolCall>& calls) {
  json::Json array = json::Json::array();
  for (const auto& call : calls) {
    array.push_back(json::Json{
        {"function", json::Json{{"arguments", call.function.arguments}, {"name", call.function.name}}},
        {"id", call.id},
        {"type", call.type},
    });
  }
  return array;
}

std::uint64_t tool_calls_token_share(const std::vector<HistoryToolCall>& calls) {
  return json::dump(tool_calls_to_json(calls)).size() / 4;
}

Timestamp timestamp_from_ms(std::uint64_t ms) {
  using Duration = Timestamp::duration;
  constexpr auto kMaxMs = std::chrono::duration_cast<milliseconds>(Duration::max()).count();
  if (ms > static_cast<std::uint64_t>(kMaxMs)) return std::chrono::system_clock::now();
  return Timestamp(std::chrono::duration_cast<Duration>(milliseconds(static_cast<std::int64_t>(ms))));
}

std::uint64_t timestamp_ms(Timestamp t) {
  auto ms = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

json::Json message_to_json(const HistoryMessage& message) {
  json::Json obj = json::Json::object();
  obj["role"] = message.role;
  obj["content"] = message.content;
  obj["timestamp_ms"] = timestamp_ms(message.timestamp);
  obj["importance"] = std::string(to_string(message.importance));
  obj["token_count"] = message.token_count;
  if (message.display_content) obj["display_content"] = *message.display_content;
  if (message.tool_calls) {
    try {
      obj["tool_calls"] = tool_calls_to_json(*message.tool_calls);
    } catch (const std::exception& e) {
      log::error(kLogTarget, "序列化 tool_calls 失败: {}", e.what());
    }
  }
  if (message.tool_call_id) obj["tool_call_id"] = *message.tool_call_id;
  if (message.success) obj["success"] = *message.success;
  return obj;
}

std::string message_line(const HistoryMessage& message) {
  std::string line = json::dump(message_to_json(message));
  line += '\n';
  return line;
}

std::vector<HistoryMessage> parse_session_file(std::string_view text) {
  std::vector<HistoryMessage> out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text::trim_white_space(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    // The usual line is read straight into its slot; any other line is read
    // the general way, which decides whether it is kept.
    if (read_message_line_into(line, out.emplace_back())) continue;
    out.pop_back();
    if (auto m = read_line(line)) out.push_back(std::move(*m));
  }
  return out;
}

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::filesystem::path> session_file_path(const std::filesystem::path& dir, std::string_view id) {
  if (!is_valid_session_id(id)) return failf(ErrorCode::InvalidArgument, "无效的会话ID: {}", id);
  return dir / (std::string(id) + ".jsonl");
}

std::filesystem::path new_session_file_path(const std::filesystem::path& dir) {
  return dir / (utils::random_uuid_v4() + ".jsonl");
}

}  // namespace torvik::session
