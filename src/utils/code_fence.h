#pragma once

// Model replies that wrap their answer in a Markdown code fence.

#include <string>
#include <string_view>

namespace torvik::text {

// `reply` trimmed of white space, without a leading "```json" (or else a
// leading "```") and without a trailing "```", and trimmed again.
std::string strip_json_code_fence(std::string_view reply);

}  // namespace torvik::text
