#include "mcp_package/installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "support/zip_writer.h"
#include "utils/hash.h"

namespace torvik::mcp_package {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::LoopbackServer;
using testing::Reply;
using testing::ZipFixtureEntry;
using testing::ZipWriter;
using Kind = ZipFixtureEntry::Kind;
using log::Level;

constexpr std::string_view kTarget = "torvik::mcp_package::installer";

// Names of everything below `folder`, relative to it, sorted.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() {
    ZipWriter::write(archive_, {{.name = "lib/x.py", .data = "print('x')\n"},
                                {.name = "server.py", .data = "print('server')\n", .method = 0}});
  }

  MCPPackage package(std::string url, std::optional<std::string> digest = std::nullopt) const {
    MCPPackage p;
    p.id = "demo";
    p.name = "Demo";
    p.version = "1.0";
    p.runtime = BinaryRuntime{"x64"};
    p.download_url = std::move(url);
    p.size = 1572864;
    p.sha256 = digest ? *digest : utils::sha256_file_hex(archive_).value();
    p.launch_config.command_template = "python server.py";
    return p;
  }

  std::string file_url() const { return "file://" + archive_.string(); }
  fs::path cache() const { return downloads_ / "demo-1.0.zip"; }
  fs::path install_dir() const { return installed_ / "demo"; }

  testing::TempHome home_;
  fs::path root_ = home_.root() / "mcp-packages";
  fs::path installed_ = root_ / "installed";
  fs::path downloads_ = root_ / "downloads";
  fs::path archive_ = home_.work() / "demo.zip";
  PackageInstaller installer_{installed_, downloads_};
};

TEST_F(InstallerTest, LocalSourceIsCopiedThenTheCacheIsReused) {
  LogCapture log(kTarget);
  auto installed = installer_.install_package(package(file_url()));
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(*installed, install_dir());
  EXPECT_EQ(tree(install_dir()),
            (std::vector<std::string>{"lib", "lib/x.py", "server.py", "start.bat", "start.sh"}));
  EXPECT_EQ(testing::read_file(install_dir() / "lib/x.py"), "print('x')\n");
  EXPECT_EQ(testing::read_file(install_dir() / "start.bat"),
            "@echo off\ncd /d \"%~dp0\"\npython server.py \n");
  EXPECT_EQ(tree(downloads_), std::vector<std::string>{"demo-1.0.zip"});
  EXPECT_EQ(testing::read_file(cache()), testing::read_file(archive_));

  std::string dir = install_dir().string();
  const std::vector<std::string> expected = {
      "开始安装 Demo v1.0",
      "下载 Demo (1.50 MB)",
      "使用本地文件: " + archive_.string(),
      "✅ 本地文件复制完成",
      "验证包完整性...",
      "✅ 包验证成功",
      "解压包到 " + dir,
      "✅ 解压完成",
      "创建启动脚本...",
      "创建启动脚本: " + dir + "/start.bat",
      "创建启动脚本: " + dir + "/start.sh",
      "✅ 成功安装 Demo 到 " + dir,
  };
  EXPECT_EQ(log.messages(Level::Info), expected);

  // Installed: returned at once.
  LogCapture again(kTarget);
  EXPECT_EQ(installer_.install_package(package(file_url())).value(), install_dir());
  EXPECT_EQ(again.messages(Level::Info),
            (std::vector<std::string>{"开始安装 Demo v1.0", "包 demo 已安装在 " + dir}));

  // With the folder gone, the cache is used and the changed source not read.
  fs::remove_all(install_dir());
  std::string first_digest = utils::sha256_file_hex(archive_).value();
  ZipWriter::write(archive_, {{.name = "other.txt", .data = "changed"}});
  LogCapture third(kTarget);
  ASSERT_TRUE(installer_.install_package(package(file_url(), first_digest)));
  EXPECT_TRUE(third.has_message(Level::Info, "使用缓存的下载文件: " + cache().string()));
  EXPECT_FALSE(third.has("使用本地文件"));
  EXPECT_TRUE(fs::exists(install_dir() / "server.py"));
  EXPECT_FALSE(fs::exists(install_dir() / "other.txt"));
}

TEST_F(InstallerTest, RelativeLocalSourceAndSizeZero) {
  auto p = package("file://demo.zip");
  p.size = 0;
  LogCapture log(kTarget);
  ASSERT_TRUE(installer_.install_package(p));
  EXPECT_TRUE(log.has_message(Level::Info, "下载 Demo (0.00 MB)"));
  EXPECT_TRUE(log.has_message(Level::Info, "使用本地文件: demo.zip"));
}

TEST_F(InstallerTest, MissingLocalSourceLeavesNothing) {
  auto installed = installer_.install_package(package("file://" + (home_.work() / "none.zip").string()));
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().is(ErrorCode::NotFound)) << installed.error().to_string();
  EXPECT_TRUE(tree(downloads_).empty());
  EXPECT_FALSE(fs::exists(install_dir()));
}

TEST_F(InstallerTest, DownloadRenamesItsTemporaryFileAndFollowsRedirects) {
  LoopbackServer server;
  std::string bytes = testing::read_file(archive_);
  server.reply("GET", "/old/demo.zip", Reply::redirect(302, server.url("/files/demo.zip")));
  // Sent in pieces, longer than the declared size.
  Reply reply;
  reply.chunks = {bytes.substr(0, 10), bytes.substr(10)};
  server.reply("GET", "/files/demo.zip", reply);
  auto p = package(server.url("/old/demo.zip"));
  p.size = 5;
  auto installed = installer_.install_package(p);
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(tree(downloads_), std::vector<std::string>{"demo-1.0.zip"});
  EXPECT_EQ(testing::read_file(cache()), bytes);
  EXPECT_TRUE(fs::exists(install_dir() / "lib/x.py"));
}

TEST_F(InstallerTest, NotFoundLeavesNoFileBehind) {
  LoopbackServer server;
  server.reply("GET", "/demo.zip", Reply::text(404, "missing"));
  auto installed = installer_.install_package(package(server.url("/demo.zip")));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "Download failed: 404 Not Found");
  EXPECT_TRUE(tree(downloads_).empty());
  EXPECT_FALSE(fs::exists(install_dir()));
}

TEST_F(InstallerTest, DigestChecks) {
  LoopbackServer server;
  server.reply("GET", "/demo.zip", Reply::text(200, testing::read_file(archive_)));
  std::string digest = utils::sha256_file_hex(archive_).value();
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  std::string other = utils::sha256_hex("other");
  struct Case {
    const char* label;
    std::string url;
    std::string sha256;
    bool installs;
  };
  const std::vector<Case> cases = {
      {"match over HTTP", server.url("/demo.zip"), digest, true},
      {"match from a file", file_url(), digest, true},
      {"mismatch", file_url(), other, false},
      {"upper-case digest", server.url("/demo.zip"), upper, false},
      {"digest with a blank", file_url(), digest + " ", false},
      {"placeholder from a file", file_url(), "abc123...", true},
      {"placeholder over HTTP", server.url("/demo.zip"), "def456...", false},
      {"upper-case placeholder from a file", file_url(), "ABC123...", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_);
    LogCapture log(kTarget);
    auto installed = installer_.install_package(package(c.url, c.sha256));
    ASSERT_EQ(bool(installed), c.installs) << (installed ? "" : installed.error().to_string());
    bool skipped = c.sha256 == "abc123...";
    EXPECT_EQ(log.has_message(Level::Debug, "跳过哈希验证（测试模式）"), skipped);
    EXPECT_EQ(log.has_message(Level::Info, "✅ 包验证成功"), c.installs && !skipped);
    if (c.installs) continue;
    EXPECT_EQ(installed.error().message(), "Hash mismatch: expected " + c.sha256 + ", got " + digest);
    // The known-bad cache file is gone, so a retry fetches again.
    EXPECT_TRUE(tree(downloads_).empty());
    EXPECT_FALSE(fs::exists(install_dir()));
  }
}

TEST_F(InstallerTest, IdsThatAreNoFolderNameAreRefused) {
  for (std::string id : {"..", "a/b", "", ".", "C:x", "a\\b"}) {
    auto p = package(file_url());
    p.id = id;
    LogCapture log(kTarget);
    auto installed = installer_.install_package(p);
    ASSERT_FALSE(installed) << id;
    EXPECT_EQ(installed.error().message(), "Invalid package id: " + id);
    EXPECT_EQ(log.messages(Level::Info), std::vector<std::string>{"开始安装 Demo v1.0"});
  }
  auto p = package(file_url());
  p.version = "../../x";
  EXPECT_EQ(installer_.install_package(p).error().message(), "Invalid package version: ../../x");
  EXPECT_TRUE(tree(root_) == (std::vector<std::string>{"downloads", "installed"}));
  EXPECT_EQ(tree(home_.work()), std::vector<std::string>{"demo.zip"});
}

TEST_F(InstallerTest, LaunchConfigIsCheckedBeforeFetching) {
  auto p = package(file_url());
  p.launch_config.env_vars["BAD NAME"] = "x";
  EXPECT_EQ(installer_.install_package(p).error().message(),
            "Invalid environment variable name in launch_config: BAD NAME");
  p.launch_config.env_vars = {{"TOKEN", "se\"cret"}};
  auto refused = installer_.install_package(p);
  EXPECT_EQ(refused.error().message(), "Invalid value in launch_config for TOKEN");
  EXPECT_EQ(refused.error().to_string().find("se\"cret"), std::string::npos);
  p.launch_config.env_vars.clear();
  p.launch_config.working_dir = "a\nb";
  EXPECT_EQ(installer_.install_package(p).error().message(), "Invalid working_dir in launch_config");
  EXPECT_TRUE(tree(downloads_).empty());
}

// Each bad archive fails the install; nothing is written outside the
// staging folder, which is removed, and no install folder exists.
TEST_F(InstallerTest, UnsafeOrUnreadableArchiveEntries) {
  fs::path outside = home_.root() / "outside";
  std::string absolute = (home_.root() / "abs").string();
  struct Case {
    const char* label;
    std::vector<ZipFixtureEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"climbing",
       {{.name = "ok.txt", .data = "ok"}, {.name = "../x", .data = "x"}},
       "Unsafe archive entry: ../x"},
      {"deep climbing", {{.name = "a/../../x", .data = "x"}}, "Unsafe archive entry: a/../../x"},
      {"absolute", {{.name = absolute, .data = "x"}}, "Unsafe archive entry: " + absolute},
      // The zip reader gives back-slashes as slashes.
      {"backslash absolute", {{.name = "\\abs", .data = "x"}}, "Unsafe archive entry: /abs"},
      {"drive", {{.name = "C:/x", .data = "x"}}, "Unsafe archive entry: C:/x"},
      {"link then a file through it",
       {{.name = "link", .data = outside.string(), .kind = Kind::SymbolicLink, .method = 0},
        {.name = "link/evil", .data = "x"}},
       "Unsafe archive entry: link"},
      {"encrypted",
       {{.name = "secret.txt", .data = "xxxxxxxxxxxx", .method = 0, .encrypted = true}},
       "Password required to decrypt file"},
      {"unknown method",
       {{.name = "odd.bin", .data = "xyz", .method = 77}},
       "Compression method not supported"},
  };
  fs::create_directories(outside);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_);
    ZipWriter::write(archive_, c.entries);
    auto installed = installer_.install_package(package(file_url(), "abc123..."));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), c.error);
    EXPECT_EQ(tree(downloads_), std::vector<std::string>{"demo-1.0.zip"});
    EXPECT_TRUE(tree(installed_).empty());
    EXPECT_TRUE(tree(outside).empty());
    EXPECT_EQ(tree(home_.root()),
              (std::vector<std::string>{"home", "mcp-packages", "mcp-packages/downloads",
                                        "mcp-packages/downloads/demo-1.0.zip", "mcp-packages/installed",
                                        "outside", "work", "work/demo.zip"}));
  }
}

TEST_F(InstallerTest, DamagedArchiveFails) {
  testing::write_file(archive_, "PK\x03\x04 not really a zip");
  auto installed = installer_.install_package(package(file_url(), "abc123..."));
  ASSERT_FALSE(installed);
  EXPECT_FALSE(installed.error().message().empty());
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_EQ(tree(downloads_), std::vector<std::string>{"demo-1.0.zip"});
}

TEST(UnpackPackageArchive, FormatByExtension) {
  testing::TempHome home;
  fs::path out = home.work() / "out";
  fs::create_directories(out);
  // Not .zip or .gz: nothing is unpacked, and that is no failure.
  ZipWriter::write(home.work() / "a.ZIP", {{.name = "f", .data = "x"}});
  EXPECT_TRUE(unpack_package_archive(home.work() / "a.ZIP", out));
  EXPECT_TRUE(tree(out).empty());
  // A zip named .gz goes to the tar reader and fails there.
  ZipWriter::write(home.work() / "a.gz", {{.name = "f", .data = "x"}});
  EXPECT_FALSE(unpack_package_archive(home.work() / "a.gz", out));
  EXPECT_FALSE(unpack_package_archive(home.work() / "missing.zip", out));
}

// tar.gz entries that would leave the folder, links and hard links are
// skipped; the rest is unpacked.
TEST(UnpackPackageArchive, TarGzipSkipsWhatWouldLeaveTheFolder) {
  testing::TempHome home;
  fs::path src = home.work() / "src";
  testing::write_file(src / "ok.txt", "ok");
  testing::write_file(src / "sub/inner.txt", "inner");
  fs::create_hard_link(src / "ok.txt", src / "hard");
  fs::create_symlink(home.root(), src / "link");
  testing::write_file(home.work() / "up.txt", "up");
  testing::write_file(home.work() / "abs.txt", "abs");
  fs::path tarball = home.work() / "a.tar.gz";
  platform::SpawnOptions options;
  options.program = "tar";
  options.args = {"-czPf", tarball.string(), "-C",   src.string(), "ok.txt",
                  "sub",   "hard",           "link", "../up.txt",  (home.work() / "abs.txt").string()};
  options.stdin_mode = platform::StdioMode::Null;
  options.stdout_mode = platform::StdioMode::Null;
  options.stderr_mode = platform::StdioMode::Null;
  auto tar = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(tar) << tar.error().message;
  auto waited = tar->wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(waited && waited->kind == platform::WaitResult::Kind::Exited && waited->status.success());

  fs::path out = home.root() / "out";
  fs::create_directories(out);
  auto unpacked = unpack_package_archive(tarball, out);
  ASSERT_TRUE(unpacked) << unpacked.error().to_string();
  EXPECT_EQ(tree(out), (std::vector<std::string>{"ok.txt", "sub", "sub/inner.txt"}));
  EXPECT_EQ(testing::read_file(out / "sub/inner.txt"), "inner");
  EXPECT_FALSE(fs::exists(home.root() / "up.txt"));
}

TEST(UnpackPackageArchive, EntryNames) {
  struct Case {
    const char* name;
    bool safe;
  };
  for (auto [name, safe] : std::vector<Case>{{"a/b.txt", true},
                                             {"a/", true},
                                             {"..a/b..", true},
                                             {"a/./b", true},
                                             {"../x", false},
                                             {"a/..", false},
                                             {"a\\..\\b", false},
                                             {"/abs", false},
                                             {"\\abs", false},
                                             {"C:/x", false},
                                             {"c:x", false}}) {
    EXPECT_EQ(is_safe_entry_name(name), safe) << name;
  }
}

TEST(GeneratedManifests, ExactBytes) {
  EXPECT_EQ(requirements_txt_text({"pandas>=2.0", "openpyxl"}), "pandas>=2.0\nopenpyxl\n");
  EXPECT_EQ(requirements_txt_text({}), "");
  MCPPackage p;
  p.id = "node-pkg";
  p.version = "2.1.0";
  EXPECT_EQ(package_json_text(p, {"zod", "axios", "zod"}),
            "{\n"
            "  \"dependencies\": {\n"
            "    \"axios\": \"latest\",\n"
            "    \"zod\": \"latest\"\n"
            "  },\n"
            "  \"name\": \"node-pkg\",\n"
            "  \"version\": \"2.1.0\"\n"
            "}");
}

// Fake pip and npm first on PATH record their arguments and working folder.
class PackageToolTest : public InstallerTest {
 protected:
  PackageToolTest() {
    fs::create_directories(bin_);
    platform::env::set("PATH", bin_.string() + ":" + platform::env::get("PATH").value_or("/usr/bin:/bin"));
  }

  void fake(const std::string& program, int exit_code) {
    testing::write_file(bin_ / program,
                        "#!/bin/sh\npwd > \"" + (home_.root() / (program + ".log")).string() +
                            "\"\nprintf '%s\\n' \"$@\" >> \"" + (home_.root() / (program + ".log")).string() +
                            "\"\necho \"it failed: ünïcode\" >&2\nexit " + std::to_string(exit_code) + "\n");
    fs::permissions(bin_ / program, fs::perms::owner_all);
  }
  std::string tool_log(const std::string& program) {
    return testing::read_file(home_.root() / (program + ".log"));
  }

  fs::path bin_ = home_.root() / "bin";
};

TEST_F(PackageToolTest, PipInstallsRequirementsInThePackageFolder) {
  fake("pip", 0);
  auto p = package(file_url());
  p.runtime = PythonRuntime{"3.8+", {"pandas>=2.0", "openpyxl"}};
  LogCapture log(kTarget);
  ASSERT_TRUE(installer_.install_package(p));
  EXPECT_EQ(testing::read_file(install_dir() / "requirements.txt"), "pandas>=2.0\nopenpyxl\n");
  std::string recorded = tool_log("pip");
  std::string folder = recorded.substr(0, recorded.find('\n'));
  // pip ran in the staging folder that became the install folder.
  EXPECT_EQ(fs::path(folder).parent_path(), fs::canonical(downloads_));
  EXPECT_EQ(recorded.substr(recorded.find('\n') + 1), "install\n-r\nrequirements.txt\n");
  EXPECT_TRUE(log.has_message(Level::Info, "安装 Python 依赖..."));
  EXPECT_TRUE(log.messages(Level::Warn).empty());
  EXPECT_EQ(tree(downloads_), std::vector<std::string>{"demo-1.0.zip"});
}

TEST_F(PackageToolTest, FailingPipOnlyWarns) {
  fake("pip", 1);
  auto p = package(file_url());
  p.runtime = PythonRuntime{"3.8+", {"mcp"}};
  LogCapture log(kTarget);
  ASSERT_TRUE(installer_.install_package(p));
  EXPECT_EQ(log.messages(Level::Warn), std::vector<std::string>{"pip install 失败: it failed: ünïcode\n"});
  EXPECT_TRUE(fs::exists(install_dir() / "start.sh"));
}

TEST_F(PackageToolTest, NpmWritesPackageJsonUnlessTheArchiveHasOne) {
  fake("npm", 1);
  auto p = package(file_url());
  p.runtime = NodeJsRuntime{"18", {"zod", "axios"}};
  LogCapture log(kTarget);
  ASSERT_TRUE(installer_.install_package(p));
  EXPECT_EQ(testing::read_file(install_dir() / "package.json"), package_json_text(p, {"zod", "axios"}));
  EXPECT_EQ(tool_log("npm").substr(tool_log("npm").find('\n') + 1), "install\n");
  EXPECT_TRUE(log.has_message(Level::Info, "安装 Node.js 依赖..."));
  EXPECT_EQ(log.messages(Level::Warn), std::vector<std::string>{"npm install 失败: it failed: ünïcode\n"});

  fs::remove_all(root_);
  ZipWriter::write(archive_, {{.name = "package.json", .data = "{\"name\":\"own\"}"}});
  ASSERT_TRUE(installer_.install_package(package(file_url(), "abc123...")));
  fs::remove_all(install_dir());
  auto own = package(file_url(), "abc123...");
  own.runtime = NodeJsRuntime{"18", {"zod"}};
  ASSERT_TRUE(installer_.install_package(own));
  EXPECT_EQ(testing::read_file(install_dir() / "package.json"), "{\"name\":\"own\"}");
}

TEST_F(PackageToolTest, MissingNpmFailsAndLeavesNoInstallFolder) {
  platform::env::set("PATH", bin_.string());
  auto p = package(file_url());
  p.runtime = NodeJsRuntime{"18", {"zod"}};
  auto installed = installer_.install_package(p);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().is(ErrorCode::NotFound)) << installed.error().to_string();
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_EQ(tree(downloads_), std::vector<std::string>{"demo-1.0.zip"});
  // Empty runtime lists need no program at all.
  p.runtime = NodeJsRuntime{"18", {}};
  EXPECT_TRUE(installer_.install_package(p));
}

}  // namespace
}  // namespace torvik::mcp_package
