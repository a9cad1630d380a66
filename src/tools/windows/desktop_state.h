#pragma once

// The windows-state collectors of what the user sees: the desktop (open
// windows from the desktop snapshot, and the files of the desktop folder),
// the active window with the accessibility root, two views of that root, a
// search for common control kinds, two fixed notes and the combined
// "enhanced" kind.
//
// Linux: the desktop folder is XDG_DESKTOP_DIR (else ~/Desktop), shortcut
// files are desktop entries (.desktop), the root is the accessibility
// desktop.

#include <filesystem>

#include "tools/windows/system_state.h"
#include "tools/windows/windows_state.h"
#include "utils/result.h"

namespace torvik::tools::windows {

// The entries of the desktop folder `folder` (its error: the folder is not
// known): counts, sizes, file types, and with `detailed` per-file keys and
// full lists, else previews. Added to `data`.
void collect_desktop_files(const Result<std::filesystem::path>& folder, bool detailed, StateData& data);

Result<SystemState> collect_desktop(const WindowsStateTool& tool, const CollectOptions& options);
Result<SystemState> collect_active_window(const WindowsStateTool& tool, const CollectOptions& options);
Result<SystemState> collect_ui_elements(const WindowsStateTool& tool, const CollectOptions& options);
Result<SystemState> collect_ui_element_tree(const WindowsStateTool& tool, const CollectOptions& options);
Result<SystemState> collect_interactive_elements(const WindowsStateTool& tool, const CollectOptions& options);
SystemState collect_focused_element(const WindowsStateTool& tool, const CollectOptions& options);
SystemState collect_accessibility_info(const WindowsStateTool& tool, const CollectOptions& options);
// Desktop, ActiveWindow, SystemMetrics and NetworkStatus through the tool's
// cache (5000 ms, detailed), each entry under "<kind>_<key>".
SystemState collect_enhanced(const WindowsStateTool& tool, const CollectOptions& options);

}  // namespace torvik::tools::windows
