#include "platform/shell.h"

#include <sys/stat.h>

namespace torvik::platform {

ShellKind shell_kind(bool /*use_cmd*/) { return ShellKind::PosixSh; }

ShellKind background_shell_kind() { return ShellKind::PosixSh; }

std::string_view shell_description_first_line() {
  return "Execute non-interactive shell commands. Commands run under POSIX sh (/bin/sh -c) on this system; "
         "use_cmd has no effect here.";
}

std::string_view skill_folder_prompt_path() { return "$HOME/AppData/Local/juvo/skills/<skill-name>/"; }

std::string_view software_install_prompt_section() {
  return "### 软件安装 (Linux)\n"
         "使用 apt 安装软件，先搜索确认包名，再以非交互方式安装：\n"
         "```sh\n"
         "apt-cache search <关键词>\n"
         "sudo apt-get install -y <包名>\n"
         "```\n"
         "安装耗时较长时设置较大的 `timeout`，或使用 `run_in_background: true` 并用 `bash_output` 查看进度。\n";
}

std::string_view desktop_prompt_path() { return "$HOME/Desktop"; }

PathFacts path_facts(const std::filesystem::path& path) {
  PathFacts facts;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    facts.exists = true;
    facts.size_bytes = static_cast<std::uint64_t>(st.st_size);
  }
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0) facts.is_file = S_ISREG(lst.st_mode);
  return facts;
}

}  // namespace torvik::platform
