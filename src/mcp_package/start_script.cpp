#include "mcp_package/start_script.h"

#include <string_view>

#include <fmt/format.h>

#include "utils/text.h"

namespace torvik::mcp_package {

namespace {

bool is_variable_name(std::string_view key) {
  if (key.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(key.front())) return false;
  for (char c : key.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// '"' would end a quoted batch value, CR and LF a script line.
bool holds_script_breaker(std::string_view value) {
  return value.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string_view::npos;
}

std::string command_line(const LaunchConfig& config) {
  return config.command_template + " " + text::join(config.args, " ") + "\n";
}

}  // namespace

Status check_launch_config(const LaunchConfig& config) {
  for (const auto& [key, value] : config.env_vars) {
    if (!is_variable_name(key)) {
      return failf(ErrorCode::InvalidArgument, "Invalid environment variable name in launch_config: {}", key);
    }
    if (holds_script_breaker(value)) {
      return failf(ErrorCode::InvalidArgument, "Invalid value in launch_config for {}", key);
    }
  }
  if (config.working_dir && holds_script_breaker(*config.working_dir)) {
    return fail(ErrorCode::InvalidArgument, "Invalid working_dir in launch_config");
  }
  return {};
}

std::string start_bat_text(const LaunchConfig& config) {
  std::string out = "@echo off\n";
  for (const auto& [key, value] : config.env_vars) out += fmt::format("set \"{}={}\"\n", key, value);
  out += "cd /d \"%~dp0\"\n";
  if (config.working_dir) out += fmt::format("cd \"{}\"\n", *config.working_dir);
  out += command_line(config);
  return out;
}

std::string start_sh_text(const LaunchConfig& config) {
  std::string out = "#!/bin/sh\n";
  for (const auto& [key, value] : config.env_vars)
    out += fmt::format("export {}={}\n", key, text::sh_single_quoted(value));
  out += "cd \"$(dirname -- \"$0\")\" || exit 1\n";
  if (config.working_dir)
    out += fmt::format("cd {} || exit 1\n", text::sh_single_quoted(*config.working_dir));
  out += command_line(config);
  return out;
}

}  // namespace torvik::mcp_package
