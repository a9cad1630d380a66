#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace torvik::midspawn {

// "<operation> failed (error <code>)", the code as a signed decimal number.
std::string format_win32_error(std::string_view operation, std::int32_t code);

}  // namespace torvik::midspawn
