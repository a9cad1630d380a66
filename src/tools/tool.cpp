#include "tools/tool.h"

namespace torvik::tools {

Tool::~Tool() = default;

std::optional<std::string> Tool::confirmation_prompt(const json::Json&) const { return std::nullopt; }

Status Tool::validate_params(const json::Json&) const { return {}; }

}  // namespace torvik::tools
