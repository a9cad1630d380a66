#include "session/conversation_state.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/files.h"

namespace torvik::session {
namespace {

// An assistant message with its tool calls; an empty call list is left out
// (chat services refuse an empty "tool_calls").
llm::OpenRouterMessage assistant_with_calls(const HistoryMessage& m) {
  auto out = llm::new_chat_message("assistant", m.content);
  if (m.tool_calls && !m.tool_calls->empty()) {
    std::vector<llm::OpenRouterToolCall> calls;
    calls.reserve(m.tool_calls->size());
    for (const auto& c : *m.tool_calls) {
      calls.push_back({c.id, c.type, llm::FunctionCall{c.function.name, json::dump(c.function.arguments)}});
    }
    out.tool_calls = std::move(calls);
  }
  return out;
}

bool is_user_kind(std::string_view role) { return role == "bridge" || role == "memory" || role == "user"; }

// True for the roles a model request carries.
bool is_sent(std::string_view role) {
  return is_user_kind(role) || role == "assistant" || role == "assistant_final" || role == "tool_result";
}

bool has_calls(const HistoryMessage& m) {
  return m.role == "assistant" && m.tool_calls && !m.tool_calls->empty();
}

// The calls of one assistant message that no tool result has answered yet,
// in the model's order, and the pairing of results with them.
class OpenCalls {
 public:
  void open(const HistoryMessage& assistant) {
    ids_.clear();
    if (!has_calls(assistant)) return;
    for (const auto& call : *assistant.tool_calls) ids_.push_back(call.id);
  }
  // The id of the call `result` answers, which then counts as answered: the
  // call with the result's id, or for a result without one (or with an
  // empty one) the first call not yet answered. Nullopt when no open call
  // fits.
  std::optional<std::string> answer(const HistoryMessage& result) {
    const std::string id = result.tool_call_id.value_or("");
    auto it = id.empty() ? ids_.begin() : std::find(ids_.begin(), ids_.end(), id);
    if (it == ids_.end()) return std::nullopt;
    std::string answered = std::move(*it);
    ids_.erase(it);
    return answered;
  }
  // The calls still open; afterwards none is.
  std::vector<std::string> take() { return std::exchange(ids_, {}); }
  bool empty() const { return ids_.empty(); }

 private:
  std::vector<std::string> ids_;
};

// The positions of the messages a model request is built from, in the
// order they are sent: from the newest summary on. A summary stored between
// an assistant message's calls and their results (a tool result set off the
// compression) counts as standing before the call: the assistant message and
// the results before the summary follow it, so that the call and its
// results stay together.
std::vector<std::size_t> request_order(const ConversationState& state) {
  std::vector<std::size_t> order;
  if (state.messages.empty()) return order;
  const std::size_t start = view_start(state);
  order.reserve(state.messages.size() - start);
  order.push_back(start);
  if (state.messages[start].role == "bridge") {
    auto next = std::find_if(state.messages.begin() + static_cast<std::ptrdiff_t>(start) + 1,
                             state.messages.end(), [](const HistoryMessage& m) { return is_sent(m.role); });
    if (next != state.messages.end() && next->role == "tool_result") {
      for (std::size_t i = start; i > 0; --i) {
        const HistoryMessage& m = state.messages[i - 1];
        if (m.role != "tool_result" && is_sent(m.role)) {
          // The summary splits this call list when the result after it
          // answers one of the calls the results before it left open.
          OpenCalls calls;
          calls.open(m);
          for (std::size_t j = i; j < start; ++j) {
            if (state.messages[j].role == "tool_result") (void)calls.answer(state.messages[j]);
          }
          if (calls.answer(*next)) {
            for (std::size_t j = i - 1; j < start; ++j) order.push_back(j);
          }
          break;
        }
      }
    }
  }
  for (std::size_t i = start + 1; i < state.messages.size(); ++i) order.push_back(i);
  return order;
}

// Tool messages answering `ids`, each call left without a result.
void answer_as_interrupted(std::vector<std::string> ids, std::vector<llm::OpenRouterMessage>& out) {
  for (auto& id : ids) {
    auto tool = llm::new_chat_message("tool", std::string(kInterruptedCallText));
    tool.tool_call_id = std::move(id);
    out.push_back(std::move(tool));
  }
}

// Walks the history in request order, pairing each result with a call, and
// appends the chat messages to `out` when it is given (see
// build_llm_messages). Returns the calls still open at the end.
OpenCalls pair_with_calls(const ConversationState& state, std::vector<llm::OpenRouterMessage>* out) {
  OpenCalls calls;
  for (std::size_t i : request_order(state)) {
    const HistoryMessage& m = state.messages[i];
    if (m.role == "tool_result") {
      if (auto id = calls.answer(m)) {
        if (!out) continue;
        auto tool = llm::new_chat_message("tool", m.content);
        tool.tool_call_id = std::move(*id);
        out->push_back(std::move(tool));
      } else if (m.tool_call_id.value_or("").empty()) {
        // A result that answers no call (a notice the run added, or a
        // result of an earlier release): its text reaches the model as a
        // message of its own.
        auto open = calls.take();
        if (!out) continue;
        answer_as_interrupted(std::move(open), *out);
        out->push_back(llm::new_chat_message("user", m.content));
      }
      // A result whose call is not in view is left out.
      continue;
    }
    if (!is_sent(m.role)) continue;
    // A message of another kind follows: the calls still open were cut off.
    auto open = calls.take();
    calls.open(m);
    if (!out) continue;
    answer_as_interrupted(std::move(open), *out);
    if (is_user_kind(m.role)) {
      out->push_back(llm::new_chat_message("user", m.content));
    } else if (m.role == "assistant") {
      out->push_back(assistant_with_calls(m));
    } else {
      out->push_back(llm::new_chat_message("assistant", m.content));
    }
  }
  return calls;
}

// True when the file at `path` has bytes and its last one is not a line
// feed; false when it is missing, empty or unreadable (the append then
// reports any error itself).
bool ends_inside_line(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in || in.tellg() <= 0) return false;
  in.seekg(-1, std::ios::end);
  char last = '\n';
  return in.get(last) && last != '\n';
}

}  // namespace

std::size_t view_start(const ConversationState& state) {
  for (std::size_t i = state.messages.size(); i > 0; --i) {
    if (state.messages[i - 1].role == "bridge") return i - 1;
  }
  return 0;
}

Status append_message_line(ConversationState& state) {
  if (!state.session_file || state.messages.empty()) return {};
  // One write of the whole line, so that another appender cannot split it.
  std::string line = message_line(state.messages.back());
  if (state.session_file_may_end_inside_line && ends_inside_line(*state.session_file))
    line.insert(0, 1, '\n');
  Status written = platform::append_to_file(*state.session_file, line, platform::FileAccess::UserOnly);
  state.session_file_may_end_inside_line = !written;
  return written;
}

std::vector<llm::OpenRouterMessage> build_llm_messages(const ConversationState& state) {
  std::vector<llm::OpenRouterMessage> out;
  OpenCalls open = pair_with_calls(state, &out);
  answer_as_interrupted(open.take(), out);
  return out;
}

bool answers_open_call(const ConversationState& state, const HistoryMessage& message) {
  return message.role == "tool_result" && pair_with_calls(state, nullptr).answer(message).has_value();
}

bool has_open_calls(const ConversationState& state) { return !pair_with_calls(state, nullptr).empty(); }

std::string compact_context(const ConversationState& state, std::size_t n) {
  std::string out;

  if (!state.key_facts.empty()) {
    std::vector<std::string> facts = state.key_facts;
    std::sort(facts.begin(), facts.end());
    out += "💡 关键信息:\n";
    for (std::size_t i = 0; i < facts.size() && i < n; ++i) out += fmt::format("• {}\n", facts[i]);
    out += "\n";
  }

  std::vector<const HistoryMessage*> results;
  std::vector<const HistoryMessage*> others;
  const HistoryMessage* newest_user = nullptr;
  const HistoryMessage* newest_final = nullptr;
  for (const auto& m : state.messages) {
    if (m.role == "user") newest_user = &m;
    if (m.role == "assistant_final") newest_final = &m;
    if (m.role == "bridge" || m.role == "memory") continue;
    (m.role == "tool_result" ? results : others).push_back(&m);
  }
  const HistoryMessage* latest = nullptr;
  if (!results.empty()) {
    latest = results.back();
    results.pop_back();
  }

  if (!results.empty()) {
    out += "📚 历史上下文:\n";
    out += "• 历史结果:\n";
    std::size_t first = results.size() > n ? results.size() - n : 0;
    for (std::size_t i = first; i < results.size(); ++i) out += fmt::format("  - {}\n", results[i]->content);
    out += "\n";
  }

  for (const HistoryMessage* m : others) {
    if (m == newest_user) {
      out += fmt::format("📌 用户: {}\n", m->content);
    } else if (m == newest_final) {
      out += fmt::format("🔥 助手最终回答: {}\n", m->content);
    } else {
      out += fmt::format("{}: {}\n", role_label(m->role), m->content);
      if (m->tool_calls) {
        out += "工具调用计划:\n";
        bool first_call = true;
        for (const auto& c : *m->tool_calls) {
          if (!first_call) out += "\n";
          first_call = false;
          out += fmt::format("调用工具 {}: {}", c.function.name, json::dump(c.function.arguments));
        }
        out += "\n";
      }
    }
  }

  if (latest) {
    out += "\n🔧 **最新结果**:\n";
    out += fmt::format("• {}\n", latest->content);
    out += "\n";
    out += "⚠️ 注意：上述工具已执行完成，请基于结果继续处理\n";
  }
  return out;
}

}  // namespace torvik::session
