#pragma once

// The log target of the window app's command bodies.

#include <string_view>

namespace torvik::desktop_app {

inline constexpr std::string_view kCommandLogTarget = "juvo::desktop_app";

}  // namespace torvik::desktop_app
