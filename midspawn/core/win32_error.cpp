#include "win32_error.h"

namespace torvik::midspawn {

std::string format_win32_error(std::string_view operation, std::int32_t code) {
  std::string text(operation);
  text += " failed (error ";
  text += std::to_string(code);
  text += ")";
  return text;
}

}  // namespace torvik::midspawn
