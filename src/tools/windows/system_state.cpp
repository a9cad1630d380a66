#include "tools/windows/system_state.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "platform/input.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "platform/system_info.h"
#include "utils/text.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;

// The pause between the two processor-time samples.
constexpr auto kCpuSampleGap = 200ms;

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The line with every occurrence of `prefix` removed.
std::string value_of(std::string_view line, std::string_view prefix) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t found = line.find(prefix, pos);
    if (found == std::string_view::npos) break;
    out.append(line.substr(pos, found - pos));
    pos = found + prefix.size();
  }
  out.append(line.substr(pos));
  return out;
}

// The number on the last line `<key><number>` of `output` (WMIC lists a value
// once per instance, empty ones first); 0 when no line gives one.
template <class T>
T last_keyed_number(std::string_view output, std::string_view key) {
  T found{};
  for (std::string_view line : text::split_lines(output)) {
    if (!line.starts_with(key)) continue;
    if (auto value = parse_number<T>(value_of(line, key))) found = *value;
  }
  return found;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

SystemState finished(const WindowsStateTool& tool, SystemState state) {
  state.timestamp = tool.options().wall_clock();
  return state;
}

SystemState failed(const WindowsStateTool& tool, StateType type, std::string error) {
  SystemState state = tool.new_state(type);
  state.success = false;
  state.error = std::move(error);
  return finished(tool, std::move(state));
}

// The processor load in percent from two samples; nullopt when /proc/stat
// cannot be read.
std::optional<std::uint32_t> sample_cpu_load(const WindowsStateTool& tool) {
  auto before = platform::cpu_times();
  if (!before) return std::nullopt;
  tool.options().sleep(kCpuSampleGap);
  auto after = platform::cpu_times();
  if (!after) return std::nullopt;
  return platform::cpu_load_percent(*before, *after);
}

void write_cpu_load(const WindowsStateTool& tool, StateData& data) {
  if (auto load = sample_cpu_load(tool)) {
    data["cpu_usage_percent"] = std::to_string(*load);
  } else {
    data["cpu_usage"] = "unavailable";
  }
}

// A program's standard output and whether it exited with 0.
struct ProgramOutput {
  std::string output;
  bool exited_zero = false;
};

Result<ProgramOutput> run_program(const std::string& name, std::vector<std::string> args) {
  auto program = platform::find_system_program(name);
  if (!program) return fail(program.error().to_error());
  platform::SpawnOptions spawn;
  spawn.program = *program;
  spawn.args = std::move(args);
  spawn.stdin_mode = platform::StdioMode::Null;
  spawn.stderr_mode = platform::StdioMode::Null;
  auto child = platform::ChildProcess::spawn(spawn);
  if (!child) return fail(child.error().to_error());
  ProgramOutput out;
  if (auto reader = child->take_stdout()) {
    std::string bytes;
    JUVO_TRY(reader->read_to_end(bytes));
    out.output = text::utf8_lossy(bytes);
  }
  JUVO_ASSIGN_OR_RETURN(platform::WaitResult waited, child->wait());
  out.exited_zero = waited.status.success();
  return out;
}

}  // namespace

void write_system_time(std::chrono::system_clock::time_point now, StateData& data) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) {
    data["system_time"] = "unavailable";
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds);
  data["system_time_unix"] = std::to_string(seconds.count());
  data["system_time_millis"] = std::to_string(seconds.count() * 1000 + millis.count());
}

void write_memory_usage(std::uint64_t total_kib, std::uint64_t free_kib, StateData& data) {
  if (total_kib == 0) return;
  const double total = static_cast<double>(total_kib);
  const double percent = (total - static_cast<double>(free_kib)) / total * 100.0;
  const double clamped =
      std::clamp(percent, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  data["memory_usage_percent"] = std::to_string(static_cast<std::uint32_t>(clamped));
  data["memory_total_mb"] = std::to_string(total_kib / 1024);
  data["memory_free_mb"] = std::to_string(free_kib / 1024);
}

void write_languages(const std::vector<std::string>& languages, StateData& data) {
  if (languages.empty()) return;
  data["installed_languages"] = text::join(languages, ", ");
  data["primary_language"] = languages.front();
}

void write_resolution(std::int32_t width, std::int32_t height, StateData& data) {
  if (width >= 1 && height >= 1) {
    data["primary_resolution"] = fmt::format("{}x{}", width, height);
    data["screen_width"] = std::to_string(width);
    data["screen_height"] = std::to_string(height);
  } else {
    data["primary_resolution"] = "detection_via_api";
  }
}

void parse_ping_output(std::string_view output, bool exited_zero, const PingMarkers& markers,
                       StateData& data) {
  const bool up = exited_zero && contains(output, markers.ttl);
  data["internet_connectivity"] = up ? "true" : "false";
  if (!up || !contains(output, "time=")) return;
  for (std::string_view line : text::split_lines(output)) {
    std::size_t start = line.find("time=");
    if (start == std::string_view::npos) continue;
    std::size_t end = line.find(markers.time_end, start);
    if (end == std::string_view::npos) continue;
    data["ping_time_ms"] = std::string(line.substr(start + 5, end - (start + 5)));
    return;
  }
}

void parse_tasklist_output(std::string_view output, bool detailed, StateData& data) {
  std::vector<std::string_view> lines = text::split_lines(output);
  data["total_processes"] = std::to_string(lines.size());
  if (!detailed) return;
  for (std::size_t i = 0; i < lines.size() && i < 20; ++i) {
    if (text::trim_white_space(lines[i]).empty()) continue;
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (true) {
      std::size_t comma = lines[i].find(',', pos);
      fields.push_back(
          lines[i].substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    if (fields.size() < 2) continue;
    auto unquote = [](std::string_view field) {
      while (!field.empty() && field.front() == '"') field.remove_prefix(1);
      while (!field.empty() && field.back() == '"') field.remove_suffix(1);
      return std::string(field);
    };
    data[fmt::format("process_{}_name", i)] = unquote(fields[0]);
    data[fmt::format("process_{}_pid", i)] = unquote(fields[1]);
  }
}

void parse_total_physical_memory(std::string_view output, StateData& data) {
  constexpr std::string_view kPrefix = "TotalPhysicalMemory=";
  for (std::string_view line : text::split_lines(output)) {
    if (!line.starts_with(kPrefix)) continue;
    if (auto bytes = parse_number<std::uint64_t>(value_of(line, kPrefix))) {
      data["total_memory_gb"] = std::to_string(*bytes >> 30);
      data["total_memory_bytes"] = std::to_string(*bytes);
    }
    return;
  }
}

void parse_load_percentage(std::string_view output, StateData& data) {
  constexpr std::string_view kPrefix = "LoadPercentage=";
  for (std::string_view line : text::split_lines(output)) {
    if (!line.starts_with(kPrefix)) continue;
    data["cpu_usage_percent"] = value_of(line, kPrefix);
    return;
  }
}

void parse_os_memory(std::string_view output, StateData& data) {
  write_memory_usage(last_keyed_number<std::uint64_t>(output, "TotalVisibleMemorySize="),
                     last_keyed_number<std::uint64_t>(output, "FreePhysicalMemory="), data);
}

void parse_language_list(std::string_view output, StateData& data) {
  std::vector<std::string> languages;
  for (std::string_view line : text::split_lines(output)) {
    if (!line.empty()) languages.emplace_back(line);
  }
  write_languages(languages, data);
  data["ime_status"] = "detection_available";
}

void parse_display_values(std::string_view output, StateData& data) {
  write_resolution(last_keyed_number<std::int32_t>(output, "ScreenWidth="),
                   last_keyed_number<std::int32_t>(output, "ScreenHeight="), data);
  data["dpi_awareness"] = "per_monitor_v2";
}

SystemState collect_cursor_position(const WindowsStateTool& tool, const CollectOptions&) {
  auto position = platform::input_device().cursor_position();
  if (!position) return failed(tool, StateType::CursorPosition, "无法获取光标位置");
  SystemState state = tool.new_state(StateType::CursorPosition);
  state.data["x"] = std::to_string(position->x);
  state.data["y"] = std::to_string(position->y);
  state.data["position"] = fmt::format("({}, {})", position->x, position->y);
  return finished(tool, std::move(state));
}

SystemState collect_running_processes(const WindowsStateTool& tool, const CollectOptions& options) {
  auto processes = platform::list_processes();
  if (!processes) {
    return failed(tool, StateType::RunningProcesses, "获取进程列表失败: " + processes.error().message());
  }
  SystemState state = tool.new_state(StateType::RunningProcesses);
  state.data["total_processes"] = std::to_string(processes->size());
  if (options.detailed) {
    for (std::size_t i = 0; i < processes->size() && i < 20; ++i) {
      state.data[fmt::format("process_{}_name", i)] = (*processes)[i].image_name;
      state.data[fmt::format("process_{}_pid", i)] = std::to_string((*processes)[i].pid);
    }
  }
  return finished(tool, std::move(state));
}

SystemState collect_system_metrics(const WindowsStateTool& tool, const CollectOptions&) {
  SystemState state = tool.new_state(StateType::SystemMetrics);
  write_system_time(tool.options().wall_clock(), state.data);
  if (auto memory = platform::memory_info()) {
    const std::uint64_t bytes = memory->total_kib * 1024;
    state.data["total_memory_gb"] = std::to_string(bytes >> 30);
    state.data["total_memory_bytes"] = std::to_string(bytes);
  } else {
    state.data["memory_info"] = "unavailable";
  }
  return finished(tool, std::move(state));
}

SystemState collect_clipboard_content(const WindowsStateTool& tool, const CollectOptions&) {
  SystemState state = tool.new_state(StateType::ClipboardContent);
  state.data["status"] = "clipboard_state_available";
  state.data["note"] = "Use windows-clipboard tool for detailed content";
  return finished(tool, std::move(state));
}

SystemState collect_network_status(const WindowsStateTool& tool, const CollectOptions&) {
  SystemState state = tool.new_state(StateType::NetworkStatus);
  auto ran = run_program("ping", {"-c", "1", "-W", "1", tool.options().ping_target});
  if (!ran) {
    state.data["internet_connectivity"] = "unknown";
    state.data["error"] = "Ping test failed: " + ran.error().message();
  } else {
    parse_ping_output(ran->output, ran->exited_zero, kLinuxPingMarkers, state.data);
  }
  return finished(tool, std::move(state));
}

SystemState collect_system_resources(const WindowsStateTool& tool, const CollectOptions&) {
  SystemState state = tool.new_state(StateType::SystemResources);
  write_cpu_load(tool, state.data);
  return finished(tool, std::move(state));
}

SystemState collect_performance(const WindowsStateTool& tool, const CollectOptions&) {
  SystemState state = tool.new_state(StateType::Performance);
  write_cpu_load(tool, state.data);
  if (auto memory = platform::memory_info()) {
    write_memory_usage(memory->total_kib, memory->available_kib, state.data);
  } else {
    state.data["memory_info"] = "unavailable";
  }
  return finished(tool, std::move(state));
}

SystemState collect_input_method(const WindowsStateTool& tool, const CollectOptions&) {
  SystemState state = tool.new_state(StateType::InputMethod);
  if (auto layouts = platform::input_device().keyboard_layout_names()) {
    write_languages(*layouts, state.data);
  } else {
    state.data["language_info"] = "unavailable";
  }
  state.data["ime_status"] = "detection_available";
  return finished(tool, std::move(state));
}

SystemState collect_display_info(const WindowsStateTool& tool, const CollectOptions&) {
  SystemState state = tool.new_state(StateType::DisplayInfo);
  std::vector<platform::MonitorInfo> monitors = platform::screen().monitors();
  auto primary = std::find_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; });
  if (primary == monitors.end()) {
    state.data["display_info"] = "unavailable";
  } else {
    write_resolution(primary->rect.right - primary->rect.left, primary->rect.bottom - primary->rect.top,
                     state.data);
  }
  state.data["dpi_awareness"] = "per_monitor_v2";
  return finished(tool, std::move(state));
}

}  // namespace torvik::tools::windows
