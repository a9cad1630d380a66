#pragma once

// Facts about the running system: its processes, its memory and the busy
// and total time of its processors.
//
// Linux: /proc (each numeric entry, /proc/meminfo, the first line of
// /proc/stat). Every call reads afresh and is thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace torvik::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string image_name;  // as get_process_name gives it
};

// The running processes by ascending id; a process that ends while it is
// read is left out. Fails only when the process list cannot be read.
Result<std::vector<ProcessEntry>> list_processes();

// Physical memory in KiB: the total and what is available to new programs.
struct MemoryInfo {
  std::uint64_t total_kib = 0;
  std::uint64_t available_kib = 0;
};
Result<MemoryInfo> memory_info();
// The same from the text of /proc/meminfo; Protocol when MemTotal or
// MemAvailable is missing.
Result<MemoryInfo> parse_meminfo(std::string_view text);

// Processor time since boot, in clock ticks, summed over all processors.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
Result<CpuTimes> cpu_times();
// The same from the text of /proc/stat ("cpu  user nice system idle iowait
// irq softirq steal ..."; idle and iowait are not busy).
Result<CpuTimes> parse_cpu_times(std::string_view text);

// The busy share between two samples in percent, rounded (0 to 100); 0 when
// no time passed.
std::uint32_t cpu_load_percent(const CpuTimes& before, const CpuTimes& after);

}  // namespace torvik::platform
