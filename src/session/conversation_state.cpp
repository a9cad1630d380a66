#include "session/conversation_state.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "platform/files.h"

namespace torvik::session {
namespace {

llm::OpenRouterMessage assistant_with_calls(const HistoryMessage& m) {
  auto out = llm::new_chat_message("assistant", m.content);
  if (m.tool_calls) {
    std::vector<llm::OpenRouterToolCall> calls;
    calls.reserve(m.tool_calls->size());
    for (const auto& c : *m.tool_calls) {
      calls.push_back({c.id, c.type, llm::FunctionCall{c.function.name, json::dump(c.function.arguments)}});
    }
    out.tool_calls = std::move(calls);
  }
  return out;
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
  // The calls of the newest assistant message that no tool message has
  // answered yet, in the order the model gave them.
  std::vector<std::string> unanswered;
  const auto answer_the_rest = [&] {
    for (auto& id : unanswered) {
      auto tool = llm::new_chat_message("tool", std::string(kInterruptedCallText));
      tool.tool_call_id = std::move(id);
      out.push_back(std::move(tool));
    }
    unanswered.clear();
  };
  for (std::size_t i = view_start(state); i < state.messages.size(); ++i) {
    const HistoryMessage& m = state.messages[i];
    if (m.role == "tool_result") {
      const std::string id = m.tool_call_id.value_or("");
      std::erase(unanswered, id);
      auto tool = llm::new_chat_message("tool", m.content);
      tool.tool_call_id = id;
      out.push_back(std::move(tool));
      continue;
    }
    const bool user = m.role == "bridge" || m.role == "memory" || m.role == "user";
    if (!user && m.role != "assistant" && m.role != "assistant_final") continue;
    // A message of another kind follows: the calls still open were cut off.
    answer_the_rest();
    if (user) {
      out.push_back(llm::new_chat_message("user", m.content));
    } else if (m.role == "assistant") {
      out.push_back(assistant_with_calls(m));
      if (m.tool_calls) {
        for (const auto& call : *m.tool_calls) unanswered.push_back(call.id);
      }
    } else {
      out.push_back(llm::new_chat_message("assistant", m.content));
    }
  }
  answer_the_rest();
  return out;
}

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
