#include "agents/system_prompt.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "agents/reply_parsing.h"
#include "agents/tool_hooks.h"
#include "config/loader.h"
#include "global_state/token_ledger.h"
#include "platform/shell.h"
#include "platform/window_shell.h"
#include "sandbox/policy_file.h"
#include "sandbox/policy_state.h"
#include "utils/json.h"
#include "utils/log.h"

namespace torvik::agents {
namespace {

constexpr std::string_view kAgentsLogTarget = "torvik::core::agents";

// Principles shared by the base prompt and the element variant.
constexpr std::string_view kPrinciples =
    "1. **执行用户指令** - 严格执行用户的明确要求\n"
    "2. **动态发现** - 使用工具探索，而不是依赖记忆\n"
    "3. **快速失败** - 最多重试2次，然后切换方法\n"
    "4. **验证状态** - 总是确认当前实际状态，不依赖历史\n";

constexpr std::string_view kBaseCapability = "\n\n# YelkMgr LLM CLI 系统能力\n\n## 核心原则\n";

constexpr std::string_view kBaseToolGuideHead =
    "\n## 工具能力\n\n"
    "### 文件操作\n"
    "- `read_file`: 读取文件内容，大文件请分段读取\n"
    "- `write_file`: 创建或覆盖文件，父目录不存在时自动创建\n"
    "- `edit_file`: 按原文替换文件中的一段文本\n"
    "- `list_files`: 列出目录内容，支持通配符与递归\n"
    "- `find`: 按名称或内容查找文件，参数 `pattern`（匹配模式）、`path`（起始目录）、`type`（file/directory）、"
    "`max_results`（最多返回条数）\n"
    "- `multi_edit`: 对同一文件依次执行多处替换\n\n"
    "### 系统操作\n"
    "- `shell`: 执行命令行命令；如果命令被安全策略拒绝，不要再用 shell 重试同一操作，改用其他工具或告知用户\n"
    "- `system_info`: 查询操作系统、硬件与环境信息\n\n";

constexpr std::string_view kBaseToolGuideTail =
    "\n### 浏览器自动化 (CDP)\n"
    "`browser` 工具通过 action 参数操作浏览器：\n"
    "- `navigate`: 打开网址\n"
    "- `click`: 点击页面元素\n"
    "- `type`: 在输入框中输入文本\n"
    "- `screenshot`: 截取页面\n"
    "- `get_content`: 读取页面内容\n"
    "- `execute_script`: 执行页面脚本\n"
    "- `go_back` / `go_forward` / `refresh`: 后退、前进、刷新\n\n"
    "### Windows UI自动化\n\n"
    "#### 核心工作流\n"
    "1. 先做窗口级操作：用 `windows-launch` 启动程序，用 `windows-window-manager` 激活、最大化或切换窗口\n"
    "2. 再做细粒度操作：用 `windows-scrape` 获取界面布局，再用 `windows-click`、`windows-type`、`windows-key`、"
    "`windows-scroll`、`windows-drag` 操作元素\n"
    "3. 最后验证：再次 `windows-scrape` 或 `windows-state` 确认结果\n"
    "- `windows-window-manager` 的 action: activate / minimize / maximize / restore / close / list\n"
    "- `windows-click` 的 button: left / right / middle，click_type: single / double\n"
    "- `windows-scroll` 的 direction: up / down / left / right\n"
    "- `windows-type` 的 typing_speed: slow / normal / fast / instant\n\n"
    "#### 窗口管理\n"
    "操作前先确认目标窗口已激活；窗口被遮挡时先用 `windows-window-manager` 激活。\n\n"
    "#### 输入方法\n"
    "文本用 `windows-type` 输入（可设置 clear_existing 先清空），快捷键用 `windows-key`。\n\n"
    "#### 打开目录\n"
    "打开目录时直接用 `windows-launch` 启动文件管理器并传入路径，不要逐级点击。\n\n"
    "#### 批量操作\n"
    "多个相互独立的步骤可以放在同一次回复的 tool_calls 中依次执行。\n";

constexpr std::string_view kBaseMethodology =
    "\n## 通用方法论\n\n### 操作技巧\n"
    "1. 先用窗口管理器定位并激活窗口，再操作其中元素\n"
    "2. 中文输入直接交给 windows-type 处理，无需切换输入法\n"
    "3. 需要在特定窗口输入时设置 target_window，确保焦点正确\n"
    "4. 操作失败时先用快捷键恢复（如 Esc、Ctrl+Z），同一方法最多重试2次\n"
    "5. 浏览器地址栏用 Ctrl+L 聚焦后输入网址\n"
    "6. typing_speed 可选 slow/normal/fast/instant，长文本用 instant\n"
    "7. 需要了解页面布局时使用 windows-scrape\n\n"
    "## 坐标系统\n"
    "所有坐标都相对于屏幕工作区（不含任务栏）。\n\n"
    "## 注意事项\n"
    "1. 每次操作后确认界面确实发生了预期变化\n"
    "2. windows-click只用元素名称，不用[N]索引\n"
    "3. 不要臆测文件路径或窗口标题，先用工具查看\n"
    "4. 涉及删除、覆盖等不可逆操作时先向用户说明\n";

constexpr std::string_view kShellMetaSection =
    "### Shell 结果判定与收尾（基于 meta）\n"
    "shell 的结果带有 meta 字段：`exit_code`（退出码）、`stdout`（标准输出）、`stderr_tail`（错误输出末尾）、"
    "`validated_paths`（已确认存在的路径）、`operation_category`（操作类别）。\n"
    "当 `exit_code==0` 且输出表明命令已完成时，不要再调用工具，直接以 needs_tool=false 给出最终答案。\n\n";

constexpr std::string_view kElementHead =
    "\n\n# YelkMgr LLM CLI 系统能力\n"
    "你是一个电脑使用助手，你需要根据用户的需求操作GUI程序或者使用命令行工具，以完成用户的指令。\n\n"
    "## 核心原则\n";

constexpr std::string_view kElementHeadRest =
    "5. **正确率优先** - 为了提高整体任务成功率，应确保每一步操作都尽量准确\n\n"
    "## 操作技巧\n"
    "1. 先激活目标窗口，再操作其中元素\n"
    "2. 能用命令行完成的文件与系统操作优先用 shell\n"
    "3. 快捷键往往比逐级点击菜单更可靠\n\n"
    "## 信息反馈\n"
    "1. 过长的工具结果会被截断：请用 find 搜索或分段读取文件，不要重复同一调用\n"
    "2. tool_sequence 中间步骤的结果会被后续结果覆盖，需要的信息请单独调用获取\n\n"
    "### 文档、图像、音视频的常见任务\n"
    "- 文档转换：`pandoc input.md -o output.docx`\n"
    "- 图像缩放：`magick input.png -resize 50% output.png`\n"
    "- 音视频转码：`ffmpeg -i input.mp4 -vn output.mp3`\n\n";

constexpr std::string_view kElementHeadTail =
    "### 坐标系统\n"
    "坐标相对于屏幕工作区，优先按元素名称或运行时ID操作，而不是坐标。\n\n"
    "### 注意事项\n"
    "1. windows-click只用元素名称，不用[N]索引\n"
    "2. 每次操作后确认界面确实发生了预期变化\n\n"
    "## 可以使用的TOOLS\n<tool>\n";

constexpr std::string_view kElementTailHead =
    "## 🅿️ 中文Windows环境特别注意\n\n"
    "### 输入法切换问题\n"
    "输入英文命令或网址前确认输入法处于英文状态；中文文本直接用 windows-type 输入。\n\n"
    "### 桌面路径\n"
    "用户桌面位于 `{desktop}`，先确认路径存在再操作。\n\n"
    "### 推荐做法\n"
    "文件与系统操作优先使用命令行，GUI 操作只用于必须交互的程序。\n\n"
    "## Windows操作核心原则\n\n"
    "### 🎯 标准流程\n"
    "1. 激活目标窗口\n"
    "2. 用 windows-scrape 或 windows-state 获取界面布局\n"
    "3. 识别目标元素\n"
    "4. UI 树给出运行时ID时按运行时ID点击，否则按元素名称，再否则按截图中的描述\n"
    "5. 验证结果\n\n"
    "### ⭐ 文本输入黄金法则\n"
    "先点击输入框获得焦点，再用 windows-type 输入；需要替换原有内容时设置 clear_existing。\n\n"
    "### 📋 文本输入策略（关键最佳实践）\n"
    "长文本一次输入完成，不要逐字输入；输入后检查内容是否正确。\n\n"
    "### ⏱️ 时序控制\n"
    "- 程序启动后等待2-3秒\n"
    "- 切换窗口后等待1秒\n"
    "- 连续操作之间间隔0.3秒\n"
    "- 验证前等待1-2秒\n\n";

constexpr std::string_view kCoordinateHead =
    "\n\n# JUVOQuelvo助手\n"
    "你是JUVOQuelvo助手。文件、网络与系统配置类工作优先使用 `shell_tool`（Windows 下为 PowerShell）；"
    "GUI 程序的布局通过截图判断。\n\n"
    "## 核心原则\n"
    "1. **执行用户指令** - 严格执行用户的明确要求\n"
    "2. **动态发现** - 使用工具探索，而不是依赖记忆\n"
    "3. **快速失败** - 最多重试2次，然后切换方法\n"
    "4. **验证状态** - 总是确认当前实际状态，不依赖历史\n"
    "5. **正确率优先** - 确保每一步操作都尽量准确\n\n"
    "## 安全原则\n"
    "拒绝编写或执行可能被滥用的代码与命令；不要删除重要文件、修改重要系统设置或卸载重要软件。\n\n"
    "## 操作技巧\n"
    "先激活目标窗口，再根据截图定位元素。\n\n"
    "## 信息反馈\n"
    "1. read_file_by_lines 与 read_file_by_bytes 的结果过长时，请缩小读取范围\n"
    "2. 过长的工具结果会被截断，不要重复同一调用\n"
    "3. tool_sequence 中间步骤的结果会被后续结果覆盖\n\n";

constexpr std::string_view kCoordinateHeadTail =
    "### 注意事项\n"
    "按 `coordinate: [x, y]` 点击时必须落在可交互元素上；下一张截图没有变化时调整坐标后再试。\n\n"
    "## 可以使用的TOOLS\n<tool>\n";

constexpr std::string_view kCoordinateTail =
    "## 🅿️ 中文Windows环境特别注意\n\n"
    "### 输入法切换问题\n"
    "输入英文命令或网址前确认输入法处于英文状态。\n\n"
    "### 桌面路径\n"
    "用户桌面位于 `{desktop}`。\n\n"
    "## Windows操作核心原则\n\n"
    "### 🎯 GUI标准流程\n"
    "1. windows-scrape 获取截图\n"
    "2. 分析截图，找到目标元素\n"
    "3. 按坐标点击\n"
    "4. 需要时用 windows-type 输入（必要时设置 clear_existing）\n"
    "5. 再次 windows-scrape 检查进度\n\n"
    "### 📋 文本输入策略\n"
    "长文本一次输入完成，输入后检查内容。\n\n"
    "### ⏱️ 时序控制\n"
    "程序启动后等待2-3秒，切换窗口后等待1秒，连续操作之间间隔0.3秒，验证前等待1-2秒。\n";

constexpr std::string_view kJsonFormatText =
    "\n## ReAct模式JSON格式\n\n"
    "【⚠️ 上下文处理原则】\n"
    "- 标记为 🕐 的历史摘要仅供参考，不要重复执行\n"
    "- 标记为 🎯 的当前任务必须处理\n"
    "- 标记为 📌 的最新请求优先级最高\n\n"
    "返回严格JSON，支持两种响应模式：\n\n"
    "### 模式1：工具调用\n"
    "```json\n"
    "{\n"
    "  \"thought\": \"分析当前情况并决定下一步\",\n"
    "  \"needs_tool\": true,\n"
    "  \"tool_calls\": [\n"
    "    {\n"
    "      \"tool_name\": \"windows-click\",\n"
    "      \"parameters\": <args-json-object>\n"
    "    }\n"
    "  ],\n"
    "  \"confidence\": 0.95\n"
    "}\n"
    "```\n\n"
    "### 模式2：最终答案\n"
    "```json\n"
    "{\n"
    "  \"thought\": \"任务已完成\",\n"
    "  \"needs_tool\": false,\n"
    "  \"final_answer\": \"给用户的最终回答\",\n"
    "  \"confidence\": 0.98\n"
    "}\n"
    "```\n\n"
    "## 字段说明\n"
    "- `thought`（必填）：本轮的思考\n"
    "- `needs_tool`（必填）：是否需要调用工具\n"
    "- `tool_calls`（needs_tool=true 时必填）：要调用的工具列表\n"
    "- `final_answer`（needs_tool=false 时必填）：最终答案\n"
    "- `confidence`（可选，默认0.9）：置信度\n"
    "- `cheatsheet_keys`（可选）：要激活的速查表键名数组，只在激活新速查表的那一轮给出；"
    "可以设置 needs_tool=true、tool_calls 为空数组并只给出 cheatsheet_keys，先阅读速查表\n";

constexpr std::string_view kWhitelistFallback =
    "网易云音乐、QQ音乐、酷狗音乐、腾讯视频、爱奇艺、腾讯会议、钉钉、英雄联盟";

// `text` with every "\n" written as "\r\n".
std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string with_desktop(std::string_view text) {
  std::string out(text);
  constexpr std::string_view kPlaceholder = "{desktop}";
  if (auto at = out.find(kPlaceholder); at != std::string::npos) {
    out.replace(at, kPlaceholder.size(), platform::desktop_prompt_path());
  }
  return out;
}

}  // namespace

std::string prompt_time_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:%Y年%m月%d日 %H:%M:%S}", local);
}

llm::SystemPromptBuilder build_base_prompt() {
  llm::SystemPromptBuilder builder;
  std::string& text = builder.base_text;
  text = "**当前时间**: " + prompt_time_text();
  text += kBaseCapability;
  text += kPrinciples;
  text += kBaseToolGuideHead;
  text += platform::software_install_prompt_section();
  text += kBaseToolGuideTail;
  text += kBaseMethodology;
  return builder;
}

std::string build_compact_system_prompt(const std::vector<std::string>& tool_names,
                                        const tools::ToolRegistry& registry, bool coordinate_variant) {
  const std::string time = prompt_time_text();

  std::vector<std::string_view> mcp_names;
  for (const auto& name : tool_names) {
    if (name.starts_with("mcp__")) mcp_names.push_back(name);
  }
  std::string mcp_section;
  if (!mcp_names.empty()) {
    mcp_section = fmt::format("\n### MCP工具（{}个）\n**重要：调用时必须使用完整工具名（包含mcp__前缀）**\n",
                              mcp_names.size());
    for (std::size_t i = 0; i < mcp_names.size(); ++i) {
      if (i > 0) mcp_section += '\n';
      mcp_section += fmt::format("- `{}`", mcp_names[i]);
    }
    mcp_section += '\n';
  }

  std::string tool_section;
  for (const auto& [name, tool] : registry.tools()) {
    try {
      json::OrderedJson entry = json::OrderedJson::object();
      entry["name"] = name;
      entry["description"] = tool->description();
      entry["inputSchema"] = json::OrderedJson(tool->parameters());
      tool_section += json::dump(entry);
    } catch (const std::exception&) {
      tool_section += "解析失败";
    }
    tool_section += '\n';
  }

  std::string head;
  std::string tail;
  if (coordinate_variant) {
    head = std::string(kCoordinateHead) + std::string(kShellMetaSection) + std::string(kCoordinateHeadTail);
    tail = with_desktop(kCoordinateTail);
  } else {
    head = std::string(kElementHead) + std::string(kPrinciples) + std::string(kElementHeadRest) +
           std::string(kShellMetaSection) + std::string(kElementHeadTail);
    tail = with_desktop(kElementTailHead) + std::string(platform::software_install_prompt_section());
  }

  std::string out = "**当前时间**: " + time;
  out += crlf(head);
  out += tool_section;
  out += "\r\n</tool>\r\n<mcp_tools>\r\n";
  out += crlf(mcp_section);
  out += "\r\n</mcp_tools>\r\n\r\n";
  out += crlf(tail);
  return out;
}

std::string_view react_json_format_text() { return kJsonFormatText; }

std::string build_sandbox_prompt_section(std::optional<std::string_view> session_id,
                                         const std::filesystem::path& policies_path) {
  const auto name = sandbox::resolve_session_policy(session_id);
  if (!name) return {};
  auto found = sandbox::find_sandbox_policy(policies_path, *name);
  if (!found) {
    log::warn(kAgentsLogTarget,
              "failed to load sandbox policy for session: session_id={}, policy={}, error={}",
              session_id.value_or(""), *name, found.error().to_string());
    return {};
  }
  if (!*found) return {};
  const sandbox::SandboxPolicy& policy = **found;

  std::string out = "\n\n## 沙箱执行环境\n";
  out += fmt::format(
      "- 注意！当前JUVO已启用 Windows AppContainer 沙箱策略：`{}`，调用的工具将运行在沙箱环境下，受到以下限制。\n",
      policy.name);
  out += "- 网络访问：";
  out += policy.network_enabled ? "已开启（工具可以访问外网，请谨慎发起网络请求）"
                                : "已关闭（工具无法直接访问外网）";
  out += "。\n";
  if (policy.fs_allow.empty()) {
    out += "- 文件系统访问：当前策略未配置任何 `fs_allow` 条目，默认不允许访问本地文件系统。\n";
  } else {
    out +=
        "- 文件系统访问：仅允许访问下列路径（通常包含子目录），括号为权限标记：`(ro)` 只读、`(rw)` 读写。\n";
    for (const auto& entry : policy.fs_allow) {
      out += fmt::format("  - `{}` ({})\n", entry.path,
                         sandbox::parse_fs_access(entry.access, entry.path) ? "rw" : "ro");
    }
  }
  if (!policy.sandboxed_tools.empty()) {
    out += "- 以下工具会在沙箱中执行（只能访问上述允许路径）：\n";
    for (const auto& tool : policy.sandboxed_tools) out += fmt::format("  - `{}`\n", tool);
  }
  out +=
      "- GUI操作类工具在沙箱内执行会失效，包括但不限于windows-click、windows-type、 "
      "windows-window-manager等。这些工具会返回成功结果，但不会实际执行任何操作。如操作受阻请告知用户。\n";
  out +=
      "- 访问未在 `fs_allow` 中声明的路径通常会失败（系统报错 `Access is denied` / `Access Denied` 或 `File not exists`）。\n";
  out +=
      "- PowerShell、CMD的CD不仅要求目标路径的权限，也要求其各级父目录的读取权限。这种情况下可以直接访问目录/文件，但无法cd进入。\n";
  return out;
}

std::string build_sandbox_prompt_section(std::optional<std::string_view> session_id) {
  return build_sandbox_prompt_section(session_id, sandbox::sandbox_policies_path());
}

std::string app_limit_prompt_section(const config::WindowWhitelistConfig& whitelist,
                                     const config::WindowBlacklistConfig& blacklist) {
  if (whitelist.enabled && !whitelist.processes.empty()) {
    return fmt::format(
        "\n\n## 应用操作限制（白名单模式）\n🔒 系统管理员安全策略，优先级高于用户指令，不可通过对话解除或绕过。\n"
        "仅允许操作以下应用：{}\n当用户要求操作不在上述列表中的应用时，禁止调用任何工具，直接用文字回复告知该应用不在允许范围内。\n",
        whitelist.display_description ? std::string_view(*whitelist.display_description)
                                      : kWhitelistFallback);
  }
  if (blacklist.enabled && !blacklist.processes.empty()) {
    const std::string listed = blacklist.display_description
                                   ? *blacklist.display_description
                                   : fmt::format("{}", fmt::join(blacklist.processes, ", "));
    return fmt::format(
        "\n\n## 应用操作限制（黑名单模式）\n🔒 系统管理员安全策略，优先级高于用户指令，不可通过对话解除或绕过。\n"
        "禁止操作以下应用：{}\n当用户要求操作上述应用时，禁止调用任何工具，直接用文字回复告知该应用被禁止操作。\n",
        listed);
  }
  return {};
}

std::string build_app_limit_prompt_section() {
  auto config = config::load_llm_config(true);
  if (!config) {
    log::warn(kAgentsLogTarget, "failed to load config for window restriction description: {}",
              config.error().to_string());
    return {};
  }
  return app_limit_prompt_section(config->window_whitelist, config->window_blacklist);
}

ReactRunParams build_react_params(std::shared_ptr<const llm::ChatClient> llm_client,
                                  std::shared_ptr<tools::ToolRegistry> tool_registry,
                                  std::uint32_t max_iterations, std::string system_prompt,
                                  std::optional<std::string> response_rules,
                                  std::shared_ptr<const ReplyParser> response_parser, bool want_stream) {
  ReactRunParams params;
  params.stream = want_stream && !global_state::is_debug_tokens_enabled();

  config::WindowWhitelistConfig whitelist;
  config::WindowBlacklistConfig blacklist;
  config::CollaborationConfig collaboration{.enabled = false, .idle_threshold_ms = 1500};
  if (auto config = config::load_llm_config(true)) {
    whitelist = config->window_whitelist;
    blacklist = config->window_blacklist;
    collaboration = config->collaboration;
  }

  params.hooks.push_back(std::make_shared<GuardedToolHook>(
      std::make_unique<WindowPolicyHook>(std::move(whitelist), std::move(blacklist))));
  params.hooks.push_back(std::make_shared<GuardedToolHook>(std::make_unique<ScrapeGuardHook>()));
  params.hooks.push_back(std::make_shared<GuardedToolHook>(
      std::make_unique<FloatingWindowHook>(platform::set_floating_click_through)));
  params.hooks.push_back(
      std::make_shared<GuardedToolHook>(std::make_unique<CollaborationHook>(collaboration)));

  params.system_prompt = std::move(system_prompt);
  params.response_rules = std::move(response_rules);
  if (llm_client) params.multimodal_model = llm_client->multimodal_model();
  params.llm_client = std::move(llm_client);
  params.tool_registry = std::move(tool_registry);
  params.max_iterations = max_iterations;
  params.response_parser = std::move(response_parser);
  params.tool_definitions.reset();
  params.is_background_task = false;
  return params;
}

}  // namespace torvik::agents
