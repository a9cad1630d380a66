#include "console/logging.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "config/environment_refresh.h"
#include "config/loader.h"
#include "config/paths.h"
#include "console/startup_errors.h"
#include "display/registry.h"
#include "global_state/token_ledger.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "sandbox/policy_state.h"
#include "session/tool_result_spill.h"
#include "utils/text.h"

namespace torvik::console {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "juvo";

// Components whose chatter the default filter switches off: the HTTP
// protocol library, HTTP/2, TLS, our HTTP client, the loopback service
// library, the D-Bus RPC library, the template engine and the line editor.
constexpr std::string_view kSilencedTargets[] = {
    "curl",    "nghttp2", "openssl", "torvik::utils::http_client",
    "httplib", "sdbus",   "inja",    kLineEditorLogTarget,
};

// The file writer's guard: it keeps the writer thread running for the rest
// of the process. Filled once.
std::shared_ptr<log::FileWriter>& file_writer_cell() {
  static std::shared_ptr<log::FileWriter> cell;
  return cell;
}
std::mutex g_cell_mutex;

std::shared_ptr<log::FileWriter> start_log_file_writer() {
  fs::path folder = log_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);  // ignored: the writer tries again and reports
  auto writer = log::start_file_writer({folder.string(), std::string(kLogFilePrefix), kLogQueueCapacity});
  if (!writer) {
    // A program fault: start-up does not go on without its log file.
    throw std::runtime_error("initializing rolling file appender failed: " + writer.error().to_string());
  }
  std::lock_guard lock(g_cell_mutex);
  if (!file_writer_cell()) file_writer_cell() = *writer;
  return *writer;
}

config::Config load_configuration(bool quiet) {
  Result<config::Config> loaded = [&] {
    // Ctrl+C at the "API Key: " prompt (echo off) must not leave the
    // terminal silent.
    platform::ScopedInterruptRestoresLineMode restore(stdin);
    return config::load_llm_config(quiet);
  }();
  if (loaded) return std::move(*loaded);
  display::display_print_line("❌ 环境初始化失败: " + outermost_message(loaded.error()));
  display::display_print_line("提示: 请确保设置了有效的 API Key");
  (void)config::read_console_line();
  end_process(1);
}

}  // namespace

bool logging_quiet(const Cli& cli) { return cli.gui || cli.gui_floating || cli.question.has_value(); }

std::string_view effective_log_target(const Cli& cli) {
  return cli.log_target ? to_string(*cli.log_target) : std::string_view("file");
}

LogFilterChoice choose_log_filter(const std::optional<std::string>& variable) {
  LogFilterChoice choice;
  if (variable) {
    auto directives = log::parse_directives(*variable);
    if (directives) {
      choice.filter = log::Filter(std::move(*directives));
    } else {
      choice.filter.add({"", log::LevelFilter::Info});
    }
    choice.filter.add({std::string(kLineEditorLogTarget), log::LevelFilter::Off});
    choice.show_target = true;
    return choice;
  }
  choice.filter.add({"", log::LevelFilter::Info});
  for (std::string_view target : kSilencedTargets)
    choice.filter.add({std::string(target), log::LevelFilter::Off});
  choice.show_target = false;
  return choice;
}

fs::path log_folder() {
  if (auto base = config::user_base_dir()) return *base / "logs";
  return fs::path("logs");
}

void prune_temp_folder(const fs::path& folder, fs::file_time_type now) {
  // The folder holds saved tool results: owner-only when made here.
  if (Status made = platform::create_folders(folder, platform::FileAccess::UserOnly); !made) {
    display::display_print_line(
        fmt::format("警告: 创建临时目录失败 {}: {}", folder.string(), made.error().message()));
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    // symlink_status: a link is never followed, whatever it points at.
    if (!fs::is_regular_file(it->symlink_status(entry_ec)) || entry_ec) continue;
    fs::file_time_type modified = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec || modified > now) continue;
    if (now - modified >= kTempFileMaxAge) fs::remove(it->path(), entry_ec);
  }
}

config::Config init_logging(const Cli& cli) {
  const bool quiet = logging_quiet(cli);

  // The window app refreshes its environment itself.
  if (!cli.gui && !cli.gui_floating) config::apply_environment(config::refresh_environment_from_registry());

  config::Config config = load_configuration(quiet);
  // --gui would hide the console window here; a Linux terminal is not the
  // program's to hide.

  const std::string_view target = effective_log_target(cli);
  log::Pipeline pipeline;
  pipeline.to_stdout = target == "console" || target == "both";
  if (target == "file" || target == "both") pipeline.file = start_log_file_writer();

  platform::env::set(kEffectiveLogTargetVariable, target);

  std::optional<std::string> filter_text = platform::env::get(kLogFilterVariable);
  if (filter_text && !text::is_valid_utf8(*filter_text)) filter_text.reset();
  LogFilterChoice filter = choose_log_filter(filter_text);
  pipeline.filter = std::move(filter.filter);
  pipeline.format.show_target = filter.show_target;
  pipeline.format.color = !platform::env::get_non_empty("NO_COLOR").has_value();
  (void)log::install_pipeline(std::move(pipeline));  // one installed already stays

  display::display_print_line(fmt::format("🚀 YelkMgr LLM CLI: {}", kBuildIdentifier));

  prune_temp_folder(session::temp_dir_path(), fs::file_time_type::clock::now());

  if (cli.sandbox_policy) {
    sandbox::set_active_sandbox_policy(*cli.sandbox_policy);
    log::info(kLogTarget, "🔒 Using sandbox policy: {}", *cli.sandbox_policy);
  }
  if (cli.debug_tokens) {
    global_state::enable_debug_tokens();
    log::info(kLogTarget, "📊 Debug token tracking enabled");
  }
  log::info(kLogTarget, "🚀 启动 YelkMgr LLM CLI - 统一架构版本");
  return config;
}

}  // namespace torvik::console
