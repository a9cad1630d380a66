#include "session/session_message.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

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

// A session file at least this large per thread is read by several threads.
constexpr std::size_t kMinPartBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxParts = 4;

// Calls `f` with each line of `text` that is not blank, white space
// trimmed: each line feed ends a line, and text after the last one is one
// more.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* lf = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const std::size_t end =
        lf == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
    const std::string_view line = text::trim_white_space(text.substr(pos, end - pos));
    pos = end + 1;
    if (!line.empty()) f(line);
  }
}

// Reads the message of a line that is not blank into `slot`, a
// default-constructed message; false when the line holds none.
bool read_into(std::string_view line, HistoryMessage& slot) {
  // The usual line is read straight into its slot; any other line is read
  // the general way, which decides whether it is kept.
  if (read_message_line_into(line, slot)) return true;
  auto m = read_line(line);
  if (!m) return false;
  slot = std::move(*m);
  return true;
}

// Where the parts of `text` start, and its size last: cuts right after a
// line feed near each even share of the file, so no line spans two parts.
std::vector<std::size_t> part_starts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  std::size_t parts = std::min(kMaxParts, text.size() / kMinPartBytes);
  if (parts > 1) {
    // Asking for the processor count reads a file: once is enough.
    static const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    parts = std::min(parts, processors);
  }
  for (std::size_t p = 1; p < parts; ++p) {
    const std::size_t at = std::max(text.size() / parts * p, starts.back());
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos || lf + 1 >= text.size()) break;
    starts.push_back(lf + 1);
  }
  starts.push_back(text.size());
  return starts;
}

// Runs `read_part` for parts 0 .. parts-1, the first on the calling thread
// and each other on a thread of its own (or on the calling thread when no
// thread can be started). The first exception a part throws is rethrown once
// all have ended.
template <class F>
void run_parts(std::size_t parts, const F& read_part) {
  std::vector<std::exception_ptr> errors(parts);
  const auto guarded = [&](std::size_t p) {
    try {
      read_part(p);
    } catch (...) {
      errors[p] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(parts - 1);
    for (std::size_t p = 1; p < parts; ++p) {
      try {
        threads.emplace_back(guarded, p);
      } catch (const std::system_error&) {
        guarded(p);
      }
    }
    guarded(0);
  }
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// Reads a file in parts at the same time, into one slot per line that is
// not blank, and drops the slots of lines that hold no message. Nullopt,
// with nothing read, when those slots would take much more memory than the
// file (a file of many short lines that are no messages).
std::optional<std::vector<HistoryMessage>> read_in_parts(std::string_view text,
                                                         const std::vector<std::size_t>& starts) {
  const std::size_t parts = starts.size() - 1;
  const auto part = [&](std::size_t p) { return text.substr(starts[p], starts[p + 1] - starts[p]); };
  // Each part counts its lines at the same time; the counts place the parts.
  std::vector<std::size_t> first_slot(parts + 1, 0);
  run_parts(parts, [&](std::size_t p) {
    std::size_t lines = 0;
    for_each_line(part(p), [&](std::string_view) { ++lines; });
    first_slot[p + 1] = lines;
  });
  for (std::size_t p = 0; p < parts; ++p) first_slot[p + 1] += first_slot[p];
  const std::size_t slots = first_slot[parts];
  if (slots > 4 * text.size() / sizeof(HistoryMessage)) return std::nullopt;

  std::vector<HistoryMessage> out(slots);
  std::vector<unsigned char> kept(slots, 0);
  run_parts(parts, [&](std::size_t p) {
    std::size_t slot = first_slot[p];
    for_each_line(part(p), [&](std::string_view line) {
      kept[slot] = read_into(line, out[slot]) ? 1 : 0;
      ++slot;
    });
  });

  std::size_t w = 0;
  for (std::size_t r = 0; r < slots; ++r) {
    if (kept[r] == 0) continue;
    if (w != r) out[w] = std::move(out[r]);
    ++w;
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(w), out.end());
  return out;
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
  // Most of the time reading a large file goes to the first touch of the
  // memory its messages occupy; threads share that work.
  const std::vector<std::size_t> starts = part_starts(text);
  if (starts.size() > 2) {
    if (auto messages = read_in_parts(text, starts)) return std::move(*messages);
  }
  std::vector<HistoryMessage> out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  for_each_line(text, [&](std::string_view line) {
    if (!read_into(line, out.emplace_back())) out.pop_back();
  });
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
