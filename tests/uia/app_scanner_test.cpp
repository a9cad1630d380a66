#include "uia/app_scanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/environment.h"
#include "support/temp_home.h"

namespace torvik::uia {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::write_file;

std::string entry(const std::string& name, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + name + "\n" + extra;
}

// Two system data folders and a user data folder under a temporary HOME,
// named by the XDG variables.
struct XdgTrees {
  testing::TempHome home;
  fs::path system_low = home.root() / "usr-share";
  fs::path system_high = home.root() / "usr-local-share";
  fs::path user = home.root() / "user-share";

  std::map<std::string, std::string> saved_env = platform::env::snapshot();

  XdgTrees() {
    platform::env::set("XDG_DATA_DIRS", system_high.string() + ":" + system_low.string());
    platform::env::set("XDG_DATA_HOME", user.string());
    platform::env::set("LANG", "C");
  }
  ~XdgTrees() { platform::env::replace_all(saved_env); }
  std::optional<std::string> path_of(const InstalledApps& apps, const std::string& name) {
    auto it = apps.find(name);
    if (it == apps.end()) return std::nullopt;
    const auto& app = std::get<Win32App>(it->second);
    EXPECT_EQ(app.name, name);
    EXPECT_EQ(app.display_name, name);
    return app.executable_path;
  }
};

TEST(AppScanner, FolderPrecedenceAndDefaults) {
  XdgTrees t;
  EXPECT_EQ(application_dirs(),
            (std::vector<fs::path>{t.system_low / "applications", t.system_high / "applications",
                                   t.user / "applications"}));
  platform::env::set("XDG_DATA_DIRS", "relative/dir::/opt/share");
  platform::env::unset("XDG_DATA_HOME");
  EXPECT_EQ(application_dirs(),
            (std::vector<fs::path>{"/opt/share/applications", t.home.home() / ".local/share/applications"}));
  platform::env::set("XDG_DATA_DIRS", "");
  EXPECT_EQ(application_dirs(),
            (std::vector<fs::path>{"/usr/share/applications", "/usr/local/share/applications",
                                   t.home.home() / ".local/share/applications"}));
}

TEST(AppScanner, UserEntriesReplaceSystemOnesLinksAndHiddenSkipped) {
  XdgTrees t;
  write_file(t.system_low / "applications/editor.desktop", entry("Editor"));
  write_file(t.system_high / "applications/editor.desktop", entry("Editor"));
  write_file(t.user / "applications/my-editor.desktop", entry("Editor"));
  write_file(t.system_low / "applications/sub/dir/calc.desktop", entry("Calculator"));
  write_file(t.system_low / "applications/hidden.desktop", entry("Hidden App", "Hidden=true\n"));
  write_file(t.system_low / "applications/nodisplay.desktop", entry("Helper", "NoDisplay=true\n"));
  write_file(t.system_low / "applications/link-target.txt", entry("Linked"));
  write_file(t.system_low / "applications/upper.DESKTOP", entry("Upper"));
  write_file(t.system_low / "applications/notes.txt", entry("Notes"));
  write_file(t.system_low / "applications/dir-entry.desktop",
             "[Desktop Entry]\nType=Directory\nName=Folder\n");
  write_file(t.system_low / "applications/noname.desktop", "[Desktop Entry]\nType=Application\nExec=x\n");
  fs::create_symlink(t.system_low / "applications/link-target.txt",
                     t.system_low / "applications/linked.desktop");
  write_file(t.home.root() / "elsewhere/far.desktop", entry("Far"));
  fs::create_directory_symlink(t.home.root() / "elsewhere", t.system_low / "applications/elsewhere");

  AppScanner scanner;
  InstalledApps apps = scan_installed_apps(scanner);
  std::vector<std::string> names;
  for (const auto& [name, app] : apps) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Calculator", "Editor"}));
  EXPECT_EQ(t.path_of(apps, "Editor"), (t.user / "applications/my-editor.desktop").string());
  EXPECT_EQ(t.path_of(apps, "Calculator"), (t.system_low / "applications/sub/dir/calc.desktop").string());
}

TEST(AppScanner, LocalizedNamesAndEntryRules) {
  const std::string text =
      "# comment\n[Desktop Entry]\r\nType = Application\nName=Files\nName[de]=Dateien\nName[de_AT]=Dateien AT\n"
      "Name[sr@latin]=Datoteke\nName[fr_FR@euro]=Fichiers euro\n\n[Desktop Action New]\nName=New Window\n";
  struct Case {
    const char* lang;
    const char* name;
  };
  const Case cases[] = {
      {"", "Files"},
      {"C", "Files"},
      {"de_DE.UTF-8", "Dateien"},
      {"de_AT.UTF-8", "Dateien AT"},
      {"sr_RS@latin", "Datoteke"},
      {"fr_FR.UTF-8@euro", "Fichiers euro"},
      {"fr_FR", "Files"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_entry_name(text, c.lang), c.name) << c.lang;
  EXPECT_EQ(desktop_entry_name("[Desktop Entry]\nType=Application\nName=A\\sB\n", ""), "A B");
  EXPECT_EQ(desktop_entry_name("[Other]\nType=Application\nName=X\n", ""), std::nullopt);
  EXPECT_EQ(desktop_entry_name("[Desktop Entry]\nType=Application\nName=X\nNoDisplay=false\n", ""), "X");
  EXPECT_EQ(desktop_entry_name("[Desktop Entry]\nType=Link\nName=X\n", ""), std::nullopt);
}

TEST(AppScanner, InventoryReusedForFiveMinutes) {
  XdgTrees t;
  write_file(t.user / "applications/a.desktop", entry("Alpha"));
  auto now = std::chrono::steady_clock::now();
  AppScanner scanner;
  scanner.clock = [&] { return now; };
  EXPECT_EQ(scan_installed_apps(scanner).size(), 1u);
  write_file(t.user / "applications/b.desktop", entry("Beta"));
  now += 299s;
  EXPECT_EQ(scan_installed_apps(scanner).size(), 1u);  // the stored inventory
  now += 1s;
  EXPECT_EQ(scan_installed_apps(scanner).size(), 2u);  // 300 s: scanned again

  // An empty scan is stored and reused like any other.
  AppScanner empty;
  empty.clock = [&] { return now; };
  platform::env::set("XDG_DATA_HOME", (t.home.root() / "none").string());
  platform::env::set("XDG_DATA_DIRS", (t.home.root() / "none").string());
  EXPECT_TRUE(scan_installed_apps(empty).empty());
  platform::env::set("XDG_DATA_HOME", t.user.string());
  EXPECT_TRUE(scan_installed_apps(empty).empty());
}

}  // namespace
}  // namespace torvik::uia
