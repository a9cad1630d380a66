#include "tools/windows/windows_state.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "support/temp_home.h"
#include "tools/windows/desktop_state.h"
#include "tools/windows/system_state.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using torvik::testing::TempHome;
using torvik::testing::write_file;

// The display stays out of reach: the collectors answer as without one.
class NoDisplay {
 public:
  NoDisplay() : saved_(platform::env::get("DISPLAY")) { platform::env::unset("DISPLAY"); }
  ~NoDisplay() {
    if (saved_) platform::env::set("DISPLAY", *saved_);
  }

 private:
  std::optional<std::string> saved_;
};

// Clocks that move only when the test says so.
struct Clocks {
  std::chrono::steady_clock::time_point now{};
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1'700'000'000)};
  std::vector<long> pauses;

  WindowsStateTool::Options options() {
    WindowsStateTool::Options o;
    o.clock = [this] { return now; };
    o.wall_clock = [this] {
      wall += 1s;
      return wall;
    };
    o.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d.count()); };
    o.ping_target = "127.0.0.1";
    return o;
  }
};

std::string report(const WindowsStateTool& tool, const json::Json& params) {
  auto result = tool.execute(params, {});
  EXPECT_TRUE(result);
  if (!result) return "";
  EXPECT_TRUE(result->success) << result->display_content;
  return result->content;
}

TEST(WindowsStateTest, KindsAreChosenExactlyAndDefaultToTheDesktop) {
  EXPECT_EQ(state_type_from_parameter("ui_element_tree"), StateType::UIElementTree);
  EXPECT_EQ(state_type_from_parameter("display_info"), StateType::DisplayInfo);
  EXPECT_EQ(state_type_from_parameter("Desktop"), StateType::Desktop);
  EXPECT_EQ(state_type_from_parameter("windows"), StateType::Desktop);
  EXPECT_EQ(display_name(StateType::UIElements), "UIElements");

  WindowsStateTool tool;
  json::Json schema = tool.parameters();
  const auto& kinds = schema["properties"]["state_type"]["enum"];
  ASSERT_EQ(kinds.size(), 16u);
  EXPECT_EQ(kinds.front(), "desktop");
  EXPECT_EQ(kinds.back(), "display_info");
  for (const auto& kind : kinds) EXPECT_NE(kind, "ui_element_tree");
  EXPECT_EQ(schema["required"], json::Json::array({"state_type"}));

  Clocks clocks;
  WindowsStateTool fixed(clocks.options());
  EXPECT_TRUE(
      report(fixed, {{"state_type", "focused_element"}}).starts_with("📊 **FocusedElement 状态**\n\n"));
  EXPECT_TRUE(
      report(fixed, {{"state_type", "accessibility_info"}}).starts_with("📊 **AccessibilityInfo 状态**"));
}

TEST(WindowsStateTest, TheCacheAnswersWithinItsDurationWhateverTheDetail) {
  Clocks clocks;
  WindowsStateTool tool(clocks.options());
  const json::Json clipboard = {{"state_type", "clipboard_content"}};
  const std::string first = report(tool, clipboard);
  clocks.now += 4999ms;
  EXPECT_EQ(report(tool, {{"state_type", "clipboard_content"}, {"detailed", false}}), first);
  clocks.now += 1ms;
  const std::string second = report(tool, clipboard);
  EXPECT_NE(second, first);

  struct Case {
    json::Json extra;
    bool cached;  // answered from the entry stored 3000 ms before
  };
  const std::vector<Case> cases = {
      {{{"use_cache", false}}, false},         {{{"cache_duration_ms", 0}}, false},
      {{{"use_cache", "false"}}, true},        {{{"cache_duration_ms", 2.5}}, true},
      {{{"cache_duration_ms", 3000.0}}, true}, {{{"cache_duration_ms", -1}}, true},
      {{{"cache_duration_ms", 3000}}, false},  {{{"cache_duration_ms", 3001}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    WindowsStateTool fresh(clocks.options());
    const std::string stored = report(fresh, clipboard);
    clocks.now += 3000ms;
    json::Json params = clipboard;
    params.update(c.extra);
    EXPECT_EQ(report(fresh, params) == stored, c.cached);
  }

  // A call without the cache does not write it either.
  WindowsStateTool uncached(clocks.options());
  const std::string a = report(uncached, {{"state_type", "clipboard_content"}, {"use_cache", false}});
  EXPECT_NE(report(uncached, clipboard), a);
}

TEST(WindowsStateTest, ReportLayouts) {
  SystemState failed;
  failed.state_type = StateType::CursorPosition;
  failed.success = false;
  failed.error = "无法获取光标位置";
  failed.timestamp = std::chrono::system_clock::time_point{};
  EXPECT_EQ(render_state_report(failed),
            "📊 **CursorPosition 状态**\n\n❌ **错误**: 无法获取光标位置\n\n🕐 **采集时间**: "
            "SystemTime { intervals: 116444736000000000 }");

  SystemState empty;
  empty.state_type = StateType::InputMethod;
  empty.timestamp = std::chrono::system_clock::time_point{} + 1s;
  EXPECT_EQ(
      render_state_report(empty),
      "📊 **InputMethod 状态**\n\n暂无数据\n\n🕐 **采集时间**: SystemTime { intervals: 116444736010000000 }");

  SystemState one;
  one.state_type = StateType::ClipboardContent;
  one.data = {{"status", "ok"}};
  EXPECT_TRUE(render_state_report(one).starts_with("📊 **ClipboardContent 状态**\n\n- **status**: ok\n\n🕐"));

  SystemState desktop;
  desktop.state_type = StateType::Desktop;
  desktop.data = {{"apps_count", "1"},
                  {"desktop_total_size_mb", "0.50"},
                  {"desktop_files_preview", "a.txt"},
                  {"desktop_shortcuts_list", "x.desktop"},
                  {"interactive_elements", "3"},
                  {"app_0_name", "Editor"},
                  {"app_0_is_browser", "false"},
                  {"desktop_files_error", "无法读取桌面目录: denied"},
                  {"file_0_name", "hidden from the report"}};
  EXPECT_EQ(
      render_state_report(desktop).substr(0, render_state_report(desktop).find("🕐")),
      "📊 **Desktop 状态**\n\n## 🖥️ 系统信息\n- **apps_count**: 1\n\n## 🗂️ 桌面文件统计\n"
      "- **total size mb**: 0.50\n\n## 📄 文件预览\n- **文件**: a.txt\n- **快捷方式**: x.desktop\n"
      "\n## 🎯 UI元素统计\n- **interactive_elements**: 3\n\n## 📱 应用详情\n  0. Editor [Unknown] - 0 交互元素 \n"
      "\n⚠️ **desktop_files_error**: 无法读取桌面目录: denied\n\n");
}

TEST(SystemStateParsersTest, WindowsProgramOutputs) {
  struct Case {
    std::function<void(StateData&)> parse;
    StateData expected;
  };
  const std::vector<Case> cases = {
      {[](StateData& d) {
         parse_tasklist_output("\"a.exe\",\"1\",\"Console\"\n  \n\"b,c.exe\",\"2\"\nsingle", true, d);
       },
       {{"total_processes", "4"},
        {"process_0_name", "a.exe"},
        {"process_0_pid", "1"},
        {"process_2_name", "b"},
        {"process_2_pid", "c.exe"}}},
      {[](StateData& d) { parse_tasklist_output("\n\"a\",\"1\"\n", true, d); },
       {{"total_processes", "2"}, {"process_1_name", "a"}, {"process_1_pid", "1"}}},
      {[](StateData& d) { parse_tasklist_output("\"a\",\"1\"\r\n\"b\",\"2\"", false, d); },
       {{"total_processes", "2"}}},
      {[](StateData& d) { parse_total_physical_memory("\r\nTotalPhysicalMemory=17179869184\r\n", d); },
       {{"total_memory_gb", "16"}, {"total_memory_bytes", "17179869184"}}},
      {[](StateData& d) { parse_total_physical_memory("TotalPhysicalMemory=17179869184 \n", d); }, {}},
      {[](StateData& d) {
         parse_total_physical_memory("TotalPhysicalMemory=x\nTotalPhysicalMemory=1073741824\n", d);
       },
       {}},
      {[](StateData& d) { parse_load_percentage("LoadPercentage=12\rx\nLoadPercentage=99\n", d); },
       {{"cpu_usage_percent", "12\rx"}}},
      {[](StateData& d) {
         parse_os_memory("FreePhysicalMemory=4000000\nTotalVisibleMemorySize=16000000\n", d);
       },
       {{"memory_usage_percent", "75"}, {"memory_total_mb", "15625"}, {"memory_free_mb", "3906"}}},
      {[](StateData& d) { parse_os_memory("FreePhysicalMemory=4000000\n", d); }, {}},
      {[](StateData& d) { parse_language_list("en-US\n\nzh-CN\n", d); },
       {{"installed_languages", "en-US, zh-CN"},
        {"primary_language", "en-US"},
        {"ime_status", "detection_available"}}},
      {[](StateData& d) { parse_language_list("", d); }, {{"ime_status", "detection_available"}}},
      {[](StateData& d) {
         parse_display_values("ScreenWidth=\nScreenHeight=\n\nScreenHeight=1080\nScreenWidth=1920\n", d);
       },
       {{"primary_resolution", "1920x1080"},
        {"screen_width", "1920"},
        {"screen_height", "1080"},
        {"dpi_awareness", "per_monitor_v2"}}},
      {[](StateData& d) { parse_display_values("ScreenWidth=1920\n", d); },
       {{"primary_resolution", "detection_via_api"}, {"dpi_awareness", "per_monitor_v2"}}},
      {[](StateData& d) {
         parse_ping_output("Reply from 8.8.8.8: bytes=32 time=14ms TTL=117\r\n", true, kWindowsPingMarkers,
                           d);
       },
       {{"internet_connectivity", "true"}, {"ping_time_ms", "14"}}},
      {[](StateData& d) {
         parse_ping_output("Reply from 8.8.8.8: bytes=32 time<1ms TTL=117\r\n", true, kWindowsPingMarkers, d);
       },
       {{"internet_connectivity", "true"}}},
      {[](StateData& d) { parse_ping_output("Request timed out. time=5ms\n", true, kWindowsPingMarkers, d); },
       {{"internet_connectivity", "false"}}},
      {[](StateData& d) { parse_ping_output("TTL=1 time=5ms\n", false, kWindowsPingMarkers, d); },
       {{"internet_connectivity", "false"}}},
      {[](StateData& d) {
         parse_ping_output("64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.038 ms\n", true,
                           kLinuxPingMarkers, d);
       },
       {{"internet_connectivity", "true"}, {"ping_time_ms", "0.038"}}},
      {[](StateData& d) { write_system_time(std::chrono::system_clock::time_point{} - 1s, d); },
       {{"system_time", "unavailable"}}},
      {[](StateData& d) { write_system_time(std::chrono::system_clock::time_point{} + 1500ms, d); },
       {{"system_time_unix", "1"}, {"system_time_millis", "1500"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    StateData data;
    cases[i].parse(data);
    EXPECT_EQ(data, cases[i].expected) << "case " << i;
  }
}

TEST(SystemStateCollectorsTest, ProcFiguresAndTheFallbacksWithoutADisplay) {
  NoDisplay no_display;
  Clocks clocks;
  WindowsStateTool tool(clocks.options());
  CollectOptions plain{0, false};
  CollectOptions detailed{0, true};

  SystemState processes = collect_running_processes(tool, plain);
  EXPECT_EQ(processes.data.size(), 1u);
  EXPECT_GT(std::stoul(processes.data.at("total_processes")), 0u);
  SystemState listed = collect_running_processes(tool, detailed);
  EXPECT_FALSE(listed.data.at("process_0_name").empty());
  EXPECT_GT(std::stoul(listed.data.at("process_0_pid")), 0u);

  SystemState metrics = collect_system_metrics(tool, plain);
  EXPECT_GT(std::stoull(metrics.data.at("total_memory_bytes")), 0u);
  // The test's wall clock: one second on at every reading.
  EXPECT_TRUE(metrics.data.at("system_time_unix").starts_with("17000000"))
      << metrics.data.at("system_time_unix");
  EXPECT_EQ(metrics.data.at("system_time_millis"), metrics.data.at("system_time_unix") + "000");

  clocks.pauses.clear();
  SystemState performance = collect_performance(tool, plain);
  EXPECT_EQ(clocks.pauses, std::vector<long>{200});
  EXPECT_LE(std::stoul(performance.data.at("cpu_usage_percent")), 100u);
  EXPECT_LE(std::stoul(performance.data.at("memory_usage_percent")), 100u);
  EXPECT_TRUE(performance.data.contains("memory_free_mb"));
  EXPECT_TRUE(collect_system_resources(tool, plain).data.contains("cpu_usage_percent"));

  SystemState cursor = collect_cursor_position(tool, plain);
  EXPECT_FALSE(cursor.success);
  EXPECT_EQ(cursor.error, "无法获取光标位置");
  EXPECT_TRUE(cursor.data.empty());
  EXPECT_EQ(collect_input_method(tool, plain).data,
            (StateData{{"language_info", "unavailable"}, {"ime_status", "detection_available"}}));
  EXPECT_EQ(collect_display_info(tool, plain).data,
            (StateData{{"display_info", "unavailable"}, {"dpi_awareness", "per_monitor_v2"}}));

  auto memory =
      platform::parse_meminfo("MemTotal:       16000000 kB\nMemFree: 1 kB\nMemAvailable:    4000000 kB\n");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total_kib, 16000000u);
  EXPECT_EQ(memory->available_kib, 4000000u);
  auto before = platform::parse_cpu_times("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3\n");
  auto after = platform::parse_cpu_times("cpu  200 0 200 800 100 0 0 0 0 0\n");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(platform::cpu_load_percent(*before, *after), 67u);
  EXPECT_EQ(platform::cpu_load_percent(*after, *after), 0u);
}

TEST(SystemStateCollectorsTest, PingOfTheLoopbackAddress) {
  auto ping = platform::find_system_program("ping");
  if (!ping) GTEST_SKIP() << "ping is not installed";
  Clocks clocks;
  WindowsStateTool tool(clocks.options());
  SystemState network = collect_network_status(tool, {0, true});
  ASSERT_TRUE(network.success);
  if (network.data.at("internet_connectivity") == "false") {
    GTEST_SKIP() << "ping may not send echo requests here (no CAP_NET_RAW, no ping group)";
  }
  EXPECT_EQ(network.data.at("internet_connectivity"), "true");
  EXPECT_GE(std::stod(network.data.at("ping_time_ms")), 0.0);

  // Relative entries are never searched: a "ping" in the working directory
  // is not run.
  TempHome home;
  write_file(home.work() / "ping", "#!/bin/sh\necho 'ttl=1 time=1 ms'\n");
  std::filesystem::permissions(home.work() / "ping", std::filesystem::perms::owner_all);
  const auto saved = platform::env::get("PATH");
  platform::env::set("PATH", ".:bin");
  SystemState unreachable = collect_network_status(tool, {0, true});
  if (saved) platform::env::set("PATH", *saved);
  EXPECT_EQ(unreachable.data.at("internet_connectivity"), "unknown");
  EXPECT_TRUE(unreachable.data.at("error").starts_with("Ping test failed: ")) << unreachable.data.at("error");
}

// The keys `data` holds whose names start with `prefix`.
std::set<std::string> keys_with(const StateData& data, std::string_view prefix) {
  std::set<std::string> out;
  for (const auto& [key, value] : data) {
    if (key.starts_with(prefix)) out.insert(key);
  }
  return out;
}

TEST(DesktopStateTest, DesktopFolderScans) {
  TempHome home;
  const std::filesystem::path desktop = home.root() / "Desktop";
  for (const char* name : {"a.txt", "b.txt", "c.txt", "Report.PDF", "notes.pdf", ".env", "App.DESKTOP"}) {
    write_file(desktop / name, std::string(1024, 'x'));
  }
  std::filesystem::create_directories(desktop / "a.b");

  StateData plain;
  collect_desktop_files(desktop, false, plain);
  EXPECT_EQ(plain.at("desktop_files_count"), "5");
  EXPECT_EQ(plain.at("desktop_shortcuts_count"), "1");
  EXPECT_EQ(plain.at("desktop_folders_count"), "1");
  EXPECT_EQ(plain.at("desktop_total_items"), "7");
  EXPECT_EQ(plain.at("desktop_total_size_mb"), "0.01");
  EXPECT_EQ(plain.at("desktop_file_types"), "desktop(1), pdf(2), txt(3)");
  EXPECT_TRUE(plain.at("desktop_files_preview").ends_with(", ...")) << plain.at("desktop_files_preview");
  EXPECT_EQ(plain.at("desktop_folders_preview"), "a.b");
  EXPECT_EQ(plain.at("desktop_scan_status"), "success");
  EXPECT_TRUE(keys_with(plain, "file_").empty());
  EXPECT_FALSE(plain.contains("desktop_files_list"));

  StateData detailed;
  collect_desktop_files(desktop, true, detailed);
  EXPECT_EQ(detailed.at("desktop_files_count"), "6");
  EXPECT_EQ(detailed.at("desktop_file_types"), "desktop(1), no_extension(1), pdf(2), txt(3)");
  EXPECT_EQ(detailed.at("desktop_shortcuts_list"), "App.DESKTOP");
  EXPECT_EQ(keys_with(detailed, "file_").size(), 7u * 4);
  std::set<std::string> names;
  for (int i = 0; i < 7; ++i) {
    names.insert(detailed.at(fmt::format("file_{}_name", i)));
    EXPECT_EQ(detailed.at(fmt::format("file_{}_size_mb", i)), "0.00");
    EXPECT_TRUE(detailed.at(fmt::format("file_{}_modified", i)).starts_with("SystemTime { intervals: 1"));
    const std::string& name = detailed.at(fmt::format("file_{}_name", i));
    if (name == "Report.PDF") {
      EXPECT_EQ(detailed.at(fmt::format("file_{}_extension", i)), "pdf");
    }
  }
  EXPECT_TRUE(names.contains(".env"));
  EXPECT_TRUE(names.contains("App.DESKTOP"));

  // Exactly five files: the preview names them all and still ends with ", ...".
  const std::filesystem::path five = home.root() / "five";
  for (int i = 0; i < 5; ++i) write_file(five / fmt::format("f{}.txt", i), "");
  StateData fives;
  collect_desktop_files(five, false, fives);
  EXPECT_EQ(
      std::count(fives.at("desktop_files_preview").begin(), fives.at("desktop_files_preview").end(), ','), 5);
  EXPECT_EQ(fives.at("desktop_file_types"), "txt(5)");

  StateData missing;
  collect_desktop_files(home.root() / "nothing", true, missing);
  EXPECT_TRUE(missing.at("desktop_files_error").starts_with("无法读取桌面目录: "));
  EXPECT_EQ(missing.at("desktop_scan_status"), "failed");
  EXPECT_EQ(missing.size(), 2u);

  StateData unknown;
  collect_desktop_files(fail(ErrorCode::NotFound, "no home"), true, unknown);
  EXPECT_EQ(unknown, (StateData{{"desktop_files_status", "desktop_path_not_found"}}));
}

TEST(DesktopStateTest, TheDesktopFolderComesFromTheUserDirectories) {
  const std::filesystem::path home = "/home/u";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "/home/u/Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/u"},
      {"XDG_DESKTOP_DIR=\"/srv/desk\"\r\n", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"relative\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto found = platform::desktop_folder_from_user_dirs(home, text);
    EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, expected) << text;
  }
  TempHome temp;
  EXPECT_EQ(*platform::desktop_folder(), temp.home() / "Desktop");
  write_file(temp.home() / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  EXPECT_EQ(*platform::desktop_folder(), temp.home() / "Bureau");
}

uia::WindowAnalysis window(std::string title, uia::WindowState state, bool browser, std::size_t interactive) {
  uia::WindowAnalysis w;
  w.title = std::move(title);
  w.state = state;
  w.is_browser = browser;
  w.interactive_elements.resize(interactive);
  return w;
}

TEST(DesktopStateTest, DesktopWindowsActiveWindowAndEnhanced) {
  TempHome home;
  Clocks clocks;
  WindowsStateTool::Options options = clocks.options();
  uia::DesktopState snapshot;
  snapshot.language = "English (United States)";
  snapshot.windows = {window("Editor", uia::WindowState::Maximized, false, 2),
                      window("Browser", uia::WindowState::Normal, true, 5)};
  snapshot.total_interactive = 7;
  options.desktop_state = [&]() -> Result<uia::DesktopState> { return snapshot; };
  options.desktop_folder = [&]() -> Result<std::filesystem::path> { return home.root() / "Desktop"; };
  options.ui_engine = []() -> Result<std::shared_ptr<uia::UiEngine>> {
    return fail(ErrorCode::Unavailable, "no accessibility bus");
  };
  WindowsStateTool tool(options);

  auto desktop = collect_desktop(tool, {0, true});
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->data.at("active_app"), "None");
  EXPECT_FALSE(desktop->data.contains("active_app_status"));
  EXPECT_EQ(desktop->data.at("apps_count"), "2");
  EXPECT_EQ(desktop->data.at("app_1_is_browser"), "true");
  EXPECT_EQ(desktop->data.at("app_0_status"), "Maximized");
  EXPECT_EQ(desktop->data.at("app_1_interactive_count"), "5");
  EXPECT_EQ(desktop->data.at("desktop_scan_status"), "failed");
  std::string text = render_state_report(*desktop);
  EXPECT_NE(text.find("  1. Browser [Normal] - 5 交互元素 (浏览器)\n"), std::string::npos) << text;

  snapshot.active_window = snapshot.windows[0];
  auto brief = collect_desktop(tool, {0, false});
  ASSERT_TRUE(brief);
  EXPECT_EQ(brief->data.at("active_app"), "Editor");
  EXPECT_EQ(brief->data.at("active_app_status"), "Maximized");
  EXPECT_TRUE(keys_with(brief->data, "app_").empty());

  // Without an engine the active window fails as a whole, the notes do not.
  auto active = tool.execute({{"state_type", "active_window"}}, {});
  ASSERT_TRUE(active);
  EXPECT_EQ(active->display_content, "Error: 获取系统状态失败: no accessibility bus");
  EXPECT_FALSE(tool.execute({{"state_type", "ui_elements"}}, {})->success);
  EXPECT_TRUE(tool.execute({{"state_type", "focused_element"}}, {})->success);

  // Enhanced reuses the cached, not detailed desktop and leaves the failed part out.
  NoDisplay no_display;
  ASSERT_TRUE(tool.collect_system_state(StateType::Desktop, {5000, false}));
  auto enhanced = tool.collect_system_state(StateType::Enhanced, {5000, false});
  ASSERT_TRUE(enhanced);
  EXPECT_EQ(enhanced->data.at("Desktop_active_app"), "Editor");
  EXPECT_FALSE(enhanced->data.contains("Desktop_app_0_name"));
  EXPECT_TRUE(keys_with(enhanced->data, "ActiveWindow_").empty());
  EXPECT_TRUE(enhanced->data.contains("SystemMetrics_total_memory_bytes"));
  EXPECT_TRUE(enhanced->data.contains("NetworkStatus_internet_connectivity"));
  EXPECT_EQ(enhanced->data.at("enhanced_mode"), "comprehensive");
  EXPECT_EQ(enhanced->data.at("collection_count"), std::to_string(enhanced->data.size() - 1));
  // Its own result is cached too.
  auto again = tool.collect_system_state(StateType::Enhanced, {5000, true});
  EXPECT_EQ(again->timestamp, enhanced->timestamp);
}

}  // namespace
}  // namespace torvik::tools::windows
