#include "agents/cheatsheet_activation.h"

#include <algorithm>
#include <vector>

#include "agents/reply_parsing.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::agents {

CheatsheetActivation activate_cheatsheets(std::span<const std::string> keys, ReactRunContext& context,
                                          const skills::CheatsheetRegistry& registry) {
  std::vector<std::string> activated;
  std::vector<std::string> missing;
  std::vector<std::string> repeated;
  auto& active = context.activated_cheatsheets;
  const auto is_active = [&](const std::string& key) {
    return std::find(active.begin(), active.end(), key) != active.end();
  };
  for (const auto& key : keys) {
    if (!registry.contains(key)) {
      log::warn(kReactLoopLogTarget, "LLM 请求激活未知 Cheatsheet key: {}", key);
      missing.push_back(key);
    } else if (is_active(key)) {
      repeated.push_back(key);
    } else {
      activated.push_back(key);
    }
  }
  for (const auto& key : activated) {
    if (!is_active(key)) active.push_back(key);
  }

  std::vector<std::string> parts;
  if (!activated.empty()) parts.push_back("✅ 已激活: " + text::join(activated, ", "));
  if (!missing.empty()) parts.push_back("⚠️ 未知: " + text::join(missing, ", "));
  if (!repeated.empty()) parts.push_back("ℹ️ 重复激活: " + text::join(repeated, ", "));
  return CheatsheetActivation{!activated.empty() || !repeated.empty(),
                              "Cheatsheet: " + text::join(parts, " | ")};
}

CheatsheetActivation activate_cheatsheets(std::span<const std::string> keys, ReactRunContext& context) {
  return activate_cheatsheets(keys, context, skills::load_cheatsheets());
}

}  // namespace torvik::agents
