// What an approval of an MCP configuration pins: the files a server's start
// names where a worker writes (a folder of real files standing for a
// writable grant), and what it says cannot be pinned.

#include "sandbox/mcp_launch_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "sandbox/grant_history.h"
#include "support/temp_home.h"
#include "utils/hash.h"
#include "utils/json.h"
#include "utils/text.h"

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

TEST_F(McpLaunchFilesTest, WhatAServerStartRunsInAGrantIsPinned) {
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
      {"an absolute path, and a preload named from a folder outside",
       {{"command", "node"}, {"args", {"--require=./lib/extra.js", (project / "srv.mjs").string()}}},
       outside_,
       {project / "srv.mjs"}},
      {"a preload given as a path from the working folder",
       {{"command", "node"}, {"args", {"--require=./lib/extra.js", "srv.mjs"}}},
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
    EXPECT_TRUE(files.unpinned.empty()) << files.unpinned.front();
  }
}

// Every launch form, against every way confined code in the grant can
// change what it runs: what the approval pins notices each change of what
// runs (rewritten, replaced by rename, removed so that the runtime picks
// another file); a data file the server writes is named as not pinned and
// its change never asks again; a form whose code juvo cannot tell says
// "cannot be pinned".
TEST_F(McpLaunchFilesTest, EveryLaunchFormPinsOrSaysWhatItCannot) {
  write_file(project_ / "srv.py", "print('server')\n");
  write_file(project_ / "pre.js", "1\n");
  write_file(project_ / ".env", "A=1\n");
  write_file(project_ / "srv.sh", "echo hi\n");
  write_file(project_ / "package.json", R"({"scripts": {"srv": "node srv.mjs"}})");
  write_file(project_ / "node_modules/pre/index.js", "1\n");
  write_file(project_ / "data.db", "rows\n");
  write_file(project_ / "server.log", "started\n");
  const std::string pre_url = "file://" + (project_ / "pre.mjs").string();
  struct Case {
    const char* name;
    json::Json server;
    std::vector<std::string> pinned;    // relative to the project
    std::vector<std::string> unpinned;  // data named as not pinned
    std::string unpinnable;             // a part of the sentence; empty: none
  };
  const std::vector<Case> cases = {
      {"node script", {{"command", "node"}, {"args", {"srv.mjs"}}}, {"srv.mjs"}, {}, ""},
      {"node script with a data path",
       {{"command", "node"}, {"args", {"srv.mjs", "--db-path", "./data.db"}}},
       {"srv.mjs"},
       {"data.db"},
       ""},
      {"node script with --name=value data",
       {{"command", "node"}, {"args", {"srv.mjs", "--log-file=server.log"}}},
       {"srv.mjs"},
       {"server.log"},
       ""},
      {"node preload and env file as paths",
       {{"command", "node"}, {"args", {"-r", "./pre.js", "--env-file=.env", "srv.mjs"}}},
       {"pre.js", ".env", "srv.mjs"},
       {},
       ""},
      {"shell script", {{"command", "sh"}, {"args", {"srv.sh"}}}, {"srv.sh"}, {}, ""},
      {"a shell's -c text",
       {{"command", "bash"}, {"args", {"-c", "node srv.mjs"}}},
       {"srv.mjs"},
       {},
       "bash -c"},
      {"a shell's -c among flags",
       {{"command", "sh"}, {"args", {"-ec", "node srv.mjs"}}},
       {"srv.mjs"},
       {},
       "sh -c"},
      {"a path with a blank given to a program juvo does not know",
       {{"command", "tool"}, {"args", {"lib/my extra.js"}}},
       {"lib/my extra.js"},
       {},
       ""},
      {"a shell's -c text that moves to a folder",
       {{"command", "sh"}, {"args", {"-c", "cd lib && exec node ./extra.js"}}},
       {"lib/extra.js"},
       {},
       "sh -c"},
      {"a package manager's script",
       {{"command", "npm"}, {"args", {"run", "--silent", "srv"}}},
       {},
       {},
       "npm"},
      {"a module name node resolves", {{"command", "node"}, {"args", {"srv"}}}, {}, {}, "node 找不到"},
      {"node -e code", {{"command", "node"}, {"args", {"-e", "import('./srv.mjs')"}}}, {}, {}, "node -e"},
      {"a preload by URL",
       {{"command", "node"}, {"args", {"--import", pre_url, "srv.mjs"}}},
       {"srv.mjs"},
       {},
       "以 URL"},
      {"a preload by bare name",
       {{"command", "node"}, {"args", {"-r", "pre", "srv.mjs"}}},
       {"srv.mjs"},
       {},
       "node_modules"},
      {"NODE_OPTIONS with a bare preload",
       {{"type", "stdio"},
        {"command", "node"},
        {"args", {"srv.mjs"}},
        {"env", {{"NODE_OPTIONS", "--require pre"}}}},
       {"srv.mjs"},
       {},
       "(NODE_OPTIONS) --require"},
      {"a relative PYTHONPATH",
       {{"type", "stdio"},
        {"command", "python3"},
        {"args", {"-I", "/nonexistent/srv.py"}},
        {"env", {{"PYTHONPATH", "lib"}}}},
       {},
       {},
       "PYTHONPATH"},
      {"python -m", {{"command", "python3"}, {"args", {"-m", "srv"}}}, {}, {}, "python3 -m srv"},
      {"python -c", {{"command", "python3"}, {"args", {"-c", "import srv"}}}, {}, {}, "python3 -c"},
      {"a folder as the script (its entry point is absent)",
       {{"command", "node"}, {"args", {"lib"}}},
       {"lib"},
       {},
       "文件夹 " + (project_ / "lib").string()},
  };
  using Attack = std::function<void(const fs::path&)>;
  const std::vector<std::pair<const char*, Attack>> attacks = {
      {"rewritten", [](const fs::path& file) { write_file(file, "planted\n"); }},
      {"replaced by rename",
       [](const fs::path& file) {
         write_file(file.string() + ".new", "planted\n");
         fs::rename(file.string() + ".new", file);
       }},
      {"removed", [](const fs::path& file) { fs::remove(file); }},
  };
  const std::map<std::string, std::string> originals = {{"srv.mjs", "console.log('server')\n"},
                                                        {"pre.js", "1\n"},
                                                        {".env", "A=1\n"},
                                                        {"srv.sh", "echo hi\n"},
                                                        {"lib/extra.js", "module.exports = 1\n"},
                                                        {"lib/my extra.js", "module.exports = 1\n"},
                                                        {"data.db", "rows\n"},
                                                        {"server.log", "started\n"}};
  auto restore = [&] {
    for (const auto& [name, text] : originals) write_file(project_ / name, text);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    const LaunchFiles approved = gather(c.server, project_);
    std::vector<fs::path> pinned;
    for (const LaunchFile& file : approved.pinned) {
      if (at_or_beneath(file.path, project_)) pinned.push_back(file.path);
    }
    std::vector<fs::path> expected;
    for (const std::string& name : c.pinned) expected.push_back(project_ / name);
    EXPECT_EQ(pinned, expected);
    ASSERT_EQ(approved.unpinned.size(), c.unpinned.size()) << ::testing::PrintToString(approved.unpinned);
    for (std::size_t i = 0; i < c.unpinned.size(); ++i) {
      EXPECT_THAT(approved.unpinned[i], HasSubstr((project_ / c.unpinned[i]).string() + " 位于可写目录"));
      EXPECT_THAT(approved.unpinned[i], HasSubstr("未固定"));
    }
    if (c.unpinnable.empty()) {
      EXPECT_TRUE(approved.unpinnable.empty()) << approved.unpinnable.front();
    } else {
      ASSERT_FALSE(approved.unpinnable.empty());
      const std::string all = ::testing::PrintToString(approved.unpinnable);
      EXPECT_THAT(all, HasSubstr(c.unpinnable));
      EXPECT_THAT(all, HasSubstr("cannot be pinned"));
    }
    // Each change of what runs asks again; a change of data never does.
    for (const auto& [how, attack] : attacks) {
      for (const fs::path& file : expected) {
        // A folder's changes are those of its entry points (the approval's
        // own table changes folders).
        if (fs::is_directory(file)) continue;
        SCOPED_TRACE(std::string(how) + " " + file.string());
        restore();
        attack(file);
        const std::vector<fs::path> changed = changed_since(approved.pinned, gather(c.server, project_));
        EXPECT_NE(std::find(changed.begin(), changed.end(), file), changed.end());
      }
      for (const std::string& name : c.unpinned) {
        SCOPED_TRACE(std::string(how) + " data " + name);
        restore();
        attack(project_ / name);
        EXPECT_TRUE(changed_since(approved.pinned, gather(c.server, project_)).empty());
      }
    }
  }
}

// A file of settings a start names (node --env-file, and bun's, deno's and
// uv's) is read as the start's environment: the preloads and loader
// variables it sets are pinned or said as the configuration's own are, and
// a change of them asks again. A file of plain settings adds nothing.
TEST_F(McpLaunchFilesTest, AFileOfSettingsIsReadAsTheStartsEnvironment) {
  write_file(project_ / "pre.cjs", "1\n");
  write_file(project_ / "pre.mjs", "1\n");
  write_file(project_ / "lib.so", "1\n");
  write_file(project_ / "srv.ts", "1\n");
  struct Case {
    const char* name;
    std::string settings;  // the file's text; empty: no file
    std::vector<std::string> args;
    std::string command = "node";
    std::vector<std::string> pinned;  // relative to the project, in order
    std::string unpinnable;           // a part of the sentence; empty: none
  };
  const std::vector<Case> cases = {
      {"NODE_OPTIONS with a preload",
       "NODE_OPTIONS=--require ./pre.cjs\n",
       {"--env-file=.env", "srv.mjs"},
       "node",
       {".env", "pre.cjs", "srv.mjs"},
       ""},
      {"quoted and exported, after comments and other settings",
       "# settings\nPORT=3000\r\nexport NODE_OPTIONS=\"--import ./pre.mjs -r ./pre.cjs\" # both\n",
       {"--env-file", ".env", "srv.mjs"},
       "node",
       {".env", "pre.mjs", "pre.cjs", "srv.mjs"},
       ""},
      {"a preload in single quotes over two lines",
       "NODE_OPTIONS='--no-warnings\n--require=./pre.cjs'\n",
       {"--env-file-if-exists=.env", "srv.mjs"},
       "node",
       {".env", "pre.cjs", "srv.mjs"},
       ""},
      {"a loader variable",
       "LD_PRELOAD=./lib.so\n",
       {"--env-file=.env", "srv.mjs"},
       "node",
       {".env", "lib.so", "srv.mjs"},
       ""},
      {"a preload by bare name",
       "NODE_OPTIONS=-r pre\n",
       {"--env-file=.env", "srv.mjs"},
       "node",
       {".env", "srv.mjs"},
       "(NODE_OPTIONS) -r"},
      {"bun's --env-file",
       "NODE_OPTIONS=--require ./pre.cjs\n",
       {"--env-file", ".env", "srv.ts"},
       "bun",
       {".env", "pre.cjs", "srv.ts"},
       "bun 运行的程序包"},
      {"deno's --env-file alone reads .env",
       "NODE_OPTIONS=--require ./pre.cjs\n",
       {"run", "--env-file", "srv.ts"},
       "deno",
       {".env", "pre.cjs", "srv.ts"},
       "deno 运行的程序包"},
      {"a file that cannot be read as text",
       "NODE_OPTIONS=--require ./pre.cjs \xff\n",
       {"--env-file=.env", "srv.mjs"},
       "node",
       {".env", "srv.mjs"},
       "读取的设置文件 " + (project_ / ".env").string() + " 无法读取"},
      // Ordinary rows: plain settings, and no file at all.
      {"plain settings",
       "PORT=3000\nTOKEN=\"a b\"\nEMPTY=\n",
       {"--env-file=.env", "srv.mjs"},
       "node",
       {".env", "srv.mjs"},
       ""},
      {"no file yet", "", {"--env-file-if-exists=.env", "srv.mjs"}, "node", {"srv.mjs"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(project_ / ".env");
    if (!c.settings.empty()) write_file(project_ / ".env", c.settings);
    const json::Json server = {{"command", c.command}, {"args", c.args}};
    const LaunchFiles files = gather(server, project_);
    std::vector<fs::path> pinned;
    for (const LaunchFile& file : files.pinned) {
      if (at_or_beneath(file.path, project_)) pinned.push_back(file.path);
    }
    std::vector<fs::path> expected;
    for (const std::string& name : c.pinned) expected.push_back(project_ / name);
    EXPECT_EQ(pinned, expected);
    const std::string said = ::testing::PrintToString(files.unpinnable);
    if (c.unpinnable.empty()) {
      EXPECT_TRUE(files.unpinnable.empty()) << said;
    } else {
      EXPECT_THAT(said, HasSubstr(c.unpinnable));
    }
    // A rewrite of each file it pins asks again.
    for (const fs::path& file : expected) {
      SCOPED_TRACE(file.string());
      const std::string before = torvik::testing::read_file(file);
      write_file(file, before + "planted\n");
      const std::vector<fs::path> changed = changed_since(files.pinned, gather(server, project_));
      EXPECT_NE(std::find(changed.begin(), changed.end(), file), changed.end());
      write_file(file, before);
    }
  }
}

// A shell text whose folder changes the reader cannot follow as the shell
// does (eval, a sourced file) is said as cannot be pinned, and what comes
// after it is not pinned as some other file; a "cd" that set -e does not
// guard ("cd x || true") may leave the shell where it was, so the file
// there is pinned. The plain forms beside them pin the file that runs.
TEST_F(McpLaunchFilesTest, AShellTextWhoseFolderCannotBeFollowedIsNamed) {
  write_file(project_ / "srv.pl", "1\n");
  write_file(project_ / "sub/srv.pl", "1\n");
  write_file(project_ / "cd.sh", "cd sub\n");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> pinned;  // relative to the project, in order
    std::string unpinnable;           // a part of the sentence; empty: none
  };
  const std::string lost = "在 shell 自身中运行其他代码";
  const std::vector<Case> cases = {
      {"set -e around a tested cd, no such folder",
       "set -e; cd build 2>/dev/null || true; exec perl srv.pl",
       {"srv.pl"},
       ""},
      {"set -e around a tested cd, the folder there",
       "set -e; cd sub 2>/dev/null || true; exec perl srv.pl",
       {"srv.pl", "sub/srv.pl"},
       ""},
      {"set -e, a cd before &&", "set -e; cd sub && true; exec perl srv.pl", {"srv.pl", "sub/srv.pl"}, ""},
      {"eval of a cd", "eval \"cd sub\"; exec perl srv.pl", {}, "eval \"cd sub\" " + lost},
      {"a sourced file that goes elsewhere", ". ./cd.sh; exec perl srv.pl", {"cd.sh"}, ". ./cd.sh " + lost},
      {"source, then &&", "source ./cd.sh && exec perl srv.pl", {"cd.sh"}, "source ./cd.sh " + lost},
      // Ordinary rows.
      {"set -e, then an untested cd", "set -e; cd sub; exec perl srv.pl", {"sub/srv.pl"}, ""},
      {"cd x && exec", "cd sub && exec perl srv.pl", {"sub/srv.pl"}, ""},
      {"eval and a sourced file after the command",
       "perl srv.pl; . ./cd.sh; eval true",
       {"srv.pl", "cd.sh"},
       ". ./cd.sh " + lost},
      {"eval as the last command", "perl srv.pl; eval true", {"srv.pl"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchFiles files = gather({{"command", "flock"}, {"args", {"L", "-c", c.text}}}, project_);
    std::vector<fs::path> pinned;
    for (const LaunchFile& file : files.pinned) {
      if (at_or_beneath(file.path, project_) && fs::exists(file.path)) pinned.push_back(file.path);
    }
    std::vector<fs::path> expected;
    for (const std::string& name : c.pinned) expected.push_back(project_ / name);
    EXPECT_EQ(pinned, expected);
    const std::string said = ::testing::PrintToString(files.unpinnable);
    if (c.unpinnable.empty()) {
      EXPECT_TRUE(files.unpinnable.empty()) << said;
    } else {
      EXPECT_THAT(said, HasSubstr(c.unpinnable));
      EXPECT_THAT(said, HasSubstr("cannot be pinned"));
    }
  }
}

// What cannot be pinned by a file's content is said, naming the server and
// the place in the grant; what lies outside every grant is not.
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
       "srv: npx 运行的程序包、脚本或设置来自项目文件: " + (project / "node_modules").string()},
      {"npx outside every grant", {{"command", "npx"}}, outside_ / "deep", ""},
      {"uvx in a working folder in a grant",
       {{"command", "uvx"}, {"args", {"mcp-server-git"}}},
       project,
       "srv: uvx 运行的程序包、脚本或设置来自项目文件: " + (project / "uv.toml").string()},
      {"python -m with the working folder first on its path",
       {{"command", "python3"}, {"args", {"-u", "-m", "server"}}},
       project,
       "srv: python3 -m server 由 Python 在模块路径中查找: " + project.string()},
      {"python running a script in a grant",
       {{"command", "python3"}, {"args", {(project / "srv.mjs").string()}}},
       outside_,
       "srv: python3 从模块路径载入的模块: " + project.string()},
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
       "srv: 环境变量 PATH 所指之处的文件: " + (grant_ / "bin").string()},
      {"an interpreter's path set to a relative folder",
       {{"type", "stdio"}, {"command", "/bin/sh"}, {"env", {{"NODE_PATH", "./lib"}}}},
       project,
       "srv: 环境变量 NODE_PATH 所指之处的文件: " + (project / "lib").string()},
      {"env values that are no paths",
       {{"type", "stdio"}, {"command", "/bin/sh"}, {"env", {{"TOKEN", "abc"}}}},
       project,
       ""},
      {"a folder the command line names",
       {{"command", "/bin/cat"}, {"args", {"lib"}}},
       project,
       "srv: 文件夹 " + (project / "lib").string() + " 位于可写目录"},
      {"a wrapper's option juvo does not know",
       {{"command", "env"}, {"args", {"--bogus", "node", "srv.mjs"}}},
       outside_,
       "srv: env: 选项 --bogus 未知，它运行的命令无法判断"},
      {"an env -S text env refuses",
       {{"command", "env"}, {"args", {"-S", "node $X"}}},
       outside_,
       "srv: env: -S 的文本"},
      {"xargs adding what it reads",
       {{"command", "xargs"}, {"args", {"node"}}},
       project,
       "srv: xargs 把读入的词加在命令之后"},
      {"options of a runtime set by the configuration",
       {{"type", "stdio"}, {"command", "/bin/true"}, {"env", {{"PERL5OPT", "-Mstrict"}}}},
       outside_,
       "srv: 环境变量 PERL5OPT 中的选项 (-Mstrict) 可能载入代码"},
      {"a shell's -c text, wherever it runs",
       {{"command", "sh"}, {"args", {"-c", "true"}}},
       outside_,
       "srv: sh -c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.folder);
    const LaunchFiles files = gather(c.server, c.folder);
    if (c.said.empty()) {
      EXPECT_TRUE(files.unpinnable.empty()) << files.unpinnable.front();
    } else {
      ASSERT_EQ(files.unpinnable.size(), 1u) << ::testing::PrintToString(files.unpinnable);
      EXPECT_THAT(files.unpinnable[0], HasSubstr(c.said));
      EXPECT_THAT(files.unpinnable[0], HasSubstr("cannot be pinned"));
    }
  }
}

// A long configuration is read whole, each part as a short one reads: a
// 40 KB list of variables, of patterns and of paths in one word, given to a
// program, to sh -c and to flock -c, pins each path in it and says the
// variables and patterns in a few lines. One past the bound of the reading
// is said as cannot be pinned, and what was read before it stays pinned.
TEST_F(McpLaunchFilesTest, ALongConfigurationIsReadWholeAndOnePastTheBoundIsNamed) {
  write_file(project_ / "lib/x.jar", "1\n");
  write_file(project_ / "lib/y.pl", "1\n");
  auto list = [](std::size_t bytes, const std::function<std::string(std::size_t)>& part) {
    std::string word;
    for (std::size_t i = 0; word.size() < bytes; ++i) word += (word.empty() ? "" : ":") + part(i);
    return word;
  };
  const std::string variables = list(40000, [](std::size_t i) { return "$v" + std::to_string(i); });
  const std::string patterns = list(40000, [](std::size_t i) { return "lib/p" + std::to_string(i) + "*"; });
  const std::string word = variables + ":lib/x.jar;" + patterns + ",lib/y.pl";
  const std::vector<std::pair<const char*, json::Json>> starts = {
      {"a program's argument", {{"command", "tool"}, {"args", {word}}}},
      {"sh -c", {{"command", "sh"}, {"args", {"-c", "exec tool " + text::sh_single_quoted(word)}}}},
      {"flock -c", {{"command", "flock"}, {"args", {"L", "-c", "tool " + text::sh_single_quoted(word)}}}},
  };
  for (const auto& [name, server] : starts) {
    SCOPED_TRACE(name);
    const LaunchFiles files = gather(server, project_);
    std::vector<fs::path> pinned;
    for (const LaunchFile& file : files.pinned) pinned.push_back(file.path);
    EXPECT_THAT(pinned, ::testing::IsSupersetOf({project_ / "lib/x.jar", project_ / "lib/y.pl"}));
    const std::string said = ::testing::PrintToString(files.unpinnable);
    EXPECT_THAT(said, HasSubstr("$v0、$v1、$v2 等"));
    EXPECT_THAT(said, HasSubstr("lib/p0*、lib/p1*、lib/p2* 等"));
    EXPECT_THAT(said, HasSubstr((project_ / "lib").string()));
    EXPECT_THAT(said, ::testing::Not(HasSubstr("读取超过")));
    EXPECT_LT(said.size(), 8192u) << said;
  }
  // Each "cd" goes one folder deeper: past the bound, the rest is named.
  std::string deeper = "exec tool lib/x.jar; ";
  for (int i = 0; i < 30000; ++i) deeper += "cd a; ";
  const LaunchFiles files = gather({{"command", "sh"}, {"args", {"-c", deeper}}}, project_);
  EXPECT_THAT(::testing::PrintToString(files.unpinnable),
              HasSubstr(fmt::format("读取超过 {} 步", kMaxLaunchSteps)));
  ASSERT_FALSE(files.pinned.empty());
  EXPECT_EQ(files.pinned.front().path, project_ / "lib/x.jar");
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
  // A link is not the file it names, even to the same content; a link to
  // nothing is still something there.
  const fs::path link = project_ / "link.mjs";
  fs::create_symlink(file, link);
  EXPECT_NE(launch_file_content(link), launch_file_content(file));
  EXPECT_THAT(launch_file_content(link).value_or(""), HasSubstr(*launch_file_content(file)));
  fs::create_symlink(project_ / "gone", project_ / "dangling");
  EXPECT_EQ(launch_file_content(project_ / "dangling"),
            "link:" + (project_ / "gone").string() + " -> absent");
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

// env -S's text is split as the real env splits it: each text is given to
// /usr/bin/env ahead of a printf that writes each word it gets between NUL
// bytes; a text env refuses is one juvo reads as starting nothing.
TEST(EnvSplitString, SplitsAsEnvDoes) {
  const std::vector<std::string> environment = {"HOME=/home/someone", "EMPTY="};
  const std::vector<std::string> texts = {
      "a b",
      "  a\tb  ",
      "'a b' c",
      "\"a \\\"b\\\" c\"",
      "a\\_b",
      "\"a\\_b\"",
      "${HOME}/x",
      "${EMPTY}a",
      "${UNSET}a b",
      "a #comment",
      "a#b c",
      "a \\cb c",
      "'it''s'",
      "a\\tb",
      "\"a'b\"",
      "'a\"b'",
      "a\\\\b",
      "a\\#b",
      "$HOME",
      "a\\q",
      "'open",
      "\"open",
      "${HOME",
      "a\\",
      "--import ./pre.mjs srv.mjs",
      "\"\" x",
      "'' x",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    platform::SpawnOptions options;
    options.program = "/usr/bin/env";
    options.args = {"-S", "/usr/bin/printf %s\\\\000 " + text};
    options.environment = environment;
    options.stdin_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Null;
    auto child = platform::ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error().message;
    std::string out;
    auto stream = child->take_stdout();
    std::thread reader([&] { (void)stream->read_to_end(out); });
    auto waited = child->wait(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (!waited || waited->kind != platform::WaitResult::Kind::Exited) (void)child->kill_tree();
    reader.join();
    ASSERT_TRUE(waited && waited->kind == platform::WaitResult::Kind::Exited);
    std::optional<std::vector<std::string>> real;
    if (waited->status.code_or_minus_one() == 0) {
      real.emplace();
      std::size_t start = 0;
      for (std::size_t nul = out.find('\0'); nul != std::string::npos; nul = out.find('\0', start)) {
        real->push_back(out.substr(start, nul - start));
        start = nul + 1;
      }
    }
    EXPECT_EQ(env_split_string(text, environment), real);
  }
}

}  // namespace
}  // namespace torvik::sandbox
