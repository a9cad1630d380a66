#pragma once

// What the user is shown about an MCP configuration that a sandbox worker
// could have written (sandbox/mcp_config_approval.h): the question of the
// interactive console, which lists what every server would run outside the
// sandbox, and the warning of a start that leaves the servers unstarted,
// which says where and how to approve them. Every text taken from the
// configuration or a path is shown with its control characters made
// visible, line feeds and tabs included, so that the file cannot hide or
// forge a line of the question.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/mcp_config_approval.h"

namespace torvik::console {

// `text` with every control character in caret form ("\r" is "^M", ESC
// "^[", a line feed "^J").
std::string shown_text(std::string_view text);

// One argument as a shell reads it: as it is when it holds only letters,
// digits and "_-./:=@%+,", else in single quotes; then shown_text.
std::string shown_word(std::string_view word);

// The lines that describe each server the configuration `text` starts, in
// the order they start: its key and type, then for a program its command
// line, its environment additions (names and values, as written) and the
// working folder it starts in (`working_folder`), for an HTTP server its URL
// and the names of its request headers. A text that is not a configuration
// gives one line saying that nothing starts.
std::vector<std::string> mcp_config_server_lines(std::string_view text,
                                                 const std::filesystem::path& working_folder);

// The lines about what the servers of `file` run beyond their command
// lines: the files of `approval.changed` that changed since the approval,
// the files whose content an approval records (file.launch.pinned), the
// other paths that are not pinned (file.launch.unpinned) and what cannot be
// pinned (file.launch.unpinnable); none when there is nothing to say.
std::vector<std::string> mcp_config_launch_lines(const sandbox::McpConfigFile& file,
                                                 const sandbox::McpConfigApproval& approval);

// The warning of a start that did not start the servers of `file` (it lies
// beneath a writable grant and is not approved as it is, `approval`): the
// file, why (its content is not approved, or the files its servers run
// that changed since), and how to approve it, naming the folder to start
// the interactive console in (`working_folder`, where the configuration is
// read from) and the command, built on `program` (this program's path).
std::string mcp_config_unapproved_warning(const sandbox::McpConfigFile& file,
                                          const sandbox::McpConfigApproval& approval,
                                          const std::filesystem::path& working_folder,
                                          const std::filesystem::path& program);

// Asks at the console whether the servers of `file` may start, after
// showing what they run (working folder `working_folder`) and what changed
// since an approval (`approval`). On a yes the file and what its servers
// run are read again: unchanged, the approval is kept with the hashes that
// were shown; changed meanwhile, the question is put again about what is
// there now (`file` becomes that reading). True for a yes to what is there.
bool ask_mcp_config_approval(sandbox::McpConfigFile& file, sandbox::McpConfigApproval approval,
                             const std::filesystem::path& working_folder);

}  // namespace torvik::console
