#include "platform/system_info.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/window_helpers.h"

namespace torvik::platform {
namespace {

Result<std::string> read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return fail(OsError::from_code(errno != 0 ? errno : ENOENT).to_error());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::uint64_t> to_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The number after "<key>:" on its line of /proc/meminfo.
std::optional<std::uint64_t> meminfo_value(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return to_u64(line.substr(0, line.find(' ')));
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<ProcessEntry>> list_processes() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
  std::vector<ProcessEntry> out;
  for (const auto& entry : it) {
    auto pid = to_u64(entry.path().filename().string());
    if (!pid || *pid == 0 || *pid > UINT32_MAX) continue;
    auto name = get_process_name(static_cast<std::uint32_t>(*pid));
    if (!name) continue;
    out.push_back({static_cast<std::uint32_t>(*pid), std::move(*name)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

Result<MemoryInfo> parse_meminfo(std::string_view text) {
  auto total = meminfo_value(text, "MemTotal");
  auto available = meminfo_value(text, "MemAvailable");
  if (!total || !available) return fail(ErrorCode::Protocol, "MemTotal or MemAvailable missing");
  return MemoryInfo{*total, *available};
}

Result<MemoryInfo> memory_info() {
  JUVO_ASSIGN_OR_RETURN(std::string text, read_text("/proc/meminfo"));
  return parse_meminfo(text);
}

Result<CpuTimes> parse_cpu_times(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.starts_with("cpu ")) return fail(ErrorCode::Protocol, "no cpu line");
  line.remove_prefix(4);
  CpuTimes times;
  std::size_t field = 0;
  while (!line.empty()) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::size_t end = std::min(line.find(' '), line.size());
    if (end == 0) break;
    auto value = to_u64(line.substr(0, end));
    if (!value) return fail(ErrorCode::Protocol, "malformed cpu line");
    line.remove_prefix(end);
    // Fields 8 and 9 (guest times) are already part of user and nice.
    if (field < 8) {
      times.total += *value;
      if (field != 3 && field != 4) times.busy += *value;
    }
    ++field;
  }
  if (field < 4) return fail(ErrorCode::Protocol, "short cpu line");
  return times;
}

Result<CpuTimes> cpu_times() {
  JUVO_ASSIGN_OR_RETURN(std::string text, read_text("/proc/stat"));
  return parse_cpu_times(text);
}

std::uint32_t cpu_load_percent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0;
  const double total = static_cast<double>(after.total - before.total);
  const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0.0;
  return static_cast<std::uint32_t>(std::clamp(busy / total * 100.0 + 0.5, 0.0, 100.0));
}

}  // namespace torvik::platform
