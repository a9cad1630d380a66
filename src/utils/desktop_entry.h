#pragma once

// Desktop entry files (the XDG ".desktop" format): the keys of their
// [Desktop Entry] group and the escapes of their string values.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::text {

// A string value with its escapes (\s \n \t \r \\) decoded; any other
// backslash stays as written.
std::string unescape_desktop_value(std::string_view value);

// The keys of the file's [Desktop Entry] group (keys with a locale keep it:
// "Name[de]"), values trimmed and not unescaped; the first line of a key
// counts. Other groups, comments and blank lines are skipped.
std::map<std::string, std::string, std::less<>> desktop_entry_keys(std::string_view text);

// The program and arguments of an Exec value (already unescaped with
// unescape_desktop_value): split at unquoted spaces and tabs; inside double
// quotes a backslash escapes " ` $ and \; field codes are removed (an
// argument that is only a field code goes, "%%" becomes "%"). Nullopt for an
// unclosed quote or when nothing is left.
std::optional<std::vector<std::string>> desktop_exec_arguments(std::string_view exec);

}  // namespace torvik::text
