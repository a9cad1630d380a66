#pragma once

// Windows command lines: how one argument is written so that the system's
// command-line parser (CommandLineToArgvW and the C runtime) hands it back to
// the child unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace torvik::midspawn {

// An argument that is not empty and holds no space, tab or double quote is
// used unchanged. Otherwise it is wrapped in double quotes; a run of n
// backslashes before a quote becomes 2n+1 backslashes and the quote, a run
// at the end becomes 2n backslashes, any other run stays. An empty argument
// becomes two double quotes.
std::u16string quote_argument(std::u16string_view argument);

// The quoted command followed by each quoted argument, separated by single
// spaces.
std::u16string build_command_line(std::u16string_view command, const std::vector<std::u16string>& args);

}  // namespace torvik::midspawn
