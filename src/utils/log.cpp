#include "utils/log.h"

#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace torvik::log {
namespace {

std::mutex g_hook_mutex;
std::shared_ptr<const CaptureHook> g_hook;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::shared_ptr<const CaptureHook> current_hook() {
  std::lock_guard lock(g_hook_mutex);
  return g_hook;
}

}  // namespace

bool enabled(Level level) {
  if (current_hook()) return true;
  return spdlog::default_logger_raw()->should_log(to_spdlog(level));
}

void write(Level level, std::string_view target, std::string_view message) {
  if (auto hook = current_hook()) (*hook)(level, target, message);
  auto* logger = spdlog::default_logger_raw();
  if (logger->should_log(to_spdlog(level))) {
    logger->log(to_spdlog(level), "{}: {}", target, message);
  }
}

void set_capture_hook(CaptureHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = hook ? std::make_shared<const CaptureHook>(std::move(hook)) : nullptr;
}

void disable_output() { spdlog::set_level(spdlog::level::off); }

void use_standard_error() {
  auto logger = spdlog::stderr_color_mt("juvo_stderr");
  logger->set_level(spdlog::default_logger_raw()->level());
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace torvik::log
