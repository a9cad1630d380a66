// What an approval of an MCP configuration pins: the files a server's start
// names where a worker writes (a folder of real files standing for a
// writable grant), and what it says cannot be pinned.

#include "sandbox/mcp_launch_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sandbox/grant_history.h"
#include "support/temp_home.h"
#include "utils/hash.h"
#include "utils/json.h"

namespace torvik::sandbox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using torvik::testing::TempHome;
using torvik::testing::write_file;

class McpLaunchFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    fs::create_directories(outside_);
    write_file(project_ / "srv.mjs", "console.log('server')\n");
    write_file(project_ / "lib/extra.js", "module.exports = 1\n");
    write_file(grant_ / "bin/interp", "#!/bin/sh\nexec /bin/cat\n");
    fs::permissions(grant_ / "bin/interp", fs::perms::owner_all);
    write_file(project_ / "run.sh", "#!" + (grant_ / "bin/interp").string() + " -x\necho hi\n");
    fs::permissions(project_ / "run.sh", fs::perms::owner_all);
    write_file(project_ / "via-env.sh", "#!/usr/bin/env interp\necho hi\n");
    fs::permissions(project_ / "via-env.sh", fs::perms::owner_all);
    write_file(outside_ / "own.mjs", "console.log('own')\n");
  }

  // What `server` (one server object) runs from `folder`, with PATH
  // `path` in the client's environment.
  LaunchFiles gather(const json::Json& server, const fs::path& folder,
                     const std::string& path = "/usr/local/bin:/usr/bin:/bin") const {
    const std::string text = json::Json{{"mcpServers", {{"srv", server}}}}.dump();
    const std::map<std::string, std::string> environment = {{"PATH", path}};
    return mcp_launch_files(text, folder, environment,
                            [this](const fs::path& p) -> std::optional<std::string> {
                              if (at_or_beneath(p, grant_))
                                return "位于可写目录 " + grant_.string() + " 之下";
                              return std::nullopt;
                            });
  }

  static std::string hash_of(const fs::path& file) {
    return "sha256:" + utils::sha256_hex(torvik::testing::read_file(file));
  }

  TempHome home_;
  fs::path grant_ = home_.root() / "grant";
  fs::path project_ = grant_ / "project";
  fs::path outside_ = home_.root() / "outside";
};

TEST_F(McpLaunchFilesTest, WhatAServerStartNamesInAGrantIsPinned) {
  struct Case {
    const char* name;
    json::Json server;
    fs::path folder;
    std::vector<fs::path> pinned;
    std::string client_path = "/usr/local/bin:/usr/bin:/bin";
  };
  const fs::path project = project_;
  const std::vector<Case> cases = {
      {"a script named relative to the working folder",
       {{"command", "node"}, {"args", {"srv.mjs"}}},
       project,
       {project / "srv.mjs"}},
      {"an absolute path, and a --name=value argument",
       {{"command", "node"}, {"args", {"--require=lib/extra.js", (project / "srv.mjs").string()}}},
       outside_,
       {project / "srv.mjs"}},
      {"the value of --name=value from the working folder",
       {{"command", "node"}, {"args", {"--require=lib/extra.js", "srv.mjs"}}},
       project,
       {project / "lib/extra.js", project / "srv.mjs"}},
      {"the program and the interpreter its first line names",
       {{"command", "./run.sh"}},
       project,
       {project / "run.sh", grant_ / "bin/interp"}},
      {"an interpreter that env finds through PATH",
       {{"command", "./via-env.sh"}},
       project,
       {project / "via-env.sh", grant_ / "bin/interp"},
       (grant_ / "bin").string() + ":/usr/bin:/bin"},
      {"a program PATH finds in a grant",
       {{"command", "interp"}},
       outside_,
       {grant_ / "bin/interp"},
       "/usr/bin:" + (grant_ / "bin").string()},
      {"the user's own files outside every grant",
       {{"command", "node"}, {"args", {"own.mjs"}}},
       outside_,
       {}},
      {"names of nothing that is there",
       {{"command", "node"}, {"args", {"-y", "gone.mjs", "--port=80"}}},
       project,
       {}},
      {"a disabled server", {{"command", "node"}, {"args", {"srv.mjs"}}, {"disabled", true}}, project, {}},
      {"an HTTP server", {{"type", "sse"}, {"url", "http://127.0.0.1:9/srv.mjs"}}, project, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchFiles files = gather(c.server, c.folder, c.client_path);
    std::vector<fs::path> paths;
    for (const LaunchFile& file : files.pinned) {
      paths.push_back(file.path);
      EXPECT_EQ(file.content, hash_of(file.path)) << file.path;
    }
    EXPECT_EQ(paths, c.pinned);
    EXPECT_TRUE(files.unpinnable.empty()) << files.unpinnable.front();
  }
}

// What cannot be pinned by a file's content is said, naming the server and
// the place in the grant.
TEST_F(McpLaunchFilesTest, WhatCannotBePinnedIsSaid) {
  struct Case {
    const char* name;
    json::Json server;
    fs::path folder;
    std::string said;  // empty: nothing
  };
  const fs::path project = project_;
  const std::vector<Case> cases = {
      {"npx in a working folder in a grant",
       {{"command", "npx"}, {"args", {"-y", "some-server"}}},
       project,
       "srv: npx 会从 " + (project / "node_modules").string() + " 载入程序包或设置"},
      {"npx outside every grant", {{"command", "npx"}}, outside_ / "deep", ""},
      {"uvx in a working folder in a grant",
       {{"command", "uvx"}, {"args", {"mcp-server-git"}}},
       project,
       "srv: uvx 会从 " + (project / "uv.toml").string()},
      {"python -m with the working folder first on its path",
       {{"command", "python3"}, {"args", {"-u", "-m", "server"}}},
       project,
       "srv: Python 从 " + project.string() + " 载入模块"},
      {"python running a script in a grant",
       {{"command", "python3"}, {"args", {(project / "srv.mjs").string()}}},
       outside_,
       "srv: Python 从 " + project.string() + " 载入模块"},
      {"a Python virtual environment in a grant",
       {{"command", (grant_ / "venv/bin/python3").string()}, {"args", {"-I", "/srv/server.py"}}},
       outside_,
       "srv: Python 环境 " + (grant_ / "venv").string()},
      {"python -I ignores its working folder",
       {{"command", "python3"}, {"args", {"-I", "-m", "server"}}},
       project,
       ""},
      {"an env PATH into a grant",
       {{"type", "stdio"},
        {"command", "/bin/sh"},
        {"env", {{"PATH", (grant_ / "bin").string() + ":/usr/bin"}}}},
       outside_,
       "srv: 环境变量 PATH 指向 " + (grant_ / "bin").string()},
      {"an interpreter's path set to a relative folder",
       {{"type", "stdio"}, {"command", "/bin/sh"}, {"env", {{"NODE_PATH", "./lib"}}}},
       project,
       "srv: 环境变量 NODE_PATH 指向 " + (project / "lib").string()},
      {"env values that are no paths",
       {{"type", "stdio"}, {"command", "/bin/sh"}, {"env", {{"TOKEN", "abc"}}}},
       project,
       ""},
      {"a folder the command line names",
       {{"command", "node"}, {"args", {"lib"}}},
       project,
       "srv: 命令行所指的文件夹 " + (project / "lib").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.folder);
    const LaunchFiles files = gather(c.server, c.folder);
    if (c.said.empty()) {
      EXPECT_TRUE(files.unpinnable.empty()) << files.unpinnable.front();
    } else {
      ASSERT_EQ(files.unpinnable.size(), 1u);
      EXPECT_THAT(files.unpinnable[0], HasSubstr(c.said));
      EXPECT_THAT(files.unpinnable[0], HasSubstr("位于可写目录 " + grant_.string() + " 之下"));
    }
  }
}

// A changed, grown, emptied or replaced file reads differently; a FIFO is
// looked at without waiting for a writer; a file past the hash limit is
// pinned by its size.
TEST_F(McpLaunchFilesTest, TheContentOfWhatIsThere) {
  const fs::path file = project_ / "srv.mjs";
  const auto before = launch_file_content(file);
  ASSERT_TRUE(before);
  for (const std::string& text :
       {std::string("console.log('server')\n "), std::string(""), std::string("console.log('planted')\n")}) {
    write_file(file, text);
    EXPECT_NE(launch_file_content(file), before) << text;
  }
  EXPECT_EQ(launch_file_content(project_ / "lib"), "folder");
  EXPECT_EQ(launch_file_content(project_ / "gone"), std::nullopt);
  const fs::path fifo = project_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(launch_file_content(fifo), "other");
  const fs::path sparse = project_ / "sparse";
  write_file(sparse, "");
  fs::resize_file(sparse, kMaxPinnedFileBytes + 1);
  EXPECT_EQ(launch_file_content(sparse), "large:" + std::to_string(kMaxPinnedFileBytes + 1));
}

}  // namespace
}  // namespace torvik::sandbox
