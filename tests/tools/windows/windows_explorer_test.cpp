#include "tools/windows/windows_explorer.h"

#include <systemd/sd-bus.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using torvik::testing::read_file;
using torvik::testing::TempHome;
using torvik::testing::write_file;

// A session bus of the test's own: no service is ever started on demand, so
// only the names the test owns answer. DBUS_SESSION_BUS_ADDRESS points at it
// while it lives.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder) {
    const std::filesystem::path config = folder / "bus.conf";
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:tmpdir=" +
                   folder.string() +
                   "</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    platform::SpawnOptions options;
    options.program = "dbus-daemon";
    options.args = {"--config-file=" + config.string(), "--nofork", "--print-address=1"};
    options.stdin_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Null;
    auto child = platform::ChildProcess::spawn(options);
    if (!child) return;
    daemon_.emplace(std::move(*child));
    auto out = daemon_->take_stdout();
    std::string line;
    if (out && out->read_line(line).value_or(false)) address_ = line;
    saved_ = platform::env::get("DBUS_SESSION_BUS_ADDRESS");
    if (!address_.empty()) platform::env::set("DBUS_SESSION_BUS_ADDRESS", address_);
  }
  ~PrivateBus() {
    if (saved_) {
      platform::env::set("DBUS_SESSION_BUS_ADDRESS", *saved_);
    } else {
      platform::env::unset("DBUS_SESSION_BUS_ADDRESS");
    }
    if (daemon_) (void)daemon_->kill_tree();
  }
  const std::string& address() const { return address_; }

 private:
  std::optional<platform::ChildProcess> daemon_;
  std::string address_;
  std::optional<std::string> saved_;
};

// A file manager on the bus that records what it is asked to show.
class StandInFileManager {
 public:
  explicit StandInFileManager(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    bus_ = bus;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/FileManager1",
                                 "org.freedesktop.FileManager1", kVtable, this) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.FileManager1", 0) < 0) {
      return;
    }
    ready_ = true;
    loop_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 50'000);
      }
    });
  }
  ~StandInFileManager() {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  std::vector<std::pair<std::string, std::vector<std::string>>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static int show(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* manager = static_cast<StandInFileManager*>(self);
    char** uris = nullptr;
    const char* startup = nullptr;
    if (sd_bus_message_read_strv(m, &uris) < 0 || sd_bus_message_read(m, "s", &startup) < 0) return -EINVAL;
    std::vector<std::string> list;
    for (char** u = uris; u != nullptr && *u != nullptr; ++u) {
      list.emplace_back(*u);
      free(*u);
    }
    free(uris);
    {
      std::lock_guard lock(manager->mutex_);
      manager->calls_.emplace_back(sd_bus_message_get_member(m), std::move(list));
    }
    return sd_bus_reply_method_return(m, "");
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_METHOD("ShowFolders", "ass", "", show, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("ShowItems", "ass", "", show, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls_;
  std::jthread loop_;
};

// Restores PATH in the environment map when the test ends.
class SavedPath {
 public:
  SavedPath() : saved_(platform::env::get("PATH")) {}
  ~SavedPath() {
    if (saved_) {
      platform::env::set("PATH", *saved_);
    } else {
      platform::env::unset("PATH");
    }
  }

 private:
  std::optional<std::string> saved_;
};

ToolResult run(const WindowsExplorerTool& tool, const std::string& action, const std::string& path) {
  auto result = tool.execute({{"action", action}, {"path", path}}, {});
  EXPECT_TRUE(result) << result.error().message();
  return result ? *result : ToolResult{};
}

TEST(WindowsExplorerTest, OnlyPathVariablesAreExpanded) {
  const std::map<std::string, std::string, std::less<>> env = {
      {"HOME", "/home/u"},      {"TMPDIR", "/tmp/t"}, {"XDG_CONFIG_HOME", "/home/u/.config"},
      {"API_KEY", "sk-secret"}, {"PWD", "$TMPDIR/w"}, {"XDG_RUNTIME_DIR", "/run/user/1"},
      {"BAD", "\xff"},
  };
  VariableLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%HOME%/Desktop", "/home/u/Desktop"},
      {"${HOME}/Desktop", "/home/u/Desktop"},
      {"$HOME/Desktop", "/home/u/Desktop"},
      {"$XDG_CONFIG_HOME/juvo", "/home/u/.config/juvo"},
      {"%XDG_RUNTIME_DIR%/x", "/run/user/1/x"},
      {"%TMPDIR%%HOME%", "/tmp/t/home/u"},
      // A value from an earlier pass is expanded by the later ones.
      {"%PWD%/f", "/tmp/t/w/f"},
      // Variables that are not path variables stay as written, set or not.
      {"%API_KEY%", "%API_KEY%"},
      {"${API_KEY}", "${API_KEY}"},
      {"$API_KEY/x", "$API_KEY/x"},
      {"%UNSET%/a", "%UNSET%/a"},
      {"$1abc", "$1abc"},
      {"%%HOME%", "%/home/u"},
      {"%HOME", "%HOME"},
      {"${}", "${}"},
      {"$", "$"},
      {"%BAD%", "%BAD%"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(expand_path_variables(path, lookup), expected) << path;
  }
  EXPECT_EQ(file_uri("/a b/ü%.txt"), "file:///a%20b/%C3%BC%25.txt");
}

TEST(WindowsExplorerTest, ValidationRefusesMissingAndUnknownActions) {
  const std::vector<std::pair<json::Json, std::string>> cases = {
      {json::Json::object(), "缺少必需参数: action"},
      {{{"action", 1}, {"path", "/"}}, "缺少必需参数: action"},
      {{{"action", "open"}}, "action为open时需要path参数"},
      {{{"action", "select_file"}, {"path", 3}}, "action为select_file时需要path参数"},
      {{{"action", "close"}, {"path", "/"}}, "不支持的action: close"},
  };
  WindowsExplorerTool tool;
  for (const auto& [params, message] : cases) {
    Status checked = tool.validate_params(params);
    ASSERT_FALSE(checked) << params.dump();
    EXPECT_EQ(checked.error().message(), message);
    auto executed = tool.execute(params, {});
    ASSERT_FALSE(executed);
    EXPECT_TRUE(executed.error().is(ErrorCode::InvalidArgument));
  }
}

TEST(WindowsExplorerTest, TheFileManagerShowsTheFolderOrTheSelectedFile) {
  TempHome home;
  PrivateBus bus(home.root());
  ASSERT_FALSE(bus.address().empty());
  StandInFileManager manager(bus.address());
  ASSERT_TRUE(manager.ready());
  const std::filesystem::path folder = home.home() / "My Docs";
  write_file(folder / "a.txt", "x");

  WindowsExplorerTool tool;
  ToolResult opened = run(tool, "open", "$HOME/My Docs");
  EXPECT_EQ(opened.content, "✅ 成功打开资源管理器到目录: " + folder.string());
  ToolResult parent = run(tool, "open", (folder / "a.txt").string());
  EXPECT_EQ(parent.content, "✅ 成功打开资源管理器到目录: " + folder.string());
  ToolResult selected = run(tool, "select_file", "${HOME}/My Docs/a.txt");
  EXPECT_EQ(selected.content, "✅ 成功在资源管理器中选中文件: " + (folder / "a.txt").string());

  const std::string folder_uri = "file://" + home.home().string() + "/My%20Docs";
  using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(manager.calls(), (Calls{{"ShowFolders", {folder_uri}},
                                    {"ShowFolders", {folder_uri}},
                                    {"ShowItems", {folder_uri + "/a.txt"}}}));

  const std::vector<std::tuple<std::string, std::string, std::string>> failures = {
      {"open", "%UNSET_THING%/x", "Error: ❌ 打开目录失败: 路径不存在: %UNSET_THING%/x"},
      {"select_file", "/no/such/file", "Error: ❌ 选中文件失败: 文件不存在: /no/such/file"},
      {"select_file", folder.string(), "Error: ❌ 选中文件失败: 指定路径不是文件: " + folder.string()},
  };
  for (const auto& [action, path, text] : failures) {
    ToolResult result = run(tool, action, path);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.display_content, text);
  }
  EXPECT_EQ(manager.calls().size(), 3u);
}

TEST(WindowsExplorerTest, WithoutAFileManagerFoldersGoToXdgOpenDetached) {
  TempHome home;
  PrivateBus bus(home.root());
  ASSERT_FALSE(bus.address().empty());
  const std::filesystem::path bin = home.root() / "bin";
  const std::filesystem::path record = home.root() / "opened.txt";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + ".part'\nmv '" +
                                   record.string() + ".part' '" + record.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  SavedPath saved_path;
  // A relative entry first: it is never searched.
  platform::env::set("PATH", "bin:" + bin.string() + ":/usr/bin:/bin");

  WindowsExplorerTool tool;
  ToolResult opened = run(tool, "open", "%HOME%");
  EXPECT_EQ(opened.content, "✅ 成功打开资源管理器到目录: " + home.home().string());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(read_file(record), "file://" + home.home().string());

  ToolResult selected = run(tool, "select_file", (bin / "xdg-open").string());
  EXPECT_EQ(selected.display_content,
            "Error: ❌ 选中文件失败: 无法在资源管理器中选中文件: " + (bin / "xdg-open").string());

  platform::env::set("PATH", "/nonexistent");
  ToolResult nothing = run(tool, "open", home.home().string());
  EXPECT_EQ(nothing.display_content,
            "Error: ❌ 打开目录失败: 无法打开资源管理器到目录: " + home.home().string());
}

}  // namespace
}  // namespace torvik::tools::windows
