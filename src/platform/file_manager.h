#pragma once

// The desktop's file manager: showing folders, and files selected in their
// folder, in its windows.
//
// Linux: the org.freedesktop.FileManager1 interface on the session bus
// (ShowFolders, ShowItems), which the file manager owns or the bus starts on
// demand. Items are file:// URIs. Each call opens its own connection, so
// calls may overlap from any thread.

#include <string>
#include <vector>

#include "utils/result.h"

namespace torvik::platform {

// Asks the file manager to show each folder. Unavailable when no file
// manager answers (no session bus, or nothing owns or activates the name);
// the file manager's own error otherwise.
Status show_folders(const std::vector<std::string>& uris);

// Asks the file manager to show each item selected in its folder; errors as
// show_folders.
Status show_items(const std::vector<std::string>& uris);

}  // namespace torvik::platform
