#pragma once

// The windows-state collectors of the machine's kinds: cursor, processes,
// system metrics, clipboard note, network, resources, performance, input
// method and display. Each fills the `data` of a state with named texts and
// never fails as a whole: a collector that cannot collect answers a state
// with success false (cursor, processes) or writes fallback entries.
//
// Linux: the pointer from the X server, processes and memory from /proc,
// the processor load from two /proc/stat samples 200 ms apart, the keyboard
// layouts of the XKB rules names as input languages, the primary RandR
// monitor, and `ping -c 1 -W 1 <target>` for the network (the program found
// in the absolute entries of PATH). The parsers of the Windows programs'
// outputs (tasklist, wmic, ping, powershell) are kept as pure functions
// beside them and fill the same keys.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/windows/windows_state.h"

namespace torvik::tools::windows {

using StateData = std::unordered_map<std::string, std::string>;

// "system_time_unix" and "system_time_millis", or "system_time" =
// "unavailable" for a time before 1970.
void write_system_time(std::chrono::system_clock::time_point now, StateData& data);

// "memory_usage_percent", "memory_total_mb", "memory_free_mb" from KiB
// figures; nothing when the total is 0.
void write_memory_usage(std::uint64_t total_kib, std::uint64_t free_kib, StateData& data);

// "installed_languages" and "primary_language" when there is a language.
void write_languages(const std::vector<std::string>& languages, StateData& data);

// "primary_resolution", "screen_width", "screen_height" for a size of at
// least 1x1, else "primary_resolution" = "detection_via_api".
void write_resolution(std::int32_t width, std::int32_t height, StateData& data);

// The markers of a ping program's output: the TTL field of a reply and the
// unit that ends its time.
struct PingMarkers {
  std::string_view ttl;
  std::string_view time_end;
};
inline constexpr PingMarkers kWindowsPingMarkers{"TTL=", "ms"};
inline constexpr PingMarkers kLinuxPingMarkers{"ttl=", " ms"};

// "internet_connectivity" (up: exit code 0 and a TTL field), and with the
// connection up "ping_time_ms" from the first line holding "time=" and the
// time's end after it.
void parse_ping_output(std::string_view output, bool exited_zero, const PingMarkers& markers,
                       StateData& data);

// tasklist /fo csv /nh: "total_processes" = the number of lines; with
// `detailed` the name and pid of the first 20 lines (blank lines skipped,
// keeping their index).
void parse_tasklist_output(std::string_view output, bool detailed, StateData& data);

// wmic computersystem get TotalPhysicalMemory /value.
void parse_total_physical_memory(std::string_view output, StateData& data);

// wmic cpu get loadpercentage /value: "cpu_usage_percent" as written.
void parse_load_percentage(std::string_view output, StateData& data);

// wmic OS get TotalVisibleMemorySize,FreePhysicalMemory /value.
void parse_os_memory(std::string_view output, StateData& data);

// powershell Get-WinUserLanguageList: the languages, then "ime_status".
void parse_language_list(std::string_view output, StateData& data);

// wmic desktopmonitor get ScreenHeight,ScreenWidth /value: the resolution,
// then "dpi_awareness".
void parse_display_values(std::string_view output, StateData& data);

// The collectors (the tool gives the clocks, the sleeper and the ping
// target).
SystemState collect_cursor_position(const WindowsStateTool& tool, const CollectOptions& options);
SystemState collect_running_processes(const WindowsStateTool& tool, const CollectOptions& options);
SystemState collect_system_metrics(const WindowsStateTool& tool, const CollectOptions& options);
SystemState collect_clipboard_content(const WindowsStateTool& tool, const CollectOptions& options);
SystemState collect_network_status(const WindowsStateTool& tool, const CollectOptions& options);
SystemState collect_system_resources(const WindowsStateTool& tool, const CollectOptions& options);
SystemState collect_performance(const WindowsStateTool& tool, const CollectOptions& options);
SystemState collect_input_method(const WindowsStateTool& tool, const CollectOptions& options);
SystemState collect_display_info(const WindowsStateTool& tool, const CollectOptions& options);

}  // namespace torvik::tools::windows
