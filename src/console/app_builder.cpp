#include "console/app_builder.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "console/mcp_config_prompt.h"
#include "display/registry.h"
#include "mcp/server_config.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "sandbox/grant_history.h"
#include "sandbox/mcp_config_approval.h"
#include "scheduler/scheduler.h"
#include "tools/builtin/builtin_tools.h"
#include "tools/mcp_tool_adapter.h"
#include "tools/network/llm_page_analysis.h"
#include "uia/visual_llm_client.h"
#include "utils/http_client.h"
#include "utils/log.h"
#include "utils/uuid.h"

namespace torvik::console {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRegistryLogTarget = "torvik::tools::registry";

fs::path working_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

// Binds "cli-default" to a new history file in the working directory's
// project folder.
Status bind_default_session(session::SessionManager& manager) {
  session::ConversationHandle handle = manager.get_or_create_session(session::kDefaultSessionId);
  JUVO_ASSIGN_OR_RETURN(fs::path folder, config::session_project_dir());
  return session::bind_session_file(handle, folder / (utils::random_uuid_v4() + ".jsonl"));
}

std::string schema_text(const json::Json& schema) {
  try {
    return schema.dump(2);
  } catch (const nlohmann::json::exception&) {
    return "解析失败";
  }
}

// The options the MCP servers start with, or nullopt when none may start
// (`unstarted` then says which file and why). A configuration over the
// size limit is not read, and starts nothing. A configuration that a
// sandbox worker could have written starts its servers only with the user's
// approval of its present content: asked here when `can_ask` (a console on
// a terminal), else a warning names the file and how to approve it. The
// file is read once: the content judged is the content the servers start
// from, and a file absent here stays absent for this start.
std::optional<mcp::McpClientOptions> mcp_start_options(bool can_ask,
                                                       std::optional<UnstartedMcpServers>& unstarted) {
  mcp::McpClientOptions options;
  sandbox::remove_unfinished_approval_writes();
  auto read = sandbox::read_mcp_config_file(options.config_path);
  if (!read) {
    if (read.error().is(ErrorCode::Refused)) {
      // Too large to be read: the user learns why no server started.
      std::string warning = "⚠️ 未启动MCP服务器: " + shown_text(read.error().message());
      log::warn(kAppBuilderLogTarget, "{}", warning);
      display::display_print_line(warning);
      std::error_code ec;
      unstarted = UnstartedMcpServers{fs::absolute(options.config_path, ec), std::move(warning)};
      return std::nullopt;
    }
    // Not a file that can be read (a FIFO, a device, a folder, no
    // permission): the start goes on without its servers, and the user
    // learns why, as for config.json.
    const std::string warning = "⚠️ 未启动MCP服务器: " + shown_text(read.error().message());
    log::warn(kAppBuilderLogTarget, "{}", warning);
    display::display_print_line(warning);
    options.config_content = fail(std::move(read).error());
    return options;
  }
  if (!*read) {
    options.config_content =
        fail(Error::from_errno(ENOENT, options.config_path.string() + ": " + std::strerror(ENOENT)));
    return options;
  }
  sandbox::McpConfigFile& file = **read;
  if (!file.writable_by) {
    options.config_content = std::move(file.text);
    return options;
  }
  const sandbox::McpConfigApproval approval = sandbox::mcp_config_approval(file);
  if (!approval.approved()) {
    const fs::path folder = working_directory();
    if (!can_ask) {
      auto program = platform::current_executable_path();
      std::string warning =
          mcp_config_unapproved_warning(file, approval, folder, program ? *program : fs::path("juvo"));
      log::warn(kAppBuilderLogTarget, "{}", warning);
      display::display_print_line(warning);
      unstarted = UnstartedMcpServers{file.path, std::move(warning)};
      return std::nullopt;
    }
    if (!ask_mcp_config_approval(file, approval, folder)) return std::nullopt;
  }
  options.config_content = std::move(file.text);
  return options;
}

}  // namespace

Result<std::size_t> load_mcp_tools(tools::ToolRegistry& registry,
                                   const std::shared_ptr<mcp::McpClientSet>& client) {
  log::info(kRegistryLogTarget, "🔧 运行时设置MCP客户端并加载工具");
  std::vector<std::string> servers = client->list_server_names();
  log::info(kRegistryLogTarget, "正在从 {} 个已连接的MCP服务器加载工具", servers.size());
  // Every server's tools are gathered before any is registered, so that the
  // log announces only the tools that can be reached. Two servers can give
  // tools the same registered name ("clash-a" and "clash_a" both give
  // "mcp__clash_a__…"): as in the registry, the later one replaces the
  // earlier at its position, with a warning naming both servers.
  struct Pending {
    std::string name;
    std::string server;
    mcp::McpTool tool;
  };
  std::vector<Pending> pending;
  std::map<std::string, std::size_t, std::less<>> position_of;
  for (const std::string& server : servers) {
    Result<std::vector<mcp::McpTool>> listed = client->server_tools(server);
    if (!listed) {
      log::error(kRegistryLogTarget, "从服务器 {} 获取工具失败: {}", server, listed.error().to_string());
      continue;
    }
    log::info(kRegistryLogTarget, "从服务器 {} 获取到 {} 个工具", server, listed->size());
    for (mcp::McpTool& tool : *listed) {
      std::string name = tools::mcp_tool_registered_name(server, tool.name);
      if (tool.name.find("Key") != std::string::npos || tool.name.find("Launch") != std::string::npos) {
        log::info(kRegistryLogTarget, "🔍 调试{}工具注册:", tool.name);
        log::info(kRegistryLogTarget, "  原始服务器名: {}", server);
        log::info(kRegistryLogTarget, "  格式化后工具名: {}", name);
        log::info(kRegistryLogTarget, "  原始工具名: {}", tool.name);
        log::info(kRegistryLogTarget, "  工具描述: {}", tool.description);
        log::info(kRegistryLogTarget, "  原始input_schema: {}", schema_text(tool.input_schema));
      }
      if (auto earlier = position_of.find(name); earlier != position_of.end()) {
        Pending& replaced = pending[earlier->second];
        log::warn(
            kRegistryLogTarget,
            "⚠️ MCP工具名冲突: {} 保留服务器 {} 的工具 {}，服务器 {} 的工具 {} 被替换，无法调用",
            name, server, tool.name, replaced.server, replaced.tool.name);
        replaced = Pending{std::move(name), server, std::move(tool)};
        continue;
      }
      position_of.emplace(name, pending.size());
      pending.push_back(Pending{std::move(name), server, std::move(tool)});
    }
  }
  std::size_t registered = 0;
  for (Pending& entry : pending) {
    auto adapter = std::make_shared<tools::McpToolAdapter>(entry.name, std::move(entry.tool.description),
                                                           entry.tool.name, entry.server,
                                                           std::move(entry.tool.input_schema), client);
    (void)registry.register_tool(entry.name, std::move(adapter));
    ++registered;
    log::info(kRegistryLogTarget, "✅ 已注册MCP工具: {} (服务器: {})", entry.name, entry.server);
  }
  log::info(kRegistryLogTarget, "✅ MCP工具加载完成，共注册 {} 个工具", registered);
  log::info(kRegistryLogTarget, "✅ MCP客户端设置完成，工具已加载");
  return registered;
}

Result<std::shared_ptr<AgentApp>> build_app(const Cli& cli, const config::Config& config) {
  const bool quiet = cli.question.has_value();
  const bool window_mode = cli.gui;
  if (!quiet) log::info(kAppBuilderLogTarget, "🚀 开始构建YelkMgr V2应用（并发优化）");

  auto app = std::make_shared<AgentApp>();

  // The LLM client.
  llm::RealLLMConfig llm_config = llm::real_llm_config_from(config);
  if (llm_config.api_key.empty())
    return fail(ErrorCode::InvalidArgument, "无法创建LLM客户端: API Key 未设置");
  Result<llm::RealLLMChatClient> client = llm::RealLLMChatClient::create(std::move(llm_config));
  if (!client) return fail(std::move(client.error()).context("无法创建LLM客户端"));
  app->llm_client = std::make_shared<const llm::RealLLMChatClient>(std::move(*client));

  // The visual LLM client: the same client when a multimodal model is
  // configured.
  if (app->llm_client->config().multimodal_model) uia::set_visual_llm_client(app->llm_client);

  app->config_manager = config::global_config_manager();

  log::info(kAppBuilderLogTarget, "💬 构建 SessionManager");
  session::CompressionMode mode =
      session::session_compression_mode(config::get_agent_config(*app->config_manager->config));
  app->session_manager =
      session::init_session_manager(session::session_manager_settings(config.session, mode, app->llm_client));
  // A question is answered at once through the model service: the HTTP
  // library loads meanwhile (after the session manager's thread started).
  if (cli.question) http::prepare_in_background();
  if (!window_mode) JUVO_TRY(bind_default_session(*app->session_manager));

  if (!window_mode) {
    // The writable grants of the policy file as it is now are remembered
    // (the first start of this build seeds the history with them).
    if (Status remembered = sandbox::remember_writable_grants(); !remembered) {
      log::warn(kAppBuilderLogTarget, "{}", remembered.error().to_string());
    }
    const bool can_ask = !quiet && platform::is_terminal(stdin);
    if (auto options = mcp_start_options(can_ask, app->mcp_unstarted)) {
      app->mcp_client = mcp::build_mcp_clients(quiet, *options);
    }
  }

  log::info(kAppBuilderLogTarget, "{}", quiet ? "初始化最小化工具注册表" : "🔧 构建包含MCP工具的工具注册表");
  fs::path cwd = working_directory();
  if (!quiet) log::info(kRegistryLogTarget, "初始化最小化工具注册表");
  auto registry =
      std::make_shared<tools::ToolRegistry>(cwd, tools::network::llm_page_analysis(app->llm_client));
  JUVO_TRY(tools::builtin::register_builtin_tools(*registry, quiet));

  if (app->mcp_client) {
    if (!quiet) log::info(kAppBuilderLogTarget, "🔧 正在加载MCP工具到工具注册表...");
    Result<std::size_t> loaded = load_mcp_tools(*registry, app->mcp_client);
    if (loaded) {
      log::info(kAppBuilderLogTarget, "✅ MCP工具加载完成，工具注册表现有 {} 个工具", registry->len());
    } else {
      log::info(kAppBuilderLogTarget, "⚠️ 加载MCP工具失败: {}", loaded.error().to_string());
    }
  } else {
    log::info(kAppBuilderLogTarget, "🔧 工具注册表构建完成（无MCP工具），注册了 {} 个工具", registry->len());
  }
  app->tool_registry = std::move(registry);

  log::info(kAppBuilderLogTarget, "💬 SessionManager 已就绪");

  app->scheduler = std::make_shared<SchedulerSlot>();
  app->scheduler_config = config.scheduler;
  if (!config.scheduler.enabled) {
    log::info(kAppBuilderLogTarget, "📅 计划任务调度器已禁用");
  } else if (!quiet || cli.voice) {
    start_app_scheduler(*app);
  }
  return app;
}

void start_app_scheduler(const AgentApp& app) {
  if (!app.scheduler_config.enabled || !app.scheduler) return;
  std::unique_lock lock(app.scheduler->mutex);
  if (app.scheduler->scheduler) return;
  auto made = scheduler::new_scheduler(app.scheduler_config, app.llm_client, app.tool_registry);
  if (!made) {
    log::error(kAppBuilderLogTarget, "创建计划任务调度器失败: {}", made.error().to_string());
  } else if (auto started = scheduler::start_scheduler(*made); !started) {
    log::error(kAppBuilderLogTarget, "启动计划任务调度器失败: {}", started.error().to_string());
  } else {
    app.scheduler->scheduler = std::move(*made);
  }
}

namespace {

std::shared_ptr<scheduler::Scheduler> running_scheduler(const AgentApp& app) {
  if (!app.scheduler) return nullptr;
  std::shared_lock lock(app.scheduler->mutex);
  return app.scheduler->scheduler;
}

}  // namespace

bool scheduled_runs_going(const AgentApp& app) {
  const auto running = running_scheduler(app);
  return running && running->runs_in_progress();
}

ScheduledRunsEnd finish_scheduled_runs(const AgentApp& app, const std::function<bool()>& cut_requested) {
  const auto running = running_scheduler(app);
  if (!running) return ScheduledRunsEnd::Finished;
  // No run starts from now on, so that the runs seen here are all there is
  // to wait for.
  running->stop_taking_runs();
  if (!running->runs_in_progress()) return ScheduledRunsEnd::Finished;
  log::info(kAppBuilderLogTarget, "📅 计划任务仍在执行，完成后退出");
  display::display_print_line("⏳ 计划任务仍在执行，完成后退出...");
  if (!cut_requested) {
    running->finish_runs();
    return ScheduledRunsEnd::Finished;
  }
  // Asked once before the hint shows, so that the console listens for the
  // cut from then on.
  if (cut_requested()) {
    cut_scheduled_runs(app);
    return ScheduledRunsEnd::Cut;
  }
  display::display_print_line(std::string(kCutShortHint));
  while (!running->wait_for_runs_for(std::chrono::milliseconds(100))) {
    if (!cut_requested()) continue;
    cut_scheduled_runs(app);
    return ScheduledRunsEnd::Cut;
  }
  return ScheduledRunsEnd::Finished;
}

void cut_scheduled_runs(const AgentApp& app) {
  const auto running = running_scheduler(app);
  if (!running) return;
  if (running->runs_in_progress()) {
    log::info(kAppBuilderLogTarget, "📅 中止仍在执行的计划任务");
    display::display_print_line("⏹️ 正在中止计划任务...");
  }
  running->cut_runs();
}

}  // namespace torvik::console
