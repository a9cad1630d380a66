#pragma once

// Which policy paths are absolute, which are device paths and which can be
// granted. The Windows rules are pure functions on the path text; on Linux a
// policy path is absolute when it begins with "/".

#include <string_view>

namespace torvik::sandbox {

// Absolute by Windows rules: a drive letter followed by a root ("C:\",
// "c:/"), a UNC path ("\\server\share"), or a path in the "\\?\" or "\\.\"
// namespaces. "C:x", "\x" and relative paths are not.
bool is_windows_absolute_path(std::string_view path);

// True when the ASCII-lower-cased text starts with "\\.\" or
// "\\?\globalroot\" (named pipes, volumes: objects that are no ordinary file).
bool is_device_path(std::string_view path);

// is_device_path of the text with white space around it removed, the form
// used on a policy entry's path text.
bool is_device_path_text(std::string_view path);

// Absolute as a policy path on this system: begins with "/".
bool is_absolute_policy_path(std::string_view path);

// A path can be granted when it is a device path or something exists at it.
bool path_can_be_granted(std::string_view path);

}  // namespace torvik::sandbox
