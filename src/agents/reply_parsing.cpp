#include "agents/reply_parsing.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "utils/log.h"
#include "utils/text.h"

namespace torvik::agents {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";
constexpr std::string_view kGeneralAssistant = "general_assistant";

// The first `n` characters of `text` (an ill-formed subpart counts as one).
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) (void)text::next_code_point(text, pos);
  return text.substr(0, pos);
}

AgentAction fallback_action(std::string thought, bool continue_conversation, float confidence) {
  AgentAction action;
  action.thought = std::move(thought);
  action.role = std::string(kGeneralAssistant);
  action.needs_tool = false;
  action.continue_conversation = continue_conversation;
  action.confidence = confidence;
  return action;
}

AgentAction tool_intent_action(std::string_view tool_name) {
  AgentAction action = fallback_action("检测到工具调用意图", true, 0.7f);
  action.needs_tool = true;
  action.tool_calls.push_back(
      ToolCall{std::string(tool_name), json::Json::object(), "执行工具操作", std::nullopt});
  return action;
}

AgentAction text_answer_action(std::string answer) {
  AgentAction action = fallback_action("从响应中提取最终答案", false, 0.6f);
  action.final_answer = std::move(answer);
  return action;
}

// Step 1 of the repair: control characters (C0 other than tab, line feed and
// carriage return; DEL and C1) become spaces.
std::string replace_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = text::next_code_point(text, pos);
    const bool control =
        cp && ((*cp < 32 && *cp != '\t' && *cp != '\n' && *cp != '\r') || (*cp >= 127 && *cp <= 159));
    if (control) {
      out += ' ';
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

// Step 2: a backslash inside a string that does not start a known escape is
// doubled.
std::string double_lone_backslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool skip_next = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (skip_next) {
      out += c;
      skip_next = false;
      continue;
    }
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) {
      in_string = !in_string;
      out += c;
      continue;
    }
    if (in_string && c == '\\') {
      const char next = i + 1 < text.size() ? text[i + 1] : '\0';
      const bool known = i + 1 < text.size() && (next == '\\' || next == 'n' || next == 'r' || next == 't' ||
                                                 next == 'u' || next == '"');
      if (known) {
        out += c;
        skip_next = true;
      } else {
        out += "\\\\";
      }
      continue;
    }
    out += c;
  }
  return out;
}

// Step 3: raw tabs and line breaks inside strings become escapes; a string
// still open at the end is closed.
std::string escape_raw_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (escaped) {
      out += c;
      escaped = false;
    } else if (c == '\\') {
      out += c;
      escaped = true;
    } else if (c == '"') {
      in_string = !in_string;
      out += c;
    } else if (in_string && c == '\t') {
      out += "\\t";
    } else if (in_string && (c == '\n' || c == '\r')) {
      out += "\\n";
    } else {
      out += c;
    }
  }
  if (in_string) out += '"';
  return out;
}

// Step 4: a comma followed only by white space and "}" or "]" goes.
std::string drop_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') {
      std::size_t j = i + 1;
      while (std::size_t n = text::leading_white_space_length(text.substr(j))) j += n;
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) continue;
    }
    out += text[i];
  }
  return out;
}

// Step 5: a string ending one line and a string starting a later line get a
// comma between them: quote, white space holding a line feed, quote becomes
// quote, comma, line feed, quote.
std::string add_missing_line_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      std::size_t j = i + 1;
      bool line_feed = false;
      while (std::size_t n = text::leading_white_space_length(text.substr(j))) {
        line_feed = line_feed || text[j] == '\n';
        j += n;
      }
      if (line_feed && j < text.size() && text[j] == '"') {
        out += "\",\n\"";
        i = j + 1;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

// Step 6: Python's literals outside strings become JSON's. Strings are
// double-quoted spans (with backslash escapes), or single-quoted spans when
// the text holds no double quote.
std::string replace_python_literals(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kWords = {{
      {"True", "true"},
      {"False", "false"},
      {"None", "null"},
      {"Null", "null"},
  }};
  const char quote = text.find('"') == std::string_view::npos ? '\'' : '"';
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        in_string = false;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == quote) {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    bool replaced = false;
    for (const auto& [word, literal] : kWords) {
      if (text.substr(i).starts_with(word)) {
        out += literal;
        i += word.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += c;
      ++i;
    }
  }
  return out;
}

// The cleaning of the second try: trimmed, code fences taken off, cut to the
// span from the first "{" to the last "}", repaired.
std::string clean_reply_text(std::string_view text) {
  std::string_view t = text::trim_white_space(text);
  if (t.starts_with(kJsonFence)) t.remove_prefix(kJsonFence.size());
  if (t.starts_with(kFence)) t.remove_prefix(kFence.size());
  if (t.ends_with(kFence)) t.remove_suffix(kFence.size());
  t = text::trim_white_space(t);
  const std::size_t open = t.find('{');
  const std::size_t close = t.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close >= open) {
    t = t.substr(open, close - open + 1);
  }
  return repair_json_text(t);
}

// The text of the third try: the body of a ```json block (or the text
// without its first two fences), cut at the end of the first balanced
// object or closed with the missing braces, repaired.
std::string extract_aggressively(std::string_view received) {
  std::string text(received);
  if (const std::size_t open = text.find(kJsonFence); open != std::string::npos) {
    const std::size_t body = open + kJsonFence.size();
    if (const std::size_t close = text.find(kFence, body); close != std::string::npos) {
      text = text.substr(body, close - body);
    }
  } else if (text.find(kFence) != std::string::npos) {
    for (int k = 0; k < 2; ++k) {
      if (const std::size_t at = text.find(kFence); at != std::string::npos) text.erase(at, kFence.size());
    }
  }
  if (const std::size_t first = text.find('{'); first != std::string::npos) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    bool closed = false;
    for (std::size_t i = first; i < text.size(); ++i) {
      const char c = text[i];
      if (escaped) {
        escaped = false;
        continue;
      }
      if (c == '\\' && in_string) {
        escaped = true;
      } else if (c == '"') {
        in_string = !in_string;
      } else if (!in_string && c == '{') {
        ++depth;
      } else if (!in_string && c == '}') {
        --depth;
        if (depth == 0) {
          text = text.substr(first, i - first + 1);
          closed = true;
          break;
        }
      }
    }
    if (!closed) {
      const auto opens = std::count(text.begin(), text.end(), '{');
      const auto closes = std::count(text.begin(), text.end(), '}');
      if (opens > closes) text.append(static_cast<std::size_t>(opens - closes), '}');
    }
  }
  return repair_json_text(text);
}

// Steps 7 and 8 of the content procedure: an action made from the words of
// a reply that no JSON reading could take.
AgentAction action_from_words(std::string_view received, std::string_view cleaned, std::uint32_t iteration,
                              std::uint32_t max_iterations) {
  static constexpr std::array<std::string_view, 7> kIntentWords = {"tool",    "执行",       "调用",    "使用",
                                                                   "browser", "screenshot", "navigate"};
  static constexpr std::array<std::string_view, 9> kToolNames = {
      "browser_navigate",
      "browser_take_screenshot",
      "browser_snapshot",
      "browser_click",
      "mcp__windows-mcp__Launch-Tool",
      "shell",
      "read_file",
      "write_file",
      "list_files",
  };
  // ASCII lower-casing keeps every byte offset, so positions found in the
  // lower-cased text hold in the received one.
  const std::string lower = text::ascii_lower(received);
  const bool intent = std::any_of(kIntentWords.begin(), kIntentWords.end(),
                                  [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  if (intent) {
    for (const auto name : kToolNames) {
      if (lower.find(text::ascii_lower(name)) != std::string::npos) {
        log::warn(kReactLoopLogTarget, "从文本中提取动作成功");
        return tool_intent_action(name);
      }
    }
    if (iteration >= (max_iterations > 0 ? max_iterations - 1 : 0)) {
      log::warn(kReactLoopLogTarget, "接近最大迭代次数，创建默认回退响应");
      return fallback_action(fmt::format("第{}次迭代时遇到JSON解析问题", iteration), true, 0.2f);
    }
    log::error(kReactLoopLogTarget, "原始响应前500字符: {}", first_chars(received, 500));
    log::error(kReactLoopLogTarget, "清理后前500字符: {}", first_chars(cleaned, 500));
    log::warn(kReactLoopLogTarget, "返回重试请求动作，保持在ReAct循环中");
    return fallback_action("JSON解析失败，需要重新生成响应", true, 0.3f);
  }
  std::string answer;
  if (const std::size_t at = lower.find("final_answer"); at != std::string::npos) {
    const std::size_t end = received.find('\n', at);
    answer =
        std::string(received.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
  } else {
    answer = std::string(first_chars(received, 500));
  }
  log::warn(kReactLoopLogTarget, "从文本中提取动作成功");
  return text_answer_action(std::move(answer));
}

}  // namespace

std::string repair_json_text(std::string_view text) {
  std::string out = replace_control_characters(text);
  out = double_lone_backslashes(out);
  out = escape_raw_breaks(out);
  out = drop_trailing_commas(out);
  out = add_missing_line_commas(out);
  out = replace_python_literals(out);
  if (out.find('"') == std::string::npos && out.find('\'') != std::string::npos) {
    std::replace(out.begin(), out.end(), '\'', '"');
  }
  return out;
}

Result<AgentAction> parse_function_call_arguments(const TurnReply& reply) {
  const std::string content(text::trim_white_space(reply.content ? std::string_view(*reply.content) : ""));
  std::vector<ToolCall> calls;
  calls.reserve(reply.tool_calls.size());
  for (const auto& call : reply.tool_calls) {
    const std::string& arguments = call.function.arguments;
    json::Json parameters = json::Json::object();
    if (!text::trim_white_space(arguments).empty()) {
      auto parsed = json::parse_strict(arguments);
      if (!parsed) {
        std::string message = fmt::format("Function Calling 参数 JSON解析失败: {} - args: {}",
                                          parsed.error().message(), arguments);
        log::warn(kReactLoopLogTarget, "{}", message);
        return fail(ErrorCode::Protocol, std::move(message));
      }
      parameters = std::move(*parsed);
    }
    calls.push_back(ToolCall{call.function.name, std::move(parameters), "", call.id});
  }
  AgentAction action;
  if (!calls.empty()) {
    action.thought = content;
    action.needs_tool = true;
    action.tool_calls = std::move(calls);
    action.continue_conversation = true;
    return action;
  }
  if (!content.empty()) {
    action.needs_tool = false;
    action.confidence = 0.95f;
    action.final_answer = content;
    return action;
  }
  return fail(ErrorCode::Protocol, "LLM 响应中既没有 tool_calls 也没有 content");
}

Result<AgentAction> parse_reply_content(std::optional<std::string_view> content, const ReplyParser* parser,
                                        std::uint32_t iteration, std::uint32_t max_iterations) {
  const std::string_view received = content.value_or("");
  if (parser) return parser->parse(received, iteration);

  auto first = parse_agent_action(received);
  if (first) return first;
  log::warn(kReactLoopLogTarget, "首次JSON解析失败: {}", first.error().message());

  const std::string cleaned = clean_reply_text(received);
  log::debug(kReactLoopLogTarget, "清理后的JSON: {}", cleaned);
  auto second = parse_agent_action(cleaned);
  if (second) {
    log::info(kReactLoopLogTarget, "JSON修复成功");
    return second;
  }
  log::error(kReactLoopLogTarget, "JSON修复失败: {}", second.error().message());

  auto third = parse_agent_action(extract_aggressively(received));
  if (third) {
    log::warn(kReactLoopLogTarget, "激进修复成功");
    return third;
  }
  return action_from_words(received, cleaned, iteration, max_iterations);
}

}  // namespace torvik::agents
