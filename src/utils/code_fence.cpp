#include "utils/code_fence.h"

#include "utils/text.h"

namespace torvik::text {

std::string strip_json_code_fence(std::string_view reply) {
  std::string_view text = trim_white_space(reply);
  if (text.starts_with("```json")) {
    text.remove_prefix(7);
  } else if (text.starts_with("```")) {
    text.remove_prefix(3);
  }
  if (text.ends_with("```")) text.remove_suffix(3);
  return std::string(trim_white_space(text));
}

}  // namespace torvik::text
