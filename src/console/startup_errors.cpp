#include "console/startup_errors.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "display/registry.h"
#include "platform/process.h"
#include "utils/log.h"

namespace torvik::console {

std::string outermost_message(const Error& error) {
  if (!error.contexts().empty()) return error.contexts().front();
  return error.message();
}

void report_init_error(Error error) {
  const std::string message = outermost_message(error);
  log::error(kErrorHandlerLogTarget, "❌ 应用初始化失败: {}", message);
  display::display_print_line("❌ 初始化失败: " + message);
  display::display_print_line("💡 提示:");
  display::display_print_line("   1. 检查配置文件是否正确");
  display::display_print_line("   2. 确认网络连接正常");
  display::display_print_line("   3. 使用 --help 查看帮助信息");
  end_process(1);
}

void log_success(std::string_view message) { log::info(kErrorHandlerLogTarget, "✅ {}", message); }

void log_warning(std::string_view message) { log::warn(kErrorHandlerLogTarget, "⚠️ {}", message); }

void log_goodbye(std::string_view message) { log::info(kErrorHandlerLogTarget, "👋 {}", message); }

void warn_on_error(Status outcome, std::string_view context) {
  if (outcome) return;
  log::warn(kErrorHandlerLogTarget, "⚠️ {}: {}", context, outermost_message(outcome.error()));
}

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  log::flush();
  platform::end_children_now();
  std::_Exit(status);
}

}  // namespace torvik::console
