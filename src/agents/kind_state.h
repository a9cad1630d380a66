#pragma once

// The state some built-in agent kinds carry from one run to the next: the
// memory agent's working memory (a bounded conversation history and a map
// of important facts), the iterative agent's record of earlier runs, and the
// collaborative agent's last session and the collaboration roles it reports.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/tool_execution_record.h"

namespace torvik::agents {

struct MemoryEntry {
  std::string role;  // "user" or "assistant"
  std::string content;
  bool operator==(const MemoryEntry&) const = default;
};

// The memory agent's working memory; unrelated to the long-term memory store.
struct MemoryState {
  std::deque<MemoryEntry> history;  // oldest first, at most max_history entries
  std::unordered_map<std::string, std::string> important_facts;
  std::size_t max_history = 50;
};

// Appends one entry, dropping the oldest when the history is full.
void add_memory_entry(MemoryState& state, std::string_view role, std::string_view content);

// "记忆的重要信息：\n" with one "- key: value\n" line per fact and an empty
// line (when there are facts), then "最近的对话历史：\n" with the last five
// entries as "role: content\n" (when there is history); empty otherwise.
std::string format_memory_context(const MemoryState& state);

// An "assistant" entry with the answer, kept as "last_successful_result".
void record_last_successful_result(MemoryState& state, std::string_view answer);

// "tool_result_<name>": "工具<name>执行成功: <result cut to 200 characters>"
// or "工具<name>执行失败: <error>".
void record_tool_result(MemoryState& state, const tools::ToolExecutionRecord& record);

// "incomplete_tool_<name>": "超时前的工具结果: <whole result or error>".
void record_incomplete_tool_result(MemoryState& state, const tools::ToolExecutionRecord& record);

// The memory state of one agent behind its read-write lock.
class GuardedMemoryState {
 public:
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(state_);
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(state_);
  }

 private:
  mutable std::shared_mutex mutex_;
  MemoryState state_;
};

// One earlier run of the iterative agent.
struct IterationRecord {
  std::uint32_t iterations = 0;  // 0 after a loop error
  float improvement_rate = 0;    // (iterations - 1) / 10 from 2 iterations on, else 0

  static IterationRecord of(std::uint32_t iterations);
  bool operator==(const IterationRecord&) const = default;
};

// "上次迭代结果: 执行N次迭代，改进率R%" from the newest record (R with one
// decimal); empty without records.
std::string previous_iteration_note(const std::vector<IterationRecord>& history);

// The collaborative agent's last session.
struct CollaborationSession {
  std::vector<std::string> participants;  // stored empty
  std::uint32_t iterations = 0;
  bool consensus_reached = false;  // iterations below 10
  bool operator==(const CollaborationSession&) const = default;
};

// "当前协作会话: N个专家，M轮讨论，共识状态: 已达成|讨论中"; empty without a
// session.
std::string collaboration_status_text(const std::optional<CollaborationSession>& session);

// The session a finished collaborative run stores: present only when the
// answer mentions "专家" or "角度".
std::optional<CollaborationSession> session_to_store(std::string_view answer, std::uint32_t iterations);

// The collaboration roles of a finished collaborative run, from the expert
// roles the model named and the answer.
std::vector<std::string> collaboration_roles(const std::vector<std::string>& expert_roles,
                                             std::string_view answer);

}  // namespace torvik::agents
