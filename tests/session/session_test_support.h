#pragma once

// Shared pieces of the session tests: message builders.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "session/session_message.h"

namespace torvik::session::testing {

inline HistoryMessage message(std::string role, std::string content,
                              MessageImportance importance = MessageImportance::Low) {
  HistoryMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.importance = importance;
  return m;
}

// The messages as their file keeps them: timestamps in whole milliseconds.
inline std::vector<HistoryMessage> as_stored(std::vector<HistoryMessage> messages) {
  for (auto& m : messages) m.timestamp = std::chrono::floor<std::chrono::milliseconds>(m.timestamp);
  return messages;
}

}  // namespace torvik::session::testing
