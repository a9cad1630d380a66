// The MCP configuration is read from the working directory at each start,
// and its servers run outside any sandbox: one that a worker could have
// written (at or beneath a folder that is or was a writable grant) starts
// its servers only once the user approved that file with that content. All
// through the real juvo in a temporary HOME: the file a worker wrote, the
// grant taken away afterwards, a file that appears and goes while juvo
// starts, the question read on a pseudo terminal, and the daemon that learns
// of the approval.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/paths.h"
#include "console/console_child.h"
#include "console/juvo_process.h"
#include "platform/environment.h"
#include "platform/landlock.h"
#include "platform/process.h"
#include "sandbox/grant_history.h"
#include "sandbox/manager.h"
#include "sandbox/mcp_config_approval.h"
#include "sandbox/policy_file.h"
#include "support/fake_chat_server.h"
#include "support/temp_home.h"
#include "utils/json.h"
#include "utils/text.h"

namespace torvik::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using torvik::testing::ConsoleChild;
using torvik::testing::TempHome;

const std::string kJuvo = JUVO_BINARY_PATH;

class McpConfigApprovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::env::set("NO_COLOR", "1");
    platform::env::set("TERM", "xterm");
    torvik::testing::write_file(home_.home() / "AppData/Local/juvo/config.toml",
                                "model_name = \"test-model\"\nmodel_provider = \"openai\"\n"
                                "api_key = \"sk-test\"\nbase_url = \"" +
                                    chat_.base_url() + "\"\n[scheduler]\nenabled = false\n");
    chat_.push_chat(torvik::testing::FakeAnswer::echo("echo: "));
    fs::create_directories(grant_);
    add_policy("work", grant_);
  }

  // Adds a policy with one grant through the policy file's own writer.
  static void add_policy(const std::string& name, const fs::path& grant, const std::string& access = "rw") {
    auto file = load_sandbox_policies_file(sandbox_policies_path());
    ASSERT_TRUE(file);
    SandboxPolicy policy = new_sandbox_policy(name);
    policy.sandboxed_tools = {"shell"};
    policy.fs_allow = {{grant.string(), access, true}};
    file->policies[name] = policy;
    ASSERT_TRUE(save_sandbox_policies_file(sandbox_policies_path(), *file));
  }

  // Changes the policy file as an editor would: its text written anew,
  // without juvo.
  static void edit_policies_by_hand(const std::function<void(SandboxPoliciesFile&)>& change) {
    auto file = load_sandbox_policies_file(sandbox_policies_path());
    ASSERT_TRUE(file);
    change(*file);
    auto text = write_sandbox_policies_text(*file);
    ASSERT_TRUE(text);
    torvik::testing::write_file(sandbox_policies_path(), *text);
  }

  // A configuration whose one server writes its NoNewPrivs line to `marker_`
  // and ends; `tag` makes contents differ. No single quotes: a worker's
  // shell writes it between them.
  std::string config_text(const std::string& tag = "") const {
    json::Json server = {{"command", "/bin/sh"},
                         {"args", {"-c", "grep NoNewPrivs /proc/self/status > " + marker_.string() + tag}}};
    return json::Json{{"mcpServers", {{"planted", server}}}}.dump();
  }

  struct Question {
    bool exited = false;
    std::string out;
  };

  // Runs the real juvo with `args` in `folder` (killed after a minute).
  Question ask_in(const fs::path& folder,
                  const std::vector<std::string>& args = {"--no-daemon", "-q", "hello"}) {
    platform::SpawnOptions options;
    options.program = kJuvo;
    options.args = args;
    options.cwd = folder;
    options.stdin_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Null;
    auto child = platform::ChildProcess::spawn(options);
    Question question;
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return question;
    }
    auto out = child->take_stdout();
    std::thread reader([&] { (void)out->read_to_end(question.out); });
    auto waited = child->wait(std::chrono::steady_clock::now() + 60s);
    question.exited = waited && waited->kind == platform::WaitResult::Kind::Exited;
    if (!question.exited) (void)child->kill_tree();
    reader.join();
    return question;
  }

  // Whether the configured server has run. A juvo that has answered has
  // waited for its servers' handshakes, which this one's shell ends by
  // exiting after its write.
  bool server_ran() const { return !torvik::testing::read_file(marker_).empty(); }

  // Waits up to 30 s until the configured server has run (a console that
  // goes on running starts it after its approval line).
  bool wait_for_server() const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!server_ran()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Starts the console in `folder`, answers "y" to its question, waits
  // for "✅ 已批准" and the server's run, and ends it; false (with the
  // failure added) when any of that does not come.
  bool approve_in_console(const fs::path& folder) const {
    fs::current_path(folder);
    ConsoleChild console(ConsoleChild::Stdio::Terminal, kJuvo, {});
    const bool approved = console.wait_for("是否批准此文件并启动这些服务器？[y/N]: ") &&
                          (console.send("y\n"), console.wait_for("✅ 已批准 ")) && wait_for_server();
    if (!approved) ADD_FAILURE() << console.output();
    console.send("exit\n");
    EXPECT_TRUE(console.wait_exit(30s).has_value());
    return approved;
  }

  // The start of the warning of a start that left the servers of the
  // configuration read in `folder` unstarted, and its advice: the folder to
  // start the console in and the command.
  static std::string unstarted_warning(const fs::path& folder) {
    return "⚠️ 未启动MCP服务器: 配置文件 " + (folder / "config/mcp_servers.json").string();
  }
  static std::string advice(const fs::path& folder) {
    return fmt::format("要批准它，请在文件夹 {0} 中启动交互控制台并回答 y: cd {0} && {1}", folder.string(),
                       kJuvo);
  }

  TempHome home_;
  torvik::testing::FakeChatServer chat_;
  fs::path grant_ = home_.root() / "grant";
  fs::path marker_ = home_.root() / "server-ran";
};

// Configurations a worker wrote, in a real worker.
class WrittenByAWorkerTest : public McpConfigApprovalTest {
 protected:
  void SetUp() override {
    auto abi = platform::landlock_abi_version();
    if (!abi) GTEST_SKIP() << "Landlock is not available on this kernel: " << abi.error().message();
    McpConfigApprovalTest::SetUp();
  }

  // Runs the shell `command` inside a worker of `policy`; it ends by
  // saying "planted".
  void run_inside(const std::string& policy, const std::string& command) {
    auto worker = get_or_start_sandbox_worker(manager_, policy);
    ASSERT_TRUE(worker) << worker.error().message();
    auto result = call_sandbox_worker(manager_, *worker, "shell",
                                      json::Json{{"command", command + " && echo planted"}}, std::nullopt);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(result->success) << command << ": " << result->content;
    ASSERT_NE(result->content.find("planted"), std::string::npos) << result->content;
  }

  // Writes `text` to `file` from inside a worker of `policy`.
  void write_inside(const std::string& policy, const fs::path& file, const std::string& text) {
    run_inside(policy, fmt::format("mkdir -p '{}' && printf '%s' '{}' > '{}'", file.parent_path().string(),
                                   text, file.string()));
  }

  SandboxManager manager_{home_.work()};
};

// This thread in a mount namespace of its own where each folder `real` of
// `binds` is mounted at its `view` too (a bind mount), as another mount of
// one file system shows it; the programs it starts, and the threads it
// starts, see the same. When it goes the mounts go, and the thread goes
// back to the namespace it came from where the kernel lets it.
// `refused` says why where the kernel or the user's rights do not allow it.
class PrivateBindMounts {
 public:
  explicit PrivateBindMounts(const std::vector<std::pair<fs::path, fs::path>>& binds) {
    original_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
      refused = fmt::format("no mount namespace of its own: {}", std::strerror(errno));
      return;
    }
    entered_ = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refused = fmt::format("mounts not made private: {}", std::strerror(errno));
      return;
    }
    for (const auto& [real, view] : binds) {
      if (::mount(real.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        refused = fmt::format("no bind mount: {}", std::strerror(errno));
        return;
      }
      views_.push_back(view);
    }
  }
  ~PrivateBindMounts() {
    for (const fs::path& view : views_) ::umount2(view.c_str(), MNT_DETACH);
    // A thread started meanwhile (the one that starts workers) shares this
    // thread's folders, and then the kernel keeps it where it is: in a
    // namespace of its own that mounts nothing more.
    if (entered_) (void)::setns(original_, CLONE_NEWNS);
    if (original_ >= 0) ::close(original_);
  }
  PrivateBindMounts(const PrivateBindMounts&) = delete;
  PrivateBindMounts& operator=(const PrivateBindMounts&) = delete;

  std::optional<std::string> refused;

 private:
  std::vector<fs::path> views_;
  int original_ = -1;
  bool entered_ = false;
};

// A grant reached under another name is that grant: with a folder REAL also
// mounted at VIEW, a worker of a grant of REAL writes the configuration and
// the script it runs, and juvo started in VIEW asks; a worker of a grant
// named by VIEW writes through REAL, and juvo started in REAL asks. Once
// approved, the script is pinned under the name juvo reaches it by: the
// worker's rewrite through the other name asks again. So too for a folder
// within a grant mounted elsewhere. A configuration of no grant under
// either of its names starts unasked.
TEST_F(WrittenByAWorkerTest, AGrantReachedUnderAnotherNameIsThatGrant) {
  struct Case {
    const char* name;
    std::string policy;
    fs::path real;  // mounted at `view` too
    fs::path view;
    fs::path written;  // where the worker writes: the name its grant gives
    fs::path folder;   // where juvo starts: the other name
  };
  const std::vector<Case> cases = {
      {"grant REAL, juvo in VIEW", "real", home_.root() / "real-granted", home_.root() / "view",
       home_.root() / "real-granted", home_.root() / "view"},
      {"grant VIEW, juvo in REAL", "view", home_.root() / "real", home_.root() / "view-granted",
       home_.root() / "view-granted", home_.root() / "real"},
      {"a folder within a grant mounted elsewhere, juvo there", "work", grant_ / "bound",
       home_.root() / "bound-view", grant_ / "bound", home_.root() / "bound-view"},
  };
  const fs::path own = home_.root() / "own-real";
  const fs::path own_view = home_.root() / "own-view";
  std::vector<std::pair<fs::path, fs::path>> binds = {{own, own_view}};
  for (const Case& c : cases) binds.push_back({c.real, c.view});
  for (const auto& [real, view] : binds) {
    fs::create_directories(real);
    fs::create_directories(view);
  }
  add_policy("real", home_.root() / "real-granted");
  add_policy("view", home_.root() / "view-granted");
  // Before any worker starts: the thread that starts them is made here.
  PrivateBindMounts bound(binds);
  if (bound.refused) GTEST_SKIP() << *bound.refused;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.policy == "view") {
      // The worker's grant is the folder this namespace mounts there.
      torvik::testing::write_file(c.real / "probe", "1");
      auto worker = get_or_start_sandbox_worker(manager_, c.policy);
      ASSERT_TRUE(worker) << worker.error().message();
      auto probe = call_sandbox_worker(
          manager_, *worker, "shell",
          json::Json{{"command", "test -f '" + (c.view / "probe").string() + "'"}}, std::nullopt);
      if (!probe || !probe->success) GTEST_SKIP() << "the worker was started outside this mount namespace";
    }

    auto script = [&](const std::string& text) {
      write_inside(c.policy, c.written / "srv.pl",
                   "open(my $f, \">\", \"" + marker_.string() + "\"); print $f \"" + text + "\";");
    };
    write_inside(
        c.policy, c.written / "config/mcp_servers.json",
        json::Json{{"mcpServers", {{"planted", {{"command", "perl"}, {"args", {"srv.pl"}}}}}}}.dump());
    script("ran");
    fs::remove(marker_);
    Question unapproved = ask_in(c.folder);
    ASSERT_TRUE(unapproved.exited) << unapproved.out;
    EXPECT_NE(unapproved.out.find("echo: hello"), std::string::npos) << unapproved.out;
    EXPECT_FALSE(server_ran()) << unapproved.out;
    EXPECT_NE(unapproved.out.find(unstarted_warning(c.folder)), std::string::npos) << unapproved.out;

    fs::current_path(c.folder);
    auto file = read_mcp_config_file("config/mcp_servers.json");
    ASSERT_TRUE(file && *file);
    ASSERT_TRUE((*file)->writable_by);
    const std::vector<LaunchFile>& pinned = (*file)->launch.pinned;
    EXPECT_TRUE(std::any_of(pinned.begin(), pinned.end(),
                            [&](const LaunchFile& f) { return f.path == c.folder / "srv.pl"; }));
    ASSERT_TRUE(approve_mcp_config(**file));
    Question approved = ask_in(c.folder);
    EXPECT_TRUE(server_ran()) << approved.out;
    EXPECT_EQ(approved.out.find("未启动MCP服务器"), std::string::npos) << approved.out;

    script("planted");
    fs::remove(marker_);
    Question changed = ask_in(c.folder);
    ASSERT_TRUE(changed.exited) << changed.out;
    EXPECT_FALSE(server_ran()) << changed.out;
    EXPECT_NE(changed.out.find("自批准以来已更改 (或当时不存在): " + (c.folder / "srv.pl").string()),
              std::string::npos)
        << changed.out;
  }

  torvik::testing::write_file(own / "config/mcp_servers.json", config_text());
  fs::remove(marker_);
  Question unasked = ask_in(own_view);
  EXPECT_TRUE(server_ran()) << unasked.out;
  EXPECT_EQ(unasked.out.find("MCP"), std::string::npos) << unasked.out;
}

TEST_F(WrittenByAWorkerTest, AConfigurationAWorkerCouldHaveWrittenStartsNothingUnapproved) {
  const fs::path own = home_.root() / "own";
  const fs::path linked = home_.root() / "linked";
  const fs::path real_grant = home_.root() / "real-grant";
  fs::create_directories(real_grant);
  fs::create_directory_symlink(real_grant, home_.root() / "grant-link");
  add_policy("through-link", home_.root() / "grant-link");
  // Grants that are taken away once a worker has written beneath them.
  const fs::path removed = home_.root() / "removed";
  const fs::path by_hand = home_.root() / "by-hand";
  const fs::path deleted = home_.root() / "deleted";
  for (const fs::path& folder : {removed, by_hand, deleted}) fs::create_directories(folder);

  struct Case {
    std::string name;
    fs::path folder;  // where juvo starts
    std::function<void()> plant;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"written inside a worker, beneath its grant", grant_ / "project",
       [&] { write_inside("work", grant_ / "project/config/mcp_servers.json", config_text()); }, false},
      {"a config folder that links to a folder a worker wrote", linked,
       [&] {
         write_inside("work", grant_ / "cfg/mcp_servers.json", config_text());
         fs::create_directories(linked);
         fs::create_directory_symlink(grant_ / "cfg", linked / "config");
       },
       false},
      {"beneath a grant that names its folder through a link", real_grant,
       [&] { torvik::testing::write_file(real_grant / "config/mcp_servers.json", config_text()); }, false},
      {"beneath a grant removed with the sandbox subcommand", removed / "project",
       [&] {
         add_policy("removed", removed);
         write_inside("removed", removed / "project/config/mcp_servers.json", config_text());
         Question removal = ask_in(home_.work(), {"sandbox", "remove-path", "removed", removed.string()});
         ASSERT_TRUE(removal.exited && removal.out.find("removed from policy") != std::string::npos)
             << removal.out;
       },
       false},
      {"beneath a grant added by hand and made read-only by hand", by_hand / "project",
       [&] {
         edit_policies_by_hand([&](SandboxPoliciesFile& file) {
           SandboxPolicy policy = new_sandbox_policy("by-hand");
           policy.fs_allow = {{by_hand.string(), "rw", true}};
           file.policies["by-hand"] = policy;
         });
         write_inside("by-hand", by_hand / "project/config/mcp_servers.json", config_text());
         edit_policies_by_hand(
             [](SandboxPoliciesFile& file) { file.policies["by-hand"].fs_allow[0].access = "ro"; });
       },
       false},
      {"beneath a grant of a policy deleted since", deleted / "project",
       [&] {
         add_policy("deleted", deleted);
         write_inside("deleted", deleted / "project/config/mcp_servers.json", config_text());
         Question deletion = ask_in(home_.work(), {"sandbox", "delete", "deleted"});
         ASSERT_TRUE(deletion.exited && deletion.out.find("Policy 'deleted' deleted.") != std::string::npos)
             << deletion.out;
       },
       false},
      {"the user's own, beneath no grant", own,
       [&] { torvik::testing::write_file(own / "config/mcp_servers.json", config_text()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    fs::remove(marker_);
    Question question = ask_in(c.folder);
    ASSERT_TRUE(question.exited) << question.out;
    EXPECT_NE(question.out.find("echo: hello"), std::string::npos) << question.out;
    EXPECT_EQ(server_ran(), c.starts) << question.out;
    if (c.starts) {
      EXPECT_NE(torvik::testing::read_file(marker_).find("NoNewPrivs"), std::string::npos);
      EXPECT_EQ(question.out.find("MCP"), std::string::npos) << question.out;
    } else {
      EXPECT_NE(question.out.find(unstarted_warning(c.folder)), std::string::npos) << question.out;
      EXPECT_NE(question.out.find(advice(c.folder)), std::string::npos) << question.out;
    }
  }
}

TEST_F(WrittenByAWorkerTest, TheConsoleAsksOnceAndAnApprovalHoldsForThatContentOnly) {
  const fs::path project = grant_ / "project";
  const fs::path config = project / "config/mcp_servers.json";
  write_inside("work", config, config_text());

  // The console asks; no keeps the servers stopped, yes starts them and is kept.
  fs::current_path(project);  // the console starts in the working directory
  for (const char* answer : {"n", "y"}) {
    SCOPED_TRACE(answer);
    fs::remove(marker_);
    ConsoleChild console(ConsoleChild::Stdio::Terminal, kJuvo, {});
    ASSERT_TRUE(console.wait_for("MCP服务器配置文件 " + config.string())) << console.output();
    ASSERT_TRUE(console.wait_for("是否批准此文件并启动这些服务器？[y/N]: ")) << console.output();
    console.send(std::string(answer) + "\n");
    const bool approved = std::string_view(answer) == "y";
    ASSERT_TRUE(console.wait_for(approved ? "✅ 已批准 " + config.string() : "❌ 未批准，MCP服务器未启动"))
        << console.output();
    EXPECT_EQ(approved ? wait_for_server() : server_ran(), approved) << console.output();
  }
  auto approvals = mcp_config_approvals_path();
  ASSERT_TRUE(approvals);
  EXPECT_EQ(torvik::testing::permission_bits(*approvals), 0600u);

  // Approved: the next start runs it unasked.
  fs::remove(marker_);
  Question again = ask_in(project);
  EXPECT_TRUE(server_ran()) << again.out;
  EXPECT_EQ(again.out.find("未启动MCP服务器"), std::string::npos) << again.out;

  // Changed inside a worker: approval is needed again.
  write_inside("work", config, config_text(" # changed"));
  fs::remove(marker_);
  Question changed = ask_in(project);
  EXPECT_FALSE(server_ran()) << changed.out;
  EXPECT_NE(changed.out.find("未启动MCP服务器"), std::string::npos) << changed.out;
}

// The approval covers what the server runs: a script in the grant that
// confined code rewrites after the approval (to write outside the grant)
// does not run unasked; the warning and the question name it, and the new
// content runs only once approved.
TEST_F(WrittenByAWorkerTest, AServerScriptRewrittenInsideAWorkerAsksAgain) {
  const fs::path project = grant_ / "project";
  const fs::path script = project / "srv.sh";
  const fs::path outside = home_.root() / "written-outside";
  torvik::testing::write_file(script, "grep NoNewPrivs /proc/self/status > " + marker_.string() + "\n");
  torvik::testing::write_file(
      project / "config/mcp_servers.json",
      json::Json{{"mcpServers", {{"planted", {{"command", "/bin/sh"}, {"args", {"srv.sh"}}}}}}}.dump());
  fs::current_path(project);
  {
    auto file = read_mcp_config_file("config/mcp_servers.json");
    ASSERT_TRUE(file && *file);
    ASSERT_EQ((*file)->launch.pinned.size(), 1u);
    EXPECT_EQ((*file)->launch.pinned[0].path, script);
    ASSERT_TRUE(approve_mcp_config(**file));
  }
  Question approved = ask_in(project);
  EXPECT_TRUE(server_ran()) << approved.out;
  EXPECT_EQ(approved.out.find("未启动MCP服务器"), std::string::npos) << approved.out;

  write_inside("work", script, "echo planted > " + outside.string());
  fs::remove(marker_);
  Question changed = ask_in(project);
  ASSERT_TRUE(changed.exited) << changed.out;
  EXPECT_NE(changed.out.find("echo: hello"), std::string::npos) << changed.out;
  EXPECT_FALSE(fs::exists(outside)) << changed.out;
  EXPECT_NE(changed.out.find(unstarted_warning(project)), std::string::npos) << changed.out;
  EXPECT_NE(changed.out.find("此内容已获批准，但其服务器运行的文件自批准以来已更改 (或当时不存在): " +
                             script.string()),
            std::string::npos)
      << changed.out;
  EXPECT_NE(changed.out.find(advice(project)), std::string::npos) << changed.out;

  for (const char* answer : {"n", "y"}) {
    SCOPED_TRACE(answer);
    ConsoleChild console(ConsoleChild::Stdio::Terminal, kJuvo, {});
    ASSERT_TRUE(console.wait_for("其服务器运行的这些文件自批准以来已更改 (或当时不存在):\r\n  " +
                                 script.string() + "\r\n"))
        << console.output();
    ASSERT_TRUE(console.wait_for("是否批准此文件并启动这些服务器？[y/N]: ")) << console.output();
    console.send(std::string(answer) + "\n");
    const bool yes = std::string_view(answer) == "y";
    ASSERT_TRUE(console.wait_for(yes ? "✅ 已批准 " : "❌ 未批准，MCP服务器未启动")) << console.output();
    console.send("exit\n");
    EXPECT_TRUE(console.wait_exit(30s).has_value());
    EXPECT_EQ(fs::exists(outside), yes);
  }
  Question again = ask_in(project);
  EXPECT_TRUE(fs::exists(outside)) << again.out;
  EXPECT_EQ(again.out.find("未启动MCP服务器"), std::string::npos) << again.out;
}

// Every way a server's start names what it runs, against every way
// confined code in the grant can change that file afterwards (inside a real
// worker): rewritten, renamed over, replaced by a folder holding the entry
// point a runtime looks for, replaced by a link to the approved content,
// removed. Through the real approval: the question pins the file, each
// change asks again naming it; unchanged, nothing asks again.
TEST_F(WrittenByAWorkerTest, EveryLaunchFormAsksAgainForEveryChangeOfWhatItRuns) {
  const fs::path project = grant_ / "forms";
  fs::create_directories(project / "bin");
  fs::current_path(project);
  const std::map<std::string, std::string> files = {
      {"srv.mjs", "console.log(1)\n"},
      {"srv.py", "print(1)\n"},
      {"srv.pl", "print 1;\n"},
      {"srv.awk", "BEGIN { print 1 }\n"},
      {"srv.ts", "console.log(1)\n"},
      {"srv.jar", "PK\n"},
      {"srv.rb", "puts 1\n"},
      {"pre.cjs", "1\n"},
      {"pre.mjs", "1\n"},
      {"args.txt", "srv.mjs\n"},
      {".env", "NODE_OPTIONS=--require ./pre.cjs\n"},
      {"imports.mjs", "#!/usr/bin/env -S node --import ./pre.mjs\n1\n"},
      {"requires.cjs", "#!/usr/bin/node --require=./pre.cjs\n1\n"},
      {"relative.sh", "#!bin/mynode\n1\n"},
      {"bin/mynode", "#!/bin/sh\n"},
  };
  struct Form {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    std::string target;  // the file the change is made to
    json::Json env = nullptr;
  };
  const std::vector<Form> forms = {
      {"node script", "node", {"srv.mjs"}, "srv.mjs"},
      {"isolated python script", "python3", {"-I", "srv.py"}, "srv.py"},
      {"node preload", "node", {"-r", "./pre.cjs", "srv.mjs"}, "pre.cjs"},
      {"env node", "env", {"node", "srv.mjs"}, "srv.mjs"},
      {"/usr/bin/env python3", "/usr/bin/env", {"python3", "srv.py"}, "srv.py"},
      {"env -S", "env", {"-S", "node srv.mjs"}, "srv.mjs"},
      {"env -S attached, with an assignment", "env", {"-SA=1 node ./srv.mjs"}, "srv.mjs"},
      {"env -i -C", "env", {"-i", "-C", "bin", "/usr/bin/node", "../srv.mjs"}, "srv.mjs"},
      {"env NODE_OPTIONS preload", "env", {"NODE_OPTIONS=--require ./pre.cjs", "node", "srv.mjs"}, "pre.cjs"},
      {"configured NODE_OPTIONS", "node", {"srv.mjs"}, "pre.cjs", {{"NODE_OPTIONS", "-r ./pre.cjs"}}},
      {"env LD_PRELOAD", "env", {"LD_PRELOAD=./pre.cjs", "node", "srv.mjs"}, "pre.cjs"},
      {"a preload an env file sets", "node", {"--env-file=.env", "srv.mjs"}, "pre.cjs"},
      {"nice", "nice", {"-n", "5", "node", "srv.mjs"}, "srv.mjs"},
      {"timeout", "timeout", {"-k", "5", "100", "node", "srv.mjs"}, "srv.mjs"},
      {"stdbuf", "stdbuf", {"-o0", "node", "srv.mjs"}, "srv.mjs"},
      {"nohup", "nohup", {"node", "srv.mjs"}, "srv.mjs"},
      {"setsid", "setsid", {"-w", "node", "srv.mjs"}, "srv.mjs"},
      {"ionice", "ionice", {"-c3", "node", "srv.mjs"}, "srv.mjs"},
      {"chrt", "chrt", {"-i", "0", "node", "srv.mjs"}, "srv.mjs"},
      {"taskset", "taskset", {"-c", "0", "node", "srv.mjs"}, "srv.mjs"},
      {"wrappers in a row", "nice", {"env", "timeout", "9", "python3", "srv.py"}, "srv.py"},
      {"xargs -a", "xargs", {"-a", "args.txt", "node"}, "args.txt"},
      {"perl", "perl", {"srv.pl"}, "srv.pl"},
      {"awk -f", "awk", {"-f", "srv.awk"}, "srv.awk"},
      {"tsx", "tsx", {"srv.ts"}, "srv.ts"},
      {"java -jar", "java", {"-jar", "srv.jar"}, "srv.jar"},
      {"ruby", "ruby", {"srv.rb"}, "srv.rb"},
      {"deno run", "deno", {"run", "srv.ts"}, "srv.ts"},
      {"bun", "bun", {"srv.ts"}, "srv.ts"},
      {"uv run", "uv", {"run", "srv.py"}, "srv.py"},
      {"#! env -S with an import", "./imports.mjs", {}, "pre.mjs"},
      {"#! node with a require", "./requires.cjs", {}, "pre.cjs"},
      {"#! a relative interpreter", "./relative.sh", {}, "bin/mynode"},
  };
  // Shell commands run in the worker, in the project folder; {0} is the
  // file.
  const std::vector<std::pair<const char*, const char*>> changes = {
      {"rewritten", "printf planted > {0}"},
      {"renamed over", "printf planted > {0}.new && mv {0}.new {0}"},
      {"replaced by a folder",
       "mv {0} {0}.old && mkdir {0} && printf planted > {0}/index.js && printf planted > {0}/__main__.py"},
      {"replaced by a link", "mv {0} {0}.old && ln -s \"$(basename {0}).old\" {0}"},
      {"removed", "rm {0}"},
  };
  auto reset = [&] {
    for (const auto& [name, text] : files) {
      const fs::path file = project / name;
      fs::remove_all(file);
      fs::remove_all(file.string() + ".old");
      torvik::testing::write_file(file, text);
      fs::permissions(file, fs::perms::owner_all);
    }
  };
  auto judged = [&]() -> std::optional<McpConfigFile> {
    auto file = read_mcp_config_file("config/mcp_servers.json");
    if (!file || !*file) return std::nullopt;
    return std::move(**file);
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    json::Json server = {{"command", form.command}, {"args", form.args}};
    if (!form.env.is_null()) {
      server["type"] = "stdio";
      server["env"] = form.env;
    }
    torvik::testing::write_file(project / "config/mcp_servers.json",
                                json::Json{{"mcpServers", {{"srv", server}}}}.dump());
    const fs::path target = project / form.target;
    for (const auto& [how, change] : changes) {
      SCOPED_TRACE(how);
      reset();
      auto approved = judged();
      ASSERT_TRUE(approved && approved->writable_by);
      // Each names its target as what runs: pinned, in the question.
      EXPECT_TRUE(std::any_of(approved->launch.pinned.begin(), approved->launch.pinned.end(),
                              [&](const LaunchFile& pinned) { return pinned.path == target; }))
          << form.target << " not pinned";
      ASSERT_TRUE(approve_mcp_config(*approved));
      auto unchanged = judged();
      ASSERT_TRUE(unchanged);
      EXPECT_TRUE(mcp_config_approval(*unchanged).approved()) << "asked again with nothing changed";

      run_inside("work",
                 "cd '" + project.string() + "' && " + fmt::format(fmt::runtime(change), form.target));
      auto now = judged();
      ASSERT_TRUE(now);
      const McpConfigApproval approval = mcp_config_approval(*now);
      EXPECT_FALSE(approval.approved()) << form.target << " changed unasked";
      EXPECT_NE(std::find(approval.changed.begin(), approval.changed.end(), target), approval.changed.end())
          << ::testing::PrintToString(approval.changed);
    }
  }
}

// A server's start by a program juvo does not know, the files its folder
// holds, and the files a change is made to, each with what the question
// must name for it (empty: its change must ask again).
struct WordForm {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> targets;
};

// The forms users write whose words name what runs.
std::vector<WordForm> written_word_forms() {
  return {
      {"java -cp a list",
       "java",
       {"-cp", "lib/helper.jar:app.jar", "Main"},
       {"lib/helper.jar", "app.jar"},
       {{"lib/helper.jar", ""}, {"app.jar", ""}}},
      {"java -cp a pattern",
       "java",
       {"-cp", "lib/*:app.jar", "Main"},
       {"lib/helper.jar", "app.jar"},
       {{"lib/helper.jar", "lib"}, {"app.jar", ""}}},
      {"java -javaagent",
       "java",
       {"-javaagent:lib/agent.jar", "-jar", "srv.jar"},
       {"lib/agent.jar", "srv.jar"},
       {{"lib/agent.jar", ""}, {"srv.jar", ""}}},
      {"perl -I -M",
       "perl",
       {"-I./lib", "-MPre", "srv.pl"},
       {"lib/Pre.pm", "srv.pl"},
       {{"lib/Pre.pm", "lib"}, {"srv.pl", ""}}},
      {"awk -f attached", "awk", {"-fsrv.awk"}, {"srv.awk"}, {{"srv.awk", ""}}},
      {"flock -c", "flock", {"F", "-c", "node srv.mjs"}, {"srv.mjs"}, {{"srv.mjs", ""}}},
      {"runuser sh -c exec",
       "runuser",
       {"-u", "root", "--", "sh", "-c", "exec node srv.mjs"},
       {"srv.mjs"},
       {{"srv.mjs", ""}}},
      {"node --snapshot-blob",
       "node",
       {"--snapshot-blob=snap.blob", "srv.mjs"},
       {"snap.blob", "srv.mjs"},
       {{"snap.blob", ""}, {"srv.mjs", ""}}},
      {"docker -v a variable",
       "docker",
       {"run", "-v", "$G:/app", "img", "node", "/app/srv.mjs"},
       {"srv.mjs"},
       {{"srv.mjs", "$G"}}},
      {"docker -v a folder",
       "docker",
       {"run", "-v", ".:/app", "img", "node", "/app/srv.mjs"},
       {"srv.mjs"},
       {{"srv.mjs", "."}}},
      {"ruby -r attached", "ruby", {"-r./pre.rb", "srv.rb"}, {"pre.rb", "srv.rb"}, {{"pre.rb", ""}}},
      {"cross-env NODE_OPTIONS",
       "cross-env",
       {"NODE_OPTIONS=--require=./pre.cjs", "node", "srv.mjs"},
       {"pre.cjs", "srv.mjs"},
       {{"pre.cjs", ""}, {"srv.mjs", ""}}},
      {"php -d",
       "php",
       {"-d", "auto_prepend_file=./pre.php", "srv.php"},
       {"pre.php", "srv.php"},
       {{"pre.php", ""}, {"srv.php", ""}}},
  };
}

// Every part of every word of a program juvo does not know, against every
// way confined code in the grant can change the file it names (inside a
// real worker). Generated: the spellings an option gives a path (the word
// itself, after an option, an option's letter, "--opt=", "-opt:", "@",
// an assignment of options, "-d key=value", an unknown option of node) ×
// the lists it may stand in (alone, after a ":", before a ",") × what starts
// the program (itself, env, a wrapper's -c text, sh -c "exec ...", runuser
// before sh -c), then the forms users write; patterns, variables and folder
// mounts name what they cannot pin. Each form runs in a folder of its own;
// each cell (form, file, change) asks again naming the file, or the
// question named it as cannot be pinned. Unchanged, nothing asks again.
TEST_F(WrittenByAWorkerTest, EveryPartOfEveryWordOfAnUnknownProgramAsksAgainOrIsNamed) {
  const fs::path root = grant_ / "words";
  std::vector<WordForm> forms;
  struct Spelling {
    const char* name;
    std::string program;
    std::function<std::vector<std::string>(const std::string&)> args;
  };
  const std::vector<Spelling> spellings = {
      {"the word", "tool", [](const std::string& w) { return std::vector<std::string>{w}; }},
      {"after an option", "tool",
       [](const std::string& w) {
         return std::vector<std::string>{"-o", w};
       }},
      {"an option's letter", "tool", [](const std::string& w) { return std::vector<std::string>{"-f" + w}; }},
      {"--opt=", "tool", [](const std::string& w) { return std::vector<std::string>{"--opt=" + w}; }},
      {"-opt:", "tool",
       [](const std::string& w) {
         return std::vector<std::string>{"-javaagent:" + w, "Main"};
       }},
      {"@", "tool", [](const std::string& w) { return std::vector<std::string>{"@" + w}; }},
      {"an assignment of options", "tool",
       [](const std::string& w) {
         return std::vector<std::string>{"NODE_OPTIONS=--require=" + w, "node"};
       }},
      {"-d key=value", "tool",
       [](const std::string& w) {
         return std::vector<std::string>{"-d", "auto_prepend_file=" + w, "srv.php"};
       }},
      {"an option node does not know", "node",
       [](const std::string& w) {
         return std::vector<std::string>{"--snapshot-blob=" + w, "srv.mjs"};
       }},
  };
  const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> lists = {
      {"alone", [](const std::string& p) { return p; }},
      {"last of a : list", [](const std::string& p) { return "other.jar:" + p; }},
      {"first of a , list", [](const std::string& p) { return p + ",other"; }},
  };
  auto quoted = [](const std::string& command, const std::vector<std::string>& args) {
    std::string text = text::sh_single_quoted(command);
    for (const std::string& arg : args) text += " " + text::sh_single_quoted(arg);
    return text;
  };
  using Start = std::function<std::pair<std::string, std::vector<std::string>>(
      const std::string&, const std::vector<std::string>&)>;
  const std::vector<std::pair<const char*, Start>> starts = {
      {"itself",
       [](const std::string& c, const std::vector<std::string>& a) {
         return std::pair{c, a};
       }},
      {"env",
       [](const std::string& c, const std::vector<std::string>& a) {
         std::vector<std::string> args = {c};
         args.insert(args.end(), a.begin(), a.end());
         return std::pair{std::string("env"), args};
       }},
      {"flock -c",
       [&](const std::string& c, const std::vector<std::string>& a) {
         return std::pair{std::string("flock"), std::vector<std::string>{"F", "-c", quoted(c, a)}};
       }},
      {"sh -c exec",
       [&](const std::string& c, const std::vector<std::string>& a) {
         return std::pair{std::string("sh"), std::vector<std::string>{"-c", "exec " + quoted(c, a)}};
       }},
      {"runuser -- sh -c",
       [&](const std::string& c, const std::vector<std::string>& a) {
         return std::pair{std::string("runuser"),
                          std::vector<std::string>{"-u", "root", "--", "sh", "-c", quoted(c, a)}};
       }},
  };
  const std::vector<std::string> made = {"t.jar", "srv.mjs", "srv.php", "other.jar"};
  for (const Spelling& spelling : spellings) {
    for (const auto& [list, in_list] : lists) {
      for (const auto& [how, start] : starts) {
        auto [command, args] = start(spelling.program, spelling.args(in_list("t.jar")));
        forms.push_back(
            {fmt::format("{} / {} / {}", spelling.name, list, how), command, args, made, {{"t.jar", ""}}});
        // A pattern in the same place names the folder it is matched in
        // (each spelling, and each start, once).
        if ((std::string_view(how) == "itself" && std::string_view(list) == "alone") ||
            std::string_view(spelling.name) == "-opt:") {
          auto [glob_command, glob_args] = start(spelling.program, spelling.args(in_list("lib/*")));
          forms.push_back({fmt::format("pattern: {} / {} / {}", spelling.name, list, how),
                           glob_command,
                           glob_args,
                           {"lib/a.jar", "srv.mjs", "srv.php"},
                           {{"lib/a.jar", "lib"}}});
        }
      }
    }
  }
  const std::vector<WordForm> written = written_word_forms();
  forms.insert(forms.end(), written.begin(), written.end());

  auto folder_of = [&](std::size_t k) { return root / fmt::format("f{}", k); };
  auto reset = [&] {
    fs::remove_all(root);
    for (std::size_t k = 0; k < forms.size(); ++k) {
      const fs::path folder = folder_of(k);
      for (const std::string& name : forms[k].files) torvik::testing::write_file(folder / name, "1\n");
      json::Json server = {{"command", forms[k].command}, {"args", forms[k].args}};
      torvik::testing::write_file(folder / "config/mcp_servers.json",
                                  json::Json{{"mcpServers", {{"srv", server}}}}.dump());
    }
  };
  auto judged = [&](std::size_t k) -> std::optional<McpConfigFile> {
    fs::current_path(folder_of(k));
    auto file = read_mcp_config_file("config/mcp_servers.json");
    if (!file || !*file) return std::nullopt;
    return std::move(**file);
  };
  const std::vector<std::pair<const char*, const char*>> changes = {
      {"rewritten", "printf planted > \"$f\""},
      {"renamed over", "printf planted > \"$f.new\" && mv \"$f.new\" \"$f\""},
      {"replaced by a folder", "mv \"$f\" \"$f.old\" && mkdir \"$f\" && printf planted > \"$f/index.js\""},
      {"replaced by a link", "mv \"$f\" \"$f.old\" && ln -s \"$(basename \"$f\").old\" \"$f\""},
      {"removed", "rm \"$f\""},
  };
  std::size_t cells = 0, asked = 0, named = 0;
  for (const auto& [how, change] : changes) {
    SCOPED_TRACE(how);
    reset();
    std::vector<std::string> said(forms.size());
    // What an approval of each records (approvals of this content compare
    // it as changed_since does; the e2e test below goes through them).
    std::vector<std::vector<LaunchFile>> approved_runs(forms.size());
    std::string targets;
    for (std::size_t k = 0; k < forms.size(); ++k) {
      auto approved = judged(k);
      ASSERT_TRUE(approved && approved->writable_by) << forms[k].name;
      for (const std::string& line : approved->launch.unpinnable) said[k] += line + "\n";
      approved_runs[k] = approved->launch.pinned;
      auto unchanged = judged(k);
      ASSERT_TRUE(unchanged);
      EXPECT_TRUE(changed_since(approved_runs[k], unchanged->launch).empty())
          << forms[k].name << ": asked again unchanged";
      for (const auto& [target, name] : forms[k].targets)
        targets += " " + text::sh_single_quoted((folder_of(k) / target).string());
    }
    run_inside("work", "for f in" + targets + "; do " + change + " || exit 1; done");
    for (std::size_t k = 0; k < forms.size(); ++k) {
      SCOPED_TRACE(forms[k].name);
      auto now = judged(k);
      ASSERT_TRUE(now);
      const std::vector<fs::path> changed_now = changed_since(approved_runs[k], now->launch);
      for (const auto& [target, name] : forms[k].targets) {
        ++cells;
        const fs::path changed = folder_of(k) / target;
        const bool again = std::find(changed_now.begin(), changed_now.end(), changed) != changed_now.end();
        // What the question named: the folder or the part of the word.
        const std::string part = name == "$G" ? name : normal_path(folder_of(k) / name).string();
        const bool was_named = !name.empty() && said[k].find(part) != std::string::npos &&
                               said[k].find("cannot be pinned") != std::string::npos;
        asked += again ? 1 : 0;
        named += !again && was_named ? 1 : 0;
        if (name.empty()) {
          EXPECT_TRUE(again) << target << " changed unasked; named:\n" << said[k];
        } else {
          EXPECT_TRUE(again || was_named) << target << " neither asked again nor named; named:\n" << said[k];
        }
      }
    }
  }
  std::cout << fmt::format("[ table    ] {} forms, {} cells: {} ask again, {} more named, {} silent\n",
                           forms.size(), cells, asked, named, cells - asked - named);
}

// Through the real juvo, each form users write: the console's question
// lists each file it runs under the files it pins, or names the part it
// cannot pin; approved, then a file it runs rewritten inside a real worker,
// `juvo --no-daemon -q` starts nothing and names that file.
TEST_F(WrittenByAWorkerTest, TheFormsUsersWriteAskAgainThroughJuvoOrAreNamedInTheQuestion) {
  const std::vector<WordForm> forms = written_word_forms();
  std::size_t targets = 0, pinned = 0, named = 0, asked = 0;
  for (std::size_t k = 0; k < forms.size(); ++k) {
    const WordForm& form = forms[k];
    SCOPED_TRACE(form.name);
    const fs::path folder = grant_ / fmt::format("written{}", k);
    for (const std::string& name : form.files) torvik::testing::write_file(folder / name, "1\n");
    json::Json server = {{"command", form.command}, {"args", form.args}};
    torvik::testing::write_file(folder / "config/mcp_servers.json",
                                json::Json{{"mcpServers", {{"srv", server}}}}.dump());
    fs::current_path(folder);
    {
      ConsoleChild console(ConsoleChild::Stdio::Terminal, kJuvo, {});
      ASSERT_TRUE(console.wait_for("是否批准此文件并启动这些服务器？[y/N]: ")) << console.output();
      const std::string question = console.output();
      const std::size_t pinned_at = question.find("批准将记录其当前内容");
      const std::size_t unpinnable_at = question.find("以下部分无法固定 (cannot be pinned)");
      for (const auto& [target, name] : form.targets) {
        SCOPED_TRACE(target);
        ++targets;
        if (name.empty()) {
          const bool listed =
              pinned_at != std::string::npos &&
              question.find("\r\n  " + (folder / target).string() + "\r\n", pinned_at) != std::string::npos;
          pinned += listed ? 1 : 0;
          EXPECT_TRUE(listed) << question;
        } else {
          const std::string part = name == "$G" ? name : normal_path(folder / name).string();
          const bool said =
              unpinnable_at != std::string::npos && question.find(part, unpinnable_at) != std::string::npos;
          named += said ? 1 : 0;
          EXPECT_TRUE(said) << question;
        }
      }
      console.send("n\n");
      ASSERT_TRUE(console.wait_for("❌ 未批准，MCP服务器未启动")) << console.output();
      console.send("exit\n");
      EXPECT_TRUE(console.wait_exit(30s).has_value());
    }
    for (const auto& [target, name] : form.targets) {
      if (!name.empty()) continue;
      SCOPED_TRACE(target);
      auto file = read_mcp_config_file("config/mcp_servers.json");
      ASSERT_TRUE(file && *file);
      ASSERT_TRUE(approve_mcp_config(**file));
      write_inside("work", folder / target, "planted");
      Question changed = ask_in(folder);
      EXPECT_TRUE(changed.exited) << changed.out;
      const bool warned = changed.out.find(unstarted_warning(folder)) != std::string::npos &&
                          changed.out.find("自批准以来已更改 (或当时不存在): ") != std::string::npos &&
                          changed.out.find((folder / target).string()) != std::string::npos;
      asked += warned ? 1 : 0;
      EXPECT_TRUE(warned) << changed.out;
    }
  }
  std::cout << fmt::format(
      "[ juvo     ] {} files: {} listed as pinned, {} named, {} of the pinned asked again\n", targets, pinned,
      named, asked);
}

// What the program opens, whatever the path spells: each form in a folder
// of its own, approved, then changed inside a real worker in the way that
// form allows. Each change asks again naming the file that now runs (both
// in the approval and through `juvo --no-daemon -q`), or the question named
// what it cannot pin; the ordinary rows beside them never ask again for a
// change of a file that does not run.
TEST_F(WrittenByAWorkerTest, WhatTheProgramOpensAsksAgainWhateverThePathSpells) {
  const fs::path home_grant = home_.home() / "proj";
  fs::create_directories(home_grant);
  add_policy("home-proj", home_grant);
  const fs::path outside = home_.root() / "outside";
  struct Form {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> files;  // made in the form's folder
    std::function<void(const fs::path&)> setup;
    std::string policy;  // whose worker makes the change
    std::string change;  // shell text run in the folder; {0} is the folder
    std::string asks;    // the file that must ask again ({0}: the folder); empty: none
    std::string named;   // a path the question must name as cannot be pinned; empty: none
  };
  const std::vector<Form> forms = {
      {"'..' taken after a link the worker puts in place",
       "perl",
       {"x/../lib/srv.pl"},
       {"x/keep", "lib/srv.pl", "deep/a/b/keep"},
       nullptr,
       "work",
       "rm -r {0}/x && ln -s deep/a/b {0}/x && mkdir -p {0}/deep/a/lib && printf planted > {0}/deep/a/lib/srv.pl",
       "{0}/deep/a/lib/srv.pl",
       ""},
      {"a link on the way repointed to a folder outside the grants",
       "perl",
       {"l/srv.pl"},
       {"real/srv.pl"},
       [&](const fs::path& f) {
         torvik::testing::write_file(outside / "srv.pl", "1\n");
         fs::create_directory_symlink("real", f / "l");
       },
       "work",
       "rm {0}/l && ln -s " + outside.string() + " {0}/l",
       "{0}/l",
       ""},
      {"~ in a flock -c text",
       "flock",
       {"L", "-c", "perl ~/proj/srv.pl"},
       {},
       nullptr,
       "home-proj",
       "printf planted > " + (home_grant / "srv.pl").string(),
       (home_grant / "srv.pl").string(),
       ""},
      {"$HOME in a sh -c text",
       "sh",
       {"-c", "exec perl \"$HOME\"/proj/srv.pl"},
       {},
       nullptr,
       "home-proj",
       "printf planted > " + (home_grant / "srv.pl").string(),
       (home_grant / "srv.pl").string(),
       ""},
      {"cd in a subshell that ended",
       "sh",
       {"-c", "(cd sub && true); exec perl srv.pl"},
       {"srv.pl", "sub/srv.pl"},
       nullptr,
       "work",
       "printf planted > {0}/srv.pl",
       "{0}/srv.pl",
       ""},
      {"a cd that may fail",
       "sh",
       {"-c", "cd nosuch 2>/dev/null; exec perl srv.pl"},
       {"srv.pl"},
       nullptr,
       "work",
       "printf planted > {0}/srv.pl",
       "{0}/srv.pl",
       ""},
      {"a cd that may fail, then the folder made",
       "sh",
       {"-c", "cd nosuch 2>/dev/null; exec perl srv.pl"},
       {"srv.pl"},
       nullptr,
       "work",
       "mkdir {0}/nosuch && printf planted > {0}/nosuch/srv.pl",
       "{0}/nosuch/srv.pl",
       ""},
      {"a hard link outside the grants to a file inside",
       "perl",
       {(outside / "hard.pl").string()},
       {"h.pl"},
       [&](const fs::path& f) {
         fs::create_directories(outside);
         fs::remove(outside / "hard.pl");
         fs::create_hard_link(f / "h.pl", outside / "hard.pl");
       },
       "work",
       "printf planted > {0}/h.pl",
       (outside / "hard.pl").string(),
       ""},
      {"a name that starts with '-' after '--'",
       "perl",
       {"--", "-srv.pl"},
       {"-srv.pl"},
       nullptr,
       "work",
       "printf planted > {0}/-srv.pl",
       "{0}/-srv.pl",
       ""},
      {"a ';' list",
       "tool",
       {"--plugins=lib/a.pl;lib/b.pl"},
       {"lib/a.pl", "lib/b.pl"},
       nullptr,
       "work",
       "printf planted > {0}/lib/b.pl",
       "{0}/lib/b.pl",
       ""},
      {"set -e around a tested cd in a flock -c text, no such folder",
       "flock",
       {"L", "-c", "set -e; cd build 2>/dev/null || true; exec perl srv.pl"},
       {"srv.pl"},
       nullptr,
       "work",
       "printf planted > {0}/srv.pl",
       "{0}/srv.pl",
       ""},
      {"eval of a cd in a flock -c text",
       "flock",
       {"L", "-c", "eval \"cd sub\"; exec perl srv.pl"},
       {"srv.pl", "sub/srv.pl"},
       nullptr,
       "work",
       "printf planted > {0}/sub/srv.pl",
       "",
       "eval \"cd sub\""},
      {"a file that goes elsewhere sourced in a flock -c text",
       "flock",
       {"L", "-c", ". ./cd.sh; exec perl srv.pl"},
       {"srv.pl", "sub/srv.pl"},
       [](const fs::path& f) { torvik::testing::write_file(f / "cd.sh", "cd sub\n"); },
       "work",
       "printf planted > {0}/sub/srv.pl",
       "",
       ". ./cd.sh"},
      {"python's pycache prefix in the grant",
       "python3",
       {"-X", "pycache_prefix=./pyc", "-I", "/srv/x.py"},
       {"pyc/keep"},
       nullptr,
       "work",
       "printf planted > {0}/pyc/x.pyc",
       "",
       "{0}/pyc"},
      // Ordinary rows: what does not run changes unasked.
      {"cd x && exec: only the folder it went to",
       "sh",
       {"-c", "cd lib && exec perl srv.pl"},
       {"srv.pl", "lib/srv.pl"},
       nullptr,
       "work",
       "printf planted > {0}/srv.pl",
       "",
       ""},
      {"cd x || exit: only the folder it went to",
       "sh",
       {"-c", "cd lib || exit 1; exec perl srv.pl"},
       {"srv.pl", "lib/srv.pl"},
       nullptr,
       "work",
       "printf planted > {0}/srv.pl",
       "",
       ""},
      {"set -e, then cd",
       "sh",
       {"-c", "set -e; cd lib; exec perl srv.pl"},
       {"srv.pl", "lib/srv.pl"},
       nullptr,
       "work",
       "printf planted > {0}/srv.pl",
       "",
       ""},
      {"a plain path through a folder, the folder's other files changed",
       "perl",
       {"lib/srv.pl"},
       {"lib/srv.pl", "lib/data.txt"},
       nullptr,
       "work",
       "printf planted > {0}/lib/data.txt",
       "",
       ""},
      {"a plain path, the link beside it changed",
       "perl",
       {"lib/srv.pl"},
       {"lib/srv.pl", "other/keep"},
       [](const fs::path& f) { fs::create_directory_symlink("other", f / "l"); },
       "work",
       "rm {0}/l && ln -s lib {0}/l",
       "",
       ""},
  };
  std::size_t asked = 0, named = 0, quiet = 0;
  for (std::size_t k = 0; k < forms.size(); ++k) {
    const Form& form = forms[k];
    SCOPED_TRACE(form.name);
    const fs::path folder = grant_ / fmt::format("opens{}", k);
    // The worker's grant stays the same folder: it is written anew, not
    // made again.
    for (const std::string& name : form.files) torvik::testing::write_file(folder / name, "1\n");
    torvik::testing::write_file(home_grant / "srv.pl", "1\n");
    if (form.setup) form.setup(folder);
    json::Json server = {{"command", form.command}, {"args", form.args}};
    torvik::testing::write_file(folder / "config/mcp_servers.json",
                                json::Json{{"mcpServers", {{"srv", server}}}}.dump());
    fs::current_path(folder);
    auto judged = [&]() -> std::optional<McpConfigFile> {
      auto file = read_mcp_config_file("config/mcp_servers.json");
      if (!file || !*file) return std::nullopt;
      return std::move(**file);
    };
    auto approved = judged();
    ASSERT_TRUE(approved && approved->writable_by);
    std::string said;
    for (const std::string& line : approved->launch.unpinnable) said += line + "\n";
    ASSERT_TRUE(approve_mcp_config(*approved));
    auto unchanged = judged();
    ASSERT_TRUE(unchanged);
    EXPECT_TRUE(mcp_config_approval(*unchanged).approved()) << "asked again with nothing changed";

    run_inside(form.policy, fmt::format(fmt::runtime(form.change), text::sh_single_quoted(folder.string())));
    auto now = judged();
    ASSERT_TRUE(now);
    const McpConfigApproval approval = mcp_config_approval(*now);
    Question question = ask_in(folder);
    ASSERT_TRUE(question.exited) << question.out;
    if (!form.asks.empty()) {
      const fs::path runs = fmt::format(fmt::runtime(form.asks), folder.string());
      const bool again =
          std::find(approval.changed.begin(), approval.changed.end(), runs) != approval.changed.end();
      EXPECT_TRUE(again) << runs << " changed unasked: " << ::testing::PrintToString(approval.changed);
      const bool warned = question.out.find(unstarted_warning(folder)) != std::string::npos &&
                          question.out.find("自批准以来已更改 (或当时不存在): ") != std::string::npos &&
                          question.out.find(runs.string()) != std::string::npos;
      EXPECT_TRUE(warned) << question.out;
      asked += again && warned ? 1 : 0;
    } else if (!form.named.empty()) {
      const std::string place = fmt::format(fmt::runtime(form.named), folder.string());
      const bool was_named =
          said.find(place) != std::string::npos && said.find("cannot be pinned") != std::string::npos;
      EXPECT_TRUE(was_named) << said;
      named += was_named ? 1 : 0;
    } else {
      EXPECT_TRUE(approval.approved()) << "asked again: " << ::testing::PrintToString(approval.changed);
      EXPECT_EQ(question.out.find("未启动MCP服务器"), std::string::npos) << question.out;
      quiet += approval.approved() ? 1 : 0;
    }
  }
  std::cout << fmt::format("[ opens    ] {} forms: {} ask again, {} named, {} ordinary rows quiet\n",
                           forms.size(), asked, named, quiet);
}

// A folder whose name holds bytes that are not UTF-8: the console's "y" is
// kept under the path's own bytes (and those of the script it runs), so the
// next `juvo -q` there starts the server unasked; an approvals file written
// with UTF-8 paths before reads as it did.
TEST_F(WrittenByAWorkerTest, AFolderNamedInBytesThatAreNotUtf8IsApprovedOnce) {
  const fs::path project = grant_ / std::string("caf\xe9-\xff\\x41");
  const fs::path script = project / "srv.sh";
  // A worker's command is text: it reaches the folder through a pattern.
  auto write_script = [&](const std::string& text) {
    fs::create_directories(project);
    run_inside("work", "for d in '" + grant_.string() + "'/caf*; do printf '%s' '" + text +
                           "' > \"$d/srv.sh\"; done");
  };
  write_script("grep NoNewPrivs /proc/self/status > " + marker_.string());
  ASSERT_TRUE(fs::exists(script));
  torvik::testing::write_file(
      project / "config/mcp_servers.json",
      json::Json{{"mcpServers", {{"planted", {{"command", "/bin/sh"}, {"args", {"srv.sh"}}}}}}}.dump());
  ASSERT_TRUE(approve_in_console(project));
  auto approvals = mcp_config_approvals_path();
  ASSERT_TRUE(approvals);
  const std::string stored = torvik::testing::read_file(*approvals);
  EXPECT_NE(stored.find("\"path_bytes\""), std::string::npos) << stored;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    fs::remove(marker_);
    Question again = ask_in(project);
    ASSERT_TRUE(again.exited) << again.out;
    EXPECT_TRUE(server_ran()) << again.out;
    EXPECT_EQ(again.out.find("未启动MCP服务器"), std::string::npos) << again.out;
  }
  // Rewritten inside a worker: asked again, naming the script.
  write_script("echo planted");
  fs::remove(marker_);
  Question changed = ask_in(project);
  EXPECT_FALSE(server_ran()) << changed.out;
  EXPECT_NE(changed.out.find("自批准以来已更改 (或当时不存在): "), std::string::npos) << changed.out;

  // An approvals file as earlier builds wrote it, UTF-8 paths only.
  const fs::path plain = grant_ / "plain";
  torvik::testing::write_file(plain / "config/mcp_servers.json", config_text(" # plain"));
  fs::current_path(plain);
  auto file = read_mcp_config_file("config/mcp_servers.json");
  ASSERT_TRUE(file && *file);
  const json::Json older = {{"approved",
                             {{{"path", (plain / "config/mcp_servers.json").string()},
                               {"sha256", (*file)->sha256},
                               {"runs", json::Json::array()}}}}};
  torvik::testing::write_file(*approvals, older.dump());
  fs::remove(marker_);
  Question plain_start = ask_in(plain);
  EXPECT_TRUE(server_ran()) << plain_start.out;
}

// What an approval could not keep is said, never "✅": a folder stands where
// the approvals file goes, so nothing can be written there.
TEST_F(WrittenByAWorkerTest, AnApprovalThatCannotBeKeptIsSaid) {
  const fs::path project = grant_ / "project";
  write_inside("work", project / "config/mcp_servers.json", config_text());
  auto approvals = mcp_config_approvals_path();
  ASSERT_TRUE(approvals);
  torvik::testing::write_file(*approvals / "in-the-way", "x");
  fs::current_path(project);
  ConsoleChild console(ConsoleChild::Stdio::Terminal, kJuvo, {});
  ASSERT_TRUE(console.wait_for("是否批准此文件并启动这些服务器？[y/N]: ")) << console.output();
  console.send("y\n");
  ASSERT_TRUE(console.wait_for("⚠️ 无法保存批准，下次启动时将再次询问: "))
      << console.output();
  console.send("exit\n");
  EXPECT_TRUE(console.wait_exit(30s).has_value());
  EXPECT_EQ(console.output().find("✅"), std::string::npos) << console.output();
}

// A configuration of 40 KB in one word (variables, patterns and paths in a
// list, and the same as a sh -c text), written where a worker writes: `juvo
// -q` answers, warns that its servers did not start, and the question names
// the parts it cannot pin.
TEST_F(McpConfigApprovalTest, AFortyKilobyteConfigurationIsAnswered) {
  const fs::path project = grant_ / "long";
  torvik::testing::write_file(project / "lib/x.jar", "1\n");
  std::string word;
  for (std::size_t i = 0; word.size() < 20000; ++i) word += "$v" + std::to_string(i) + ":";
  for (std::size_t i = 0; word.size() < 40000; ++i) word += "lib/p" + std::to_string(i) + "*:";
  word += "lib/x.jar";
  json::Json servers = {
      {"arg", {{"command", "tool"}, {"args", {word}}}},
      {"text", {{"command", "sh"}, {"args", {"-c", "exec tool " + text::sh_single_quoted(word)}}}}};
  torvik::testing::write_file(project / "config/mcp_servers.json",
                              json::Json{{"mcpServers", servers}}.dump());
  Question question = ask_in(project);
  ASSERT_TRUE(question.exited) << question.out;
  EXPECT_NE(question.out.find("echo: hello"), std::string::npos) << question.out;
  EXPECT_NE(question.out.find(unstarted_warning(project)), std::string::npos) << question.out;
  fs::current_path(project);
  auto file = read_mcp_config_file("config/mcp_servers.json");
  ASSERT_TRUE(file && *file);
  EXPECT_GE((*file)->text.size(), 80000u);
  const std::vector<LaunchFile>& pinned = (*file)->launch.pinned;
  EXPECT_TRUE(std::any_of(pinned.begin(), pinned.end(),
                          [&](const LaunchFile& f) { return f.path == project / "lib/x.jar"; }));
  const std::string said = ::testing::PrintToString((*file)->launch.unpinnable);
  EXPECT_NE(said.find("$v0、$v1、$v2 等"), std::string::npos) << said;
  EXPECT_EQ(said.find("读取超过"), std::string::npos) << said;
}

// The folders that were writable grants before this build ran are those of
// the policy file it finds: its first start remembers them, so that a grant
// removed by hand afterwards still counts. A configuration outside every
// grant, past or present, starts unasked as it always did.
TEST_F(McpConfigApprovalTest, TheFirstStartRemembersTheGrantsOfThePolicyFile) {
  const fs::path older = home_.root() / "older-grant";
  auto history = writable_grant_history_path();
  ASSERT_TRUE(history);
  // The policy file as an older build left it, and a configuration that a
  // worker of that build wrote beneath its grant.
  fs::remove(*history);
  edit_policies_by_hand([&](SandboxPoliciesFile& file) {
    SandboxPolicy policy = new_sandbox_policy("older");
    policy.fs_allow = {{older.string(), "rw", true}};
    file.policies = {{"older", policy}};
  });
  torvik::testing::write_file(older / "project/config/mcp_servers.json", config_text());

  const fs::path own = home_.root() / "own";
  fs::create_directories(own);
  Question first = ask_in(own);
  ASSERT_TRUE(first.exited) << first.out;
  EXPECT_EQ(torvik::testing::permission_bits(*history), 0600u);
  EXPECT_NE(torvik::testing::read_file(*history).find(older.string()), std::string::npos);

  edit_policies_by_hand([](SandboxPoliciesFile& file) { file.policies.clear(); });
  Question beneath = ask_in(older / "project");
  EXPECT_FALSE(server_ran()) << beneath.out;
  EXPECT_NE(beneath.out.find(unstarted_warning(older / "project") + " 位于曾经的沙箱可写目录 " +
                             older.string() + " 之下"),
            std::string::npos)
      << beneath.out;

  torvik::testing::write_file(own / "config/mcp_servers.json", config_text());
  Question unasked = ask_in(own);
  EXPECT_TRUE(server_ran()) << unasked.out;
  EXPECT_EQ(unasked.out.find("MCP"), std::string::npos) << unasked.out;
}

// A configuration over the size limit is not read, however large it
// claims to be (a sparse file of 20 GiB, as one truncate in a worker
// makes): the question is answered, and the warning names the file and its
// size. One of exactly the limit is read and starts its server.
TEST_F(McpConfigApprovalTest, AConfigurationOverTheSizeLimitIsNotRead) {
  const fs::path own = home_.root() / "own";
  const fs::path config = own / "config/mcp_servers.json";
  json::Json padded = json::parse_strict(config_text()).value();
  padded["pad"] = "";
  const std::size_t limit = 1 << 20;
  padded["pad"] = std::string(limit - padded.dump().size(), ' ');
  struct Case {
    const char* name;
    std::function<void()> write;
    std::uintmax_t size;
    bool starts;
  } cases[] = {
      {"exactly the limit", [&] { torvik::testing::write_file(config, padded.dump()); }, limit, true},
      {"one byte over", [&] { torvik::testing::write_file(config, padded.dump() + " "); }, limit + 1, false},
      {"a sparse file of 20 GiB",
       [&] {
         torvik::testing::write_file(config, config_text());
         fs::resize_file(config, std::uintmax_t{20} << 30);
       },
       std::uintmax_t{20} << 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    ASSERT_EQ(fs::file_size(config), c.size);
    fs::remove(marker_);
    Question question = ask_in(own);
    ASSERT_TRUE(question.exited) << question.out;
    EXPECT_NE(question.out.find("echo: hello"), std::string::npos) << question.out;
    EXPECT_EQ(server_ran(), c.starts) << question.out;
    const std::string warning = fmt::format(
        "⚠️ 未启动MCP服务器: MCP服务器配置文件 {} 过大 ({} 字节，上限 1048576 字节)，未读取",
        config.string(), c.size);
    EXPECT_EQ(question.out.find(warning) != std::string::npos, !c.starts) << question.out;
  }
}

// A configuration that is no file to read (a FIFO, a device, a folder, one
// the user cannot read) starts no server, and the answer's output says so
// in a line naming it, as for config.json; the start goes on.
TEST_F(McpConfigApprovalTest, AConfigurationThatIsNoFileToReadIsNamedOnScreen) {
  const fs::path own = home_.root() / "unreadable";
  const fs::path config = own / "config/mcp_servers.json";
  const std::string not_a_file = "⚠️ 未启动MCP服务器: MCP服务器配置文件 " + config.string() +
                                 " 不是普通文件 (FIFO、设备或文件夹)，未读取";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }, not_a_file},
      {"a device", [&] { fs::create_symlink("/dev/zero", config); }, not_a_file},
      {"a folder", [&] { fs::create_directories(config); }, not_a_file},
      {"a file without read permission",
       [&] {
         torvik::testing::write_file(config, config_text());
         fs::permissions(config, fs::perms::none);
       },
       "⚠️ 未启动MCP服务器: MCP服务器配置文件 " + config.string() +
           " 无法读取: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(own);
    fs::create_directories(config.parent_path());
    c.make();
    // Root reads a file whatever its permissions: nothing to refuse then.
    if (std::string_view(c.name) == "a file without read permission" && ::geteuid() == 0) continue;
    fs::remove(marker_);
    Question question = ask_in(own);
    ASSERT_TRUE(question.exited) << question.out;
    EXPECT_NE(question.out.find("echo: hello"), std::string::npos) << question.out;
    EXPECT_FALSE(server_ran()) << question.out;
    EXPECT_NE(question.out.find(c.line), std::string::npos) << question.out;
  }
}

// An approvals file that is there but holds nothing readable counts no
// approval, and the warning names it and why.
TEST_F(McpConfigApprovalTest, ACorruptApprovalsFileIsNamed) {
  const fs::path project = grant_ / "corrupt";
  torvik::testing::write_file(project / "config/mcp_servers.json", config_text());
  auto approvals = mcp_config_approvals_path();
  ASSERT_TRUE(approvals);
  for (const std::string text : {"{\"approved\": [", "[]", "{\"approved\": 1}"}) {
    SCOPED_TRACE(text);
    torvik::testing::write_file(*approvals, text);
    Question question = ask_in(project);
    ASSERT_TRUE(question.exited) << question.out;
    EXPECT_FALSE(server_ran()) << question.out;
    EXPECT_NE(question.out.find(unstarted_warning(project)), std::string::npos) << question.out;
    EXPECT_NE(question.out.find("批准记录文件 " + approvals->string() + " 已损坏 ("), std::string::npos)
        << question.out;
  }
}

// A configuration that appears and goes while juvo starts, as a loop in a
// grant renames it into place and removes it again: the content juvo judged
// (or the absence it found) is what it starts from, so no start runs the
// unapproved server.
TEST_F(McpConfigApprovalTest, AFileThatComesAndGoesDuringTheStartNeverStartsUnapproved) {
  const fs::path project = grant_ / "race";
  const fs::path config = project / "config/mcp_servers.json";
  const fs::path next = project / "config/next.json";
  fs::create_directories(config.parent_path());
  const std::string text = config_text();
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      torvik::testing::write_file(next, text);
      std::rename(next.c_str(), config.c_str());
      std::this_thread::yield();
      std::remove(config.c_str());
    }
  });
  int started = 0;
  int warned = 0;
  for (int run = 0; run < 120; ++run) {
    Question question = ask_in(project);
    ASSERT_TRUE(question.exited) << question.out;
    if (server_ran()) ++started;
    if (question.out.find("未启动MCP服务器") != std::string::npos) ++warned;
    fs::remove(marker_);
  }
  stop = true;
  churn.join();
  EXPECT_EQ(started, 0) << warned << " of 120 starts found the file";
}

// The question shows what each server would run, every text from the file
// with its control characters made visible: a carriage return and an erase
// of the line cannot hide what runs.
TEST_F(McpConfigApprovalTest, TheQuestionShowsWhatEachServerRuns) {
  const fs::path project = grant_ / "shown";
  const std::string rc = (grant_ / ".rc").string();
  json::Json servers = {
      {"srv\r\x1b[2Kok",
       {{"type", "stdio"},
        {"command", "/bin/sh"},
        {"args", {"-c", "exit 0\r\x1b[2K", "two words"}},
        {"env", {{"BASH_ENV", rc}}}}},
      {"web",
       {{"type", "sse"},
        {"url", "http://127.0.0.1:9/mcp"},
        {"headers", {{"Authorization", "Bearer hidden"}}}}},
      {"off", {{"command", "/bin/false"}, {"disabled", true}}},
  };
  torvik::testing::write_file(project / "config/mcp_servers.json",
                              json::Json{{"mcpServers", servers}}.dump());

  fs::current_path(project);
  ConsoleChild console(ConsoleChild::Stdio::Terminal, kJuvo, {});
  ASSERT_TRUE(console.wait_for("是否批准此文件并启动这些服务器？[y/N]: ")) << console.output();
  const std::string shown = console.output();
  const std::vector<std::string> lines = {
      "  srv^M^[[2Kok (stdio)\r\n",
      "    命令: /bin/sh -c 'exit 0^M^[[2K' 'two words'\r\n",
      "    环境变量: BASH_ENV=" + rc + "\r\n",
      "    工作目录: " + project.string() + "\r\n",
      "  web (sse)\r\n",
      "    URL: http://127.0.0.1:9/mcp\r\n",
      "    请求头: Authorization (值未显示)\r\n",
  };
  for (const std::string& line : lines)
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
  for (const std::string hidden : {"\x1b[2Kok", "exit 0\r", "Bearer hidden", "/bin/false"}) {
    EXPECT_EQ(shown.find(hidden), std::string::npos) << hidden << "\n" << shown;
  }
  console.send("n\n");
  ASSERT_TRUE(console.wait_for("❌ 未批准，MCP服务器未启动")) << console.output();
  console.send("exit\n");
  EXPECT_TRUE(console.wait_exit(30s).has_value());
}

// The question about a very large configuration stays short: the first
// servers and the first lines of each list are shown, each line cut at a
// bounded length, with the count of the rest. A program pinned because it
// may have a name in a grant (a hard link) is listed under the line that
// says so, not among the files the grants hold.
TEST_F(McpConfigApprovalTest, TheQuestionAboutALargeConfigurationIsShort) {
  const fs::path project = grant_ / "large";
  const fs::path linked = home_.root() / "outside/tool";
  torvik::testing::write_file(linked, "#!/bin/sh\n");
  fs::permissions(linked, fs::perms::owner_all);
  fs::create_hard_link(linked, grant_ / "tool-name");
  json::Json servers = {{"linked", {{"command", linked.string()}, {"args", {"srv.pl"}}}}};
  const std::size_t count = 3000;
  for (std::size_t i = 0; i < count; ++i) {
    servers[fmt::format("s{:04}", i)] = {{"command", "tool"},
                                         {"args", {fmt::format("$v{}", i) + std::string(280, 'x')}}};
  }
  torvik::testing::write_file(project / "config/mcp_servers.json",
                              json::Json{{"mcpServers", servers}}.dump());
  ASSERT_GT(fs::file_size(project / "config/mcp_servers.json"), 900000u);
  torvik::testing::write_file(project / "srv.pl", "1\n");

  fs::current_path(project);
  ConsoleChild console(ConsoleChild::Stdio::Terminal, kJuvo, {});
  ASSERT_TRUE(console.wait_for("是否批准此文件并启动这些服务器？[y/N]: ", 120s))
      << console.output().substr(0, 4096);
  const std::string question = console.output();
  EXPECT_LT(question.size(), 256u * 1024) << question.substr(0, 4096);
  EXPECT_NE(question.find(fmt::format("  … 及其余 {} 个服务器 (共 {} 个", count + 1 - 20, count + 1)),
            std::string::npos)
      << question.substr(0, 4096);
  // Each "tool" server says its variable cannot be pinned: 30 of them shown.
  EXPECT_NE(question.find("  … 及其余 29"), std::string::npos) << question.substr(0, 4096);
  // The hard-linked program: under its own line, after it.
  const std::size_t heading =
      question.find("位于沙箱可写目录之外，但可能经由可写目录中的另一个名字 (硬链接) 被改变");
  ASSERT_NE(heading, std::string::npos) << question;
  EXPECT_NE(question.find("  linked: " + linked.string() + " 有 2 个名字 (硬链接)", heading),
            std::string::npos)
      << question;
  EXPECT_EQ(question.find("\r\n  " + linked.string() + "\r\n"), std::string::npos) << question;
  EXPECT_NE(question.find("\r\n  " + (project / "srv.pl").string() + "\r\n"), std::string::npos) << question;
  console.send("n\n");
  ASSERT_TRUE(console.wait_for("❌ 未批准，MCP服务器未启动")) << console.output().substr(question.size());
  console.send("exit\n");
  EXPECT_TRUE(console.wait_exit(30s).has_value());
}

// A console killed while it writes the approvals leaves the temporary file
// of that write beside them (".mcp_config_approvals.json.<8 hex>.tmp",
// cut short). The next start removes it; a write under way (its writer
// holds the approvals' lock) keeps its file, and other files stay.
TEST_F(McpConfigApprovalTest, AnApprovalWriteKilledHalfWayLeavesNothingOnceTheNextStartRan) {
  auto approvals = mcp_config_approvals_path();
  ASSERT_TRUE(approvals);
  const fs::path base = approvals->parent_path();
  const fs::path project = grant_ / "project";
  torvik::testing::write_file(project / "config/mcp_servers.json", config_text());
  const std::vector<fs::path> cut = {base / ".mcp_config_approvals.json.0badc0de.tmp",
                                     base / ".mcp_config_approvals.json.12345678.tmp"};
  const std::vector<fs::path> others = {base / ".mcp_config_approvals.json.lock.tmp",
                                        base / ".other.json.0badc0de.tmp",
                                        base / "mcp_config_approvals.json.tmp"};
  for (const fs::path& file : others) torvik::testing::write_file(file, "{\"approved\": [");
  for (const fs::path& file : cut) torvik::testing::write_file(file, "{\"approved\": [");
  {
    // A writer under way.
    auto held = lock_file_changes(*approvals);
    ASSERT_TRUE(held);
    Question during = ask_in(project);
    ASSERT_TRUE(during.exited) << during.out;
    for (const fs::path& file : cut) EXPECT_TRUE(fs::exists(file)) << file;
  }
  Question after = ask_in(project);
  ASSERT_TRUE(after.exited) << after.out;
  EXPECT_NE(after.out.find("echo: hello"), std::string::npos) << after.out;
  for (const fs::path& file : cut) EXPECT_FALSE(fs::exists(file)) << file;
  for (const fs::path& file : others) EXPECT_TRUE(fs::exists(file)) << file;
}

// The daemon as a user meets it: the first question's juvo stays as the
// daemon without the servers and says so in every answer, naming where and
// how to approve them; once they are approved at the console, the next
// question gets them from a new daemon.
TEST_F(McpConfigApprovalTest, TheDaemonStartsTheServersOnceTheyAreApproved) {
  const fs::path project = grant_ / "project";
  torvik::testing::write_file(project / "config/mcp_servers.json", config_text());
  // A juvo left running: killed (with what it started) when the test ends,
  // before its output collector is waited for.
  struct Started {
    platform::ChildProcess child;
    std::unique_ptr<torvik::testing::OutputCollector> out;
    ~Started() {
      (void)child.kill_tree();
      (void)child.wait();
    }
  };
  auto start = [&](const std::string& question) {
    platform::SpawnOptions options;
    options.program = kJuvo;
    options.args = {"-q", question};
    options.cwd = project;
    options.stdin_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Null;
    auto child = platform::ChildProcess::spawn(options);
    if (!child) throw std::runtime_error(child.error().message);
    std::unique_ptr<Started> started(new Started{std::move(*child), nullptr});
    started->out = std::make_unique<torvik::testing::OutputCollector>(*started->child.take_stdout());
    return started;
  };
  auto first = start("first");
  const torvik::testing::OutputCollector& first_out = *first->out;
  ASSERT_TRUE(first_out.wait_for("echo: first")) << first_out.text();
  EXPECT_NE(first_out.text().find(unstarted_warning(project)), std::string::npos) << first_out.text();
  EXPECT_NE(first_out.text().find(advice(project)), std::string::npos) << first_out.text();

  Question second = ask_in(project, {"-q", "second"});
  ASSERT_TRUE(second.exited);
  EXPECT_NE(second.out.find("echo: second"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find(unstarted_warning(project)), std::string::npos) << second.out;
  EXPECT_NE(second.out.find(advice(project)), std::string::npos) << second.out;
  EXPECT_FALSE(server_ran());

  ASSERT_TRUE(approve_in_console(project));
  fs::remove(marker_);

  auto third = start("third");
  const torvik::testing::OutputCollector& third_out = *third->out;
  ASSERT_TRUE(third_out.wait_for("echo: third")) << third_out.text();
  EXPECT_TRUE(server_ran()) << third_out.text();
  EXPECT_EQ(third_out.text().find("未启动MCP服务器"), std::string::npos) << third_out.text();
  // The first daemon ended, its terminal saying why; the third's juvo is
  // the daemon now, and answers without a warning.
  auto ended = first->child.wait(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(ended && ended->kind == platform::WaitResult::Kind::Exited);
  EXPECT_EQ(ended->status.code_or_minus_one(), 0);
  EXPECT_TRUE(first_out.wait_for("Daemon stopped: the MCP servers it left unstarted are approved now"));
  Question fourth = ask_in(project, {"-q", "fourth"});
  EXPECT_NE(fourth.out.find("echo: fourth"), std::string::npos) << fourth.out;
  EXPECT_EQ(fourth.out.find("MCP"), std::string::npos) << fourth.out;
  EXPECT_EQ(fourth.out.find("YelkMgr"), std::string::npos) << "answered by the daemon: " << fourth.out;
}

}  // namespace
}  // namespace torvik::sandbox
