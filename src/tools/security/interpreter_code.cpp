#include "tools/security/interpreter_code.h"

namespace torvik::tools::security {

std::optional<CodeReading> read_code(std::string_view, std::string_view, const CodeContext&) {
  return std::nullopt;
}

}  // namespace torvik::tools::security
