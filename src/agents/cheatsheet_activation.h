#pragma once

// Activation of the cheat sheets the model asks for by key: known keys are
// recorded in the run's activated list and a one-line summary is made for
// the model. Log target: torvik::core::agents::react_loop.

#include <span>
#include <string>

#include "agents/run_records.h"
#include "skills/cheatsheets.h"

namespace torvik::agents {

struct CheatsheetActivation {
  bool known = false;  // at least one requested key names a cheat sheet
  std::string summary;
};

// Looks each requested key up (exact, case-sensitive) and appends the new
// ones to context.activated_cheatsheets (a key asked twice is recorded once).
// The summary is "Cheatsheet: " followed by, joined with " | " and each only
// when not empty: "✅ 已激活: " + the newly activated keys, "⚠️ 未知: " + the
// unknown ones (each logged as a warning), "ℹ️ 重复激活: " + the keys
// activated before; keys within a part are joined with ", ". Never fails.
CheatsheetActivation activate_cheatsheets(std::span<const std::string> keys, ReactRunContext& context,
                                          const skills::CheatsheetRegistry& registry);

// The same against the process-wide registry (loaded on first use).
CheatsheetActivation activate_cheatsheets(std::span<const std::string> keys, ReactRunContext& context);

}  // namespace torvik::agents
