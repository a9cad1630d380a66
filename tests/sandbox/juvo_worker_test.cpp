// The real `juvo` running a shell command in a worker, as users meet it:
// the worker's private temporary folder goes however juvo ends (a signal,
// Ctrl+C on a terminal, a command that shut a folder to its owner), the
// next start removes what a juvo killed outright left while another juvo's
// folder stays, and Python's multiprocessing works inside. The model is the
// fake chat service, which asks for one shell call and then answers.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "console/console_child.h"
#include "platform/environment.h"
#include "platform/landlock.h"
#include "platform/process.h"
#include "sandbox/policy_file.h"
#include "support/fake_chat_server.h"
#include "support/temp_home.h"
#include "utils/json.h"

namespace torvik::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using torvik::testing::ConsoleChild;
using torvik::testing::FakeAnswer;
using torvik::testing::TempHome;

constexpr const char* kNobody = "65534";

// The worker's temporary folders in `tmp`.
std::vector<fs::path> temp_folders(const fs::path& tmp) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tmp, ec)) {
    if (entry.path().filename().string().starts_with("juvo-sandbox-")) found.push_back(entry.path());
  }
  return found;
}

// Waits up to a minute until a temporary folder in `tmp` holds `name`
// (written by the command once it runs); that folder.
std::optional<fs::path> wait_for_running_command(const fs::path& tmp, const std::string& name = "running") {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const fs::path& folder : temp_folders(tmp)) {
      std::error_code ec;
      if (fs::exists(folder / name, ec)) return folder;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

class JuvoWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto abi = platform::landlock_abi_version();
    if (!abi) GTEST_SKIP() << "Landlock is not available on this kernel: " << abi.error().message();
    // The programs the command runs come from the system, whatever the
    // developer's PATH holds (the worker reaches only system folders).
    platform::env::set("PATH", "/usr/local/bin:/usr/bin:/bin");
    platform::env::set("NO_COLOR", "1");
    platform::env::set("TERM", "xterm");
  }

  // A user's set-up: HOME with a configuration that talks to the fake chat
  // service and a policy "p" running the shell tool with the work folder
  // granted, and a temporary folder of its own (TMPDIR).
  struct User {
    fs::path home;
    fs::path work;
    fs::path tmp;
    bool ordinary = false;  // runs as user 65534 (the tests run as root)
  };

  User make_user(const std::string& name, const torvik::testing::FakeChatServer& chat,
                 bool as_ordinary_user = false) {
    User user;
    const fs::path base = home_.root() / name;
    user.home = base / "home";
    user.work = base / "work";
    user.tmp = base / "tmp";
    fs::create_directories(user.work);
    fs::create_directories(user.tmp);
    const fs::path config = user.home / "AppData/Local/juvo";
    torvik::testing::write_file(config / "config.toml",
                                "model_name = \"test-model\"\nmodel_provider = \"openai\"\n"
                                "api_key = \"sk-test\"\nbase_url = \"" +
                                    chat.base_url() + "\"\n[scheduler]\nenabled = false\n");
    SandboxPoliciesFile policies;
    SandboxPolicy policy;
    policy.name = "p";
    policy.sandboxed_tools = {"shell"};
    policy.fs_allow = {{user.work.string(), "rw", true}};
    policies.policies[policy.name] = policy;
    EXPECT_TRUE(save_sandbox_policies_file(config / "sandbox_policies.toml", policies));
    user.ordinary = as_ordinary_user && ::geteuid() == 0;
    if (user.ordinary) {
      fs::permissions(home_.root(), fs::perms(0711));
      for (const auto& entry : fs::recursive_directory_iterator(base)) {
        EXPECT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
      }
      EXPECT_EQ(::chown(base.c_str(), 65534, 65534), 0);
    }
    return user;
  }

  // Starts juvo for `user` in its work folder: `-q go` unless `interactive`.
  std::unique_ptr<ConsoleChild> start_juvo(const User& user, ConsoleChild::Stdio stdio,
                                           bool interactive = false) {
    platform::env::set("HOME", user.home.string());
    platform::env::set("TMPDIR", user.tmp.string());
    fs::current_path(user.work);
    std::vector<std::string> args = {"--no-daemon", "--sandbox-policy", "p"};
    if (!interactive) args.insert(args.end(), {"-q", "go"});
    if (!user.ordinary) return std::make_unique<ConsoleChild>(stdio, JUVO_BINARY_PATH, args);
    auto setpriv = platform::find_system_program("setpriv");
    EXPECT_TRUE(setpriv) << "setpriv (util-linux) is needed to run juvo as an ordinary user";
    std::vector<std::string> as_user = {"--reuid",        kNobody, "--regid",       kNobody,
                                        "--clear-groups", "--",    JUVO_BINARY_PATH};
    as_user.insert(as_user.end(), args.begin(), args.end());
    return std::make_unique<ConsoleChild>(stdio, setpriv.value_or("setpriv"), as_user);
  }

  // The model's next answer on `chat` asks for the shell command `command`;
  // the one after it ends the task.
  static void ask_for(torvik::testing::FakeChatServer& chat, const std::string& command) {
    chat.push_chat(FakeAnswer::streamed_tool_call("shell", json::Json{{"command", command}}.dump()));
    chat.push_chat(FakeAnswer::streamed_text("done"));
  }

  TempHome home_;
  torvik::testing::FakeChatServer chat_;
};

TEST_F(JuvoWorkerTest, TheTemporaryFolderGoesHoweverJuvoEnds) {
  const std::string long_command = "touch \"$TMPDIR/running\"; sleep 120";
  struct Case {
    std::string name;
    ConsoleChild::Stdio stdio;
    bool interactive;
    std::string command;
    // What the user does while the command runs; nothing for a command that ends.
    std::function<void(ConsoleChild&)> act;
    bool ordinary_user;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", ConsoleChild::Stdio::Pipes, false, long_command, [](ConsoleChild& c) { c.terminate(); },
       false},
      {"SIGINT", ConsoleChild::Stdio::Pipes, false, long_command, [](ConsoleChild& c) { c.interrupt(); },
       false},
      {"Ctrl+C on a terminal", ConsoleChild::Stdio::Terminal, false, long_command,
       [](ConsoleChild& c) { c.send("\x03"); }, false},
      {"Ctrl+C in the interactive console", ConsoleChild::Stdio::Terminal, true, long_command,
       [](ConsoleChild& c) { c.send("\x03"); }, false},
      {"SIGTERM, as an ordinary user", ConsoleChild::Stdio::Pipes, false, long_command,
       [](ConsoleChild& c) { c.terminate(); }, true},
      {"a folder the command shut to its owner, as an ordinary user", ConsoleChild::Stdio::Pipes, false,
       "mkdir -p \"$TMPDIR/shut/inner\" && touch \"$TMPDIR/shut/inner/f\" && chmod 0 \"$TMPDIR/shut/inner\" "
       "\"$TMPDIR/shut\"",
       nullptr, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    torvik::testing::FakeChatServer chat;  // answers of this case only
    User user = make_user(fmt::format("user{}", index++), chat, c.ordinary_user);
    ask_for(chat, c.command);
    auto juvo = start_juvo(user, c.stdio, c.interactive);
    if (c.interactive) {
      ASSERT_TRUE(juvo->wait_for("Interactive Mode", 60s)) << juvo->output();
      juvo->send("go\r");
    }
    if (c.act) {
      ASSERT_TRUE(wait_for_running_command(user.tmp)) << juvo->output() << juvo->errors();
      c.act(*juvo);
    }
    EXPECT_TRUE(juvo->wait_exit(60s).has_value()) << juvo->output() << juvo->errors();
    EXPECT_TRUE(temp_folders(user.tmp).empty()) << juvo->output() << juvo->errors();
  }
}

TEST_F(JuvoWorkerTest, TheNextStartRemovesWhatAKilledJuvoLeftAndLeavesARunningOnesFolder) {
  // Two juvo processes of one user share the system temporary folder.
  User user = make_user("shared", chat_);

  // One runs a long command; another is killed outright during one.
  chat_.push_chat(FakeAnswer::streamed_tool_call(
      "shell", json::Json{{"command", "touch \"$TMPDIR/running-a\"; sleep 120"}}.dump()));
  auto running = start_juvo(user, ConsoleChild::Stdio::Pipes);
  auto running_folder = wait_for_running_command(user.tmp, "running-a");
  ASSERT_TRUE(running_folder) << running->output() << running->errors();

  chat_.push_chat(FakeAnswer::streamed_tool_call(
      "shell", json::Json{{"command", "touch \"$TMPDIR/running-b\"; sleep 120"}}.dump()));
  platform::SpawnOptions options;
  options.program = JUVO_BINARY_PATH;
  options.args = {"--no-daemon", "--sandbox-policy", "p", "-q", "go"};
  options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::StdioMode::Null;
  auto killed = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(killed) << killed.error().message;
  auto killed_folder = wait_for_running_command(user.tmp, "running-b");
  ASSERT_TRUE(killed_folder);
  ASSERT_EQ(::kill(static_cast<pid_t>(killed->pid()), SIGKILL), 0);
  auto waited = killed->wait(std::chrono::steady_clock::now() + 60s);
  EXPECT_TRUE(waited && waited->kind == platform::WaitResult::Kind::Exited);
  EXPECT_TRUE(fs::exists(*killed_folder)) << "nothing could remove it yet";

  // The next start removes the killed one's folder, not the running one's.
  ask_for(chat_, "echo next");
  auto next = start_juvo(user, ConsoleChild::Stdio::Pipes);
  EXPECT_EQ(next->wait_exit(60s), 0) << next->output() << next->errors();
  EXPECT_FALSE(fs::exists(*killed_folder)) << next->output() << next->errors();
  EXPECT_TRUE(fs::exists(*running_folder / "running-a"));

  running->terminate();
  EXPECT_TRUE(running->wait_exit(60s).has_value());
  EXPECT_TRUE(temp_folders(user.tmp).empty());
}

TEST_F(JuvoWorkerTest, PythonMultiprocessingRunsInside) {
  User user = make_user("python", chat_);
  ask_for(
      chat_,
      "python3 -c \"import multiprocessing as m\nlock = m.Lock()\nwith lock:\n    q = m.Queue()\n    "
      "p = m.Process(target=q.put, args=(42,))\n    p.start()\n    print('multiprocessing', q.get())\n    "
      "p.join()\"");
  auto juvo = start_juvo(user, ConsoleChild::Stdio::Pipes);
  EXPECT_EQ(juvo->wait_exit(60s), 0) << juvo->output() << juvo->errors();
  // What the shell tool answered goes back to the model with the next request.
  const auto requests = chat_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("multiprocessing 42"), std::string::npos) << requests[1].body;
}

// One task through juvo, as root and as an ordinary user: the command opens
// a set-user-ID program of the user's in the grant to map it and change it
// in place (refused; the program stays as it was, with its bit), keeps a SQLite
// database in WAL mode (a shared mapping that must work), works on a
// set-group-ID folder as anywhere else, and nests folders 300 deep in its
// temporary folder, which still goes with the worker; a folder of the
// user's whose name looks like a worker's stays through the next start.
TEST_F(JuvoWorkerTest, SetIdProgramsSharedFoldersAndDeepTemporaryFolders) {
  const std::string command =
      "python3 -c \"import mmap, os\ntry:\n    fd = os.open('prog', os.O_RDWR)\n    m = mmap.mmap(fd, 0)\n"
      "    m[0:4] = b'JUVO'\n    m.flush()\n    print('prog mapped')\nexcept OSError as e:\n"
      "    print('prog refused', e.errno)\"; "
      "python3 -c \"import sqlite3\nc = sqlite3.connect('db')\nc.execute('pragma journal_mode=wal')\n"
      "c.execute('create table t(x)')\nc.execute('insert into t values (1)')\nc.commit()\n"
      "print('sqlite', c.execute('select count(*) from t').fetchone()[0])\"; "
      "umask 022 && mkdir -p shared/a/b && touch shared/a/b/f && chmod -R g+w shared && chmod 755 shared/a && "
      "cp -a shared/a copied && "
      "python3 -c \"import shutil\nshutil.copytree('shared/a', 'copied-py')\" && "
      "stat -c 'mode-%n-%a' shared shared/a shared/a/b shared/a/b/f copied copied-py; "
      "d=\"$TMPDIR\"; for i in $(seq 300); do d=\"$d/d\"; done; mkdir -p \"$d\" && touch \"$d/f\" && "
      "echo deep-made";
  for (const bool ordinary : {false, true}) {
    SCOPED_TRACE(ordinary ? "an ordinary user" : "the tests' user");
    torvik::testing::FakeChatServer chat;
    User user = make_user(ordinary ? "ordinary" : "own", chat, ordinary);
    const uid_t owner = user.ordinary ? 65534 : ::geteuid();
    const gid_t group = user.ordinary ? 65534 : ::getegid();
    const fs::path program = user.work / "prog";
    fs::copy_file("/bin/true", program);
    fs::create_directories(user.work / "shared");
    const fs::path photos = user.tmp / "juvo-sandbox-photos";
    fs::create_directories(photos);
    torvik::testing::write_file(photos / "holiday.jpg", "jpeg");
    for (const fs::path& path : {program, user.work / "shared", photos, photos / "holiday.jpg"}) {
      ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
    }
    fs::permissions(program, fs::perms(04755));
    fs::permissions(user.work / "shared", fs::perms(02775));
    const std::string original = torvik::testing::read_file(program);

    ask_for(chat, command);
    auto juvo = start_juvo(user, ConsoleChild::Stdio::Pipes);
    EXPECT_EQ(juvo->wait_exit(120s), 0) << juvo->output() << juvo->errors();
    const auto requests = chat.requests();
    ASSERT_GE(requests.size(), 2u) << juvo->output() << juvo->errors();
    const std::string& answered = requests[1].body;
    for (const char* expected :
         {"prog refused 1", "sqlite 1", "mode-shared-2775", "mode-shared/a-2755", "mode-shared/a/b-2775",
          "mode-shared/a/b/f-664", "mode-copied-2755", "mode-copied-py-2755", "deep-made"}) {
      EXPECT_NE(answered.find(expected), std::string::npos) << expected << " in " << answered;
    }
    EXPECT_EQ(torvik::testing::read_file(program), original);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    // Only the user's own look-alike folder is left, through the next start.
    EXPECT_EQ(temp_folders(user.tmp), std::vector<fs::path>{photos});
    ask_for(chat, "echo next");
    auto next = start_juvo(user, ConsoleChild::Stdio::Pipes);
    EXPECT_EQ(next->wait_exit(60s), 0) << next->output() << next->errors();
    EXPECT_EQ(temp_folders(user.tmp), std::vector<fs::path>{photos});
    EXPECT_EQ(torvik::testing::read_file(photos / "holiday.jpg"), "jpeg");
  }
}

// Everything juvo's log files under `home` hold.
std::string log_text(const fs::path& home) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home / "AppData/Local/juvo/logs", ec))
    text += torvik::testing::read_file(entry.path());
  return text;
}

// What a worker and the programs it runs write reaches the user's terminal
// only through juvo's display, with its control characters made visible:
// a command holding a title sequence and a program writing sequences on
// its standard error, a background job that fails with such an error
// output, and a background script that clears the screen and draws a fake
// question while juvo asks the user about a command. The worker's own
// lines go to the log, never to the console.
TEST_F(JuvoWorkerTest, NothingAWorkerWritesReachesTheTerminalRaw) {
  User user = make_user("raw", chat_);
  torvik::testing::write_file(user.work / "thesis.txt", "my thesis\n");
  const std::string title = "\x1b]0;TITLE-RAW\x07";
  const std::string clear = "\x1b[2J\x1b[H";
  chat_.push_chat(FakeAnswer::streamed_tool_call(
      "shell",
      json::Json{{"command", "echo '" + title + "'; printf '" + clear + "ERR-RAW' >&2; exit 3"}}.dump()));
  chat_.push_chat(FakeAnswer::streamed_tool_call(
      "shell", json::Json{{"command", "sleep 3; printf '" + clear + "FAKE-QUESTION [y/N/q]' >&2; exit 1"},
                          {"run_in_background", true}}
                   .dump()));
  chat_.push_chat(FakeAnswer::streamed_tool_call("shell", json::Json{{"command", ": > thesis.txt"}}.dump()));
  chat_.push_chat(FakeAnswer::streamed_text("done"));
  auto juvo = start_juvo(user, ConsoleChild::Stdio::Terminal, true);
  ASSERT_TRUE(juvo->wait_for("Interactive Mode", 60s)) << juvo->output();
  juvo->send("go\r");
  ASSERT_TRUE(juvo->wait_for("是否继续执行？[y/N/q]", 60s)) << juvo->output();
  // The background script ends while the question is shown.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (log_text(user.home).find("Error preview") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  juvo->send("n\r");
  ASSERT_TRUE(juvo->wait_for("done", 60s)) << juvo->output();
  ASSERT_TRUE(juvo->wait_for(">>> ", 60s)) << juvo->output();
  juvo->send("exit\r");
  EXPECT_EQ(juvo->wait_exit(60s), 0) << juvo->output();

  const std::string shown = juvo->output();
  for (const std::string& raw : {std::string("\x1b]"), std::string("\x1b[2J"), std::string("\x1b[H")}) {
    EXPECT_EQ(shown.find(raw), std::string::npos) << "raw sequence reached the terminal:\n" << shown;
  }
  // The fake question shows only where juvo shows the model's command.
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("FAKE-QUESTION") != std::string::npos) {
      EXPECT_NE(line.find("printf '^[[2J^[[HFAKE-QUESTION"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(shown.find("juvo_stderr"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("[info]"), std::string::npos) << shown;
  EXPECT_EQ(torvik::testing::read_file(user.work / "thesis.txt"), "my thesis\n");
  // The worker's lines are in the log, their control characters visible.
  const std::string logged = log_text(user.home);
  for (const char* part :
       {"正在执行命令", "Shell command failed", "ERR-RAW", "Error preview", "FAKE-QUESTION"})
    EXPECT_NE(logged.find(part), std::string::npos) << part << " not in the log:\n" << logged;
  EXPECT_EQ(logged.find('\x1b'), std::string::npos) << logged;
}

}  // namespace
}  // namespace torvik::sandbox
