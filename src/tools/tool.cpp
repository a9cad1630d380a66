#include "tools/tool.h"

namespace torvik::tools {

Status check_stop(const std::stop_token& stop, std::string_view message) {
  if (stop.stop_requested()) return fail(ErrorCode::Aborted, std::string(message));
  return {};
}

Error error_with_prefix(std::string_view prefix, const Error& cause) {
  return Error(cause.code(), std::string(prefix) + cause.message(), cause.os_errno());
}

Tool::~Tool() = default;

std::optional<std::string> Tool::confirmation_prompt(const json::Json&) const { return std::nullopt; }

Status Tool::validate_params(const json::Json&) const { return {}; }

}  // namespace torvik::tools
