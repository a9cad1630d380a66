#include "tools/windows/windows_explorer.h"

#include <filesystem>

#include "platform/environment.h"
#include "platform/file_manager.h"
#include "platform/process.h"
#include "tools/params.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::windows {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_explorer";

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// `match` written back, or the variable's value when it may be expanded.
void replace(std::string& out, std::string_view name, std::string_view match, const VariableLookup& lookup) {
  if (platform::env::is_path_variable(name)) {
    if (auto value = lookup(name); value && text::is_valid_utf8(*value)) {
      out += *value;
      return;
    }
  }
  out += match;
}

// %NAME%: a name of at least one character other than "%".
std::string percent_pass(std::string_view in, const VariableLookup& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '%') {
      std::size_t close = in.find('%', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        replace(out, in.substr(i + 1, close - i - 1), in.substr(i, close - i + 1), lookup);
        i = close + 1;
        continue;
      }
    }
    out += in[i++];
  }
  return out;
}

// ${NAME}: a name of at least one character other than "}".
std::string brace_pass(std::string_view in, const VariableLookup& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '$' && i + 1 < in.size() && in[i + 1] == '{') {
      std::size_t close = in.find('}', i + 2);
      if (close != std::string_view::npos && close > i + 2) {
        replace(out, in.substr(i + 2, close - i - 2), in.substr(i, close - i + 1), lookup);
        i = close + 1;
        continue;
      }
    }
    out += in[i++];
  }
  return out;
}

// $NAME: a letter or "_", then letters, digits and "_".
std::string dollar_pass(std::string_view in, const VariableLookup& lookup) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '$' && i + 1 < in.size() && is_name_start(in[i + 1])) {
      std::size_t end = i + 2;
      while (end < in.size() && is_name_char(in[end])) ++end;
      replace(out, in.substr(i + 1, end - i - 1), in.substr(i, end - i), lookup);
      i = end;
      continue;
    }
    out += in[i++];
  }
  return out;
}

std::filesystem::path absolute_of(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal();
}

}  // namespace

std::string expand_path_variables(std::string_view path, const VariableLookup& lookup) {
  return dollar_pass(brace_pass(percent_pass(path, lookup), lookup), lookup);
}

std::string expand_path_variables(std::string_view path) {
  return expand_path_variables(path, [](std::string_view name) { return platform::env::get(name); });
}

std::string file_uri(std::string_view absolute_path) {
  std::string out = "file://";
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (unsigned char c : absolute_path) {
    if (is_name_char(static_cast<char>(c)) || c == '-' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Status validate_explorer_params(const json::Json& params) {
  std::optional<std::string> action = params::optional_string(params, "action");
  if (!action) return fail(ErrorCode::InvalidArgument, "缺少必需参数: action");
  if (*action != "open" && *action != "select_file") {
    return failf(ErrorCode::InvalidArgument, "不支持的action: {}", *action);
  }
  if (!params::optional_string(params, "path")) {
    return failf(ErrorCode::InvalidArgument, "action为{}时需要path参数", *action);
  }
  return {};
}

std::string WindowsExplorerTool::name() const { return "windows-explorer"; }

std::string WindowsExplorerTool::description() const {
  return "Open Windows Explorer to specific directories or select files";
}

json::Json WindowsExplorerTool::parameters() const {
  json::Json properties = json::Json::object();
  properties["action"] = json::Json{
      {"type", "string"},
      {"enum", {"open", "select_file"}},
      {"description",
       "Action to perform: open - open explorer to a directory; select_file - open explorer and select a "
       "specific file"}};
  properties["path"] = json::Json{
      {"type", "string"},
      {"description",
       "Path to open (directory) or select (file). Required for both actions. Environment variables like "
       "%USERPROFILE% are supported."}};
  return json::Json{
      {"type", "object"}, {"properties", properties}, {"required", json::Json::array({"action", "path"})}};
}

Status WindowsExplorerTool::validate_params(const json::Json& params) const {
  return validate_explorer_params(params);
}

Result<ToolResult> WindowsExplorerTool::execute(const json::Json& params,
                                                const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  JUVO_TRY(validate_explorer_params(params));
  const std::string action = *params::optional_string(params, "action");
  const std::string path = *params::optional_string(params, "path");
  return action == "open" ? open(path) : select_file(path);
}

ToolResult WindowsExplorerTool::open(const std::string& path) const {
  const std::string expanded = expand_path_variables(path);
  log::debug(kLogTarget, "原始路径: {}, 展开后路径: {}", path, expanded);
  auto failure = [](const std::string& why) { return tool_result_error("❌ 打开目录失败: " + why); };

  std::error_code ec;
  const std::filesystem::path target = absolute_of(expanded);
  if (expanded.empty() || !std::filesystem::exists(target, ec)) return failure("路径不存在: " + expanded);
  std::filesystem::path folder = target;
  if (!std::filesystem::is_directory(target, ec)) {
    folder = target.parent_path();
    if (folder.empty() || folder == target) return failure("无法获取文件的父目录: " + expanded);
  }
  log::debug(kLogTarget, "正在打开目录: {}", folder.string());

  const std::string uri = file_uri(folder.string());
  Status shown = platform::show_folders({uri});
  if (!shown) {
    log::debug(kLogTarget, "文件管理器未响应 ({})，改用 {}", shown.error().message(),
               options_.fallback_program);
    auto program = platform::find_system_program(options_.fallback_program);
    if (!program) return failure("无法打开资源管理器到目录: " + folder.string());
    platform::DetachedStartOptions start;
    start.program = *program;
    start.args = {uri};
    auto started = platform::start_detached(start);
    if (!started) {
      log::debug(kLogTarget, "{} 启动失败: {}", options_.fallback_program, started.error().message);
      return failure("无法打开资源管理器到目录: " + folder.string());
    }
  }
  return tool_result_success("✅ 成功打开资源管理器到目录: " + folder.string());
}

ToolResult WindowsExplorerTool::select_file(const std::string& path) const {
  const std::string expanded = expand_path_variables(path);
  log::debug(kLogTarget, "原始路径: {}, 展开后路径: {}", path, expanded);
  auto failure = [](const std::string& why) { return tool_result_error("❌ 选中文件失败: " + why); };

  std::error_code ec;
  const std::filesystem::path target = absolute_of(expanded);
  if (expanded.empty() || !std::filesystem::exists(target, ec)) return failure("文件不存在: " + expanded);
  if (std::filesystem::is_directory(target, ec)) return failure("指定路径不是文件: " + expanded);
  log::debug(kLogTarget, "正在选中文件: {}", expanded);
  Status shown = platform::show_items({file_uri(target.string())});
  if (!shown) {
    log::debug(kLogTarget, "文件管理器未响应: {}", shown.error().message());
    return failure("无法在资源管理器中选中文件: " + expanded);
  }
  return tool_result_success("✅ 成功在资源管理器中选中文件: " + expanded);
}

}  // namespace torvik::tools::windows
