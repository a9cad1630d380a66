// Owners, groups and modes of the files that write_file and multi_edit
// write inside a worker, whose user namespace maps only its starter's ids
// and which holds no capability: a file whose owner or group the worker
// cannot give a new file is refused and stays as it is (a rewrite in place
// could be left half done), and a file the worker may not write is refused
// as the worker's other writes are. Then the same through the real
// juvo program with a loopback chat service scripting the model's calls,
// run by root and by an ordinary user, in process and in a worker.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/landlock.h"
#include "platform/process.h"
#include "sandbox/manager.h"
#include "sandbox/policy_file.h"
#include "support/fake_chat_server.h"
#include "support/temp_home.h"
#include "tools/file/multi_edit_tool.h"
#include "tools/file/write_file_tool.h"
#include "utils/json.h"

namespace torvik::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using torvik::testing::FakeAnswer;
using torvik::testing::TempHome;

constexpr uid_t kUser = 1000;
constexpr gid_t kUserGroup = 1000;
constexpr gid_t kUsersGroup = 100;

std::string owner_and_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{}:{} {:04o}", st.st_uid, st.st_gid, st.st_mode & 07777);
}

// The environment the real juvo is started with: this process's, less what
// would change how it runs (logging, question mode, the worker's marks),
// with colours off.
std::vector<std::string> juvo_environment() {
  std::vector<std::string> environment;
  for (const auto& [name, value] : platform::env::snapshot()) {
    if (name != "JUVO_LOG" && name != "QUESTION_MODE" && name.rfind("TORVIK_SANDBOX", 0) != 0)
      environment.push_back(name + "=" + value);
  }
  environment.push_back("NO_COLOR=1");
  return environment;
}

// Makes `path` holding "old\n" with the owner, group and mode given.
void make_owned(const fs::path& path, uid_t owner, gid_t group, unsigned mode) {
  torvik::testing::write_file(path, "old\n");
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
  fs::permissions(path, fs::perms(mode));
}

json::Json edit_params(const fs::path& path) {
  return {{"file_path", path.string()},
          {"edits", json::Json::array({{{"old_string", "old"}, {"new_string", "new"}}})}};
}

bool leaves_temp_files(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(".tmp", 0) == 0) return true;
  }
  return false;
}

bool landlock_available() { return platform::landlock_abi_version().has_value(); }

TEST(WorkerFileOwnerTest, RootsWorkerKeepsOwnersAndRespectsWhatItMayNotWrite) {
  if (!landlock_available()) GTEST_SKIP() << "Landlock is not available on this kernel";
  if (::geteuid() != 0) GTEST_SKIP() << "files of another owner need root to make";
  TempHome home;
  const fs::path grant = home.root() / "grant";
  const fs::path users_folder = grant / "users";
  fs::create_directories(users_folder);
  ASSERT_EQ(::chown(users_folder.c_str(), kUser, kUserGroup), 0);
  SandboxPoliciesFile file;
  SandboxPolicy policy = new_sandbox_policy("owners");
  policy.sandboxed_tools = {"write_file", "multi_edit"};
  policy.fs_allow = {{grant.string(), "rw", true}};
  file.policies[policy.name] = policy;
  ASSERT_TRUE(save_sandbox_policies_file(sandbox_policies_path(), file));
  SandboxManager manager(home.work());
  auto worker = get_or_start_sandbox_worker(manager, "owners");
  ASSERT_TRUE(worker) << worker.error().message();

  struct Case {
    std::string name;
    fs::path path;
    uid_t owner;
    gid_t group;
    unsigned mode;
    std::string tool;
    json::Json params;
    std::string answer;  // "{}" for the path
    bool written;
  };
  auto write = [](const fs::path& path, json::Json extra = json::Json::object()) {
    extra["path"] = path.string();
    extra["content"] = "new\n";
    return extra;
  };
  const fs::path users_file = users_folder / "u.txt";
  const std::vector<Case> cases = {
      {"a user's world-writable file", grant / "u1.txt", kUser, kUserGroup, 0666, "multi_edit",
       edit_params(grant / "u1.txt"),
       "Error: Failed to write file: a new file cannot be given the owner and group of {}: "
       "Invalid argument",
       false},
      {"a user's world-writable file", grant / "u2.txt", kUser, kUserGroup, 0666, "write_file",
       write(grant / "u2.txt"),
       "Error: Failed to create temp file: a new file cannot be given the owner and group of {}: "
       "Invalid argument",
       false},
      // (a folder that takes no new file from the worker)
      {"a user's world-writable file in the user's own folder", users_file, kUser, kUsersGroup, 0666,
       "multi_edit", edit_params(users_file), "Error: Failed to write file: Permission denied", false},
      {"root's own file", grant / "r.txt", 0, 0, 0640, "write_file", write(grant / "r.txt"),
       "Successfully wrote file (atomic): {}", true},
      {"root's read-only file", grant / "ro1.txt", 0, 0, 0444, "write_file", write(grant / "ro1.txt"),
       "Error: Failed to rename temp file: Permission denied", false},
      {"root's read-only file", grant / "ro2.txt", 0, 0, 0444, "write_file",
       write(grant / "ro2.txt", {{"atomic", false}}), "Error: Failed to write file: Permission denied",
       false},
      {"root's read-only file", grant / "ro3.txt", 0, 0, 0444, "multi_edit", edit_params(grant / "ro3.txt"),
       "Error: Failed to write file: Permission denied", false},
      {"a user's file only the user may write", grant / "p.txt", kUser, kUserGroup, 0644, "write_file",
       write(grant / "p.txt"), "Error: Failed to rename temp file: Permission denied", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ", " + c.tool + " " + c.params.dump());
    make_owned(c.path, c.owner, c.group, c.mode);
    const std::string before = owner_and_mode(c.path);
    auto result = call_sandbox_worker(manager, *worker, c.tool, c.params, std::nullopt);
    ASSERT_TRUE(result) << result.error().message();
    const std::string& answer =
        result->success && c.tool == "write_file" ? result->content : result->display_content;
    EXPECT_EQ(answer, fmt::format(fmt::runtime(c.answer), c.path.string()));
    EXPECT_EQ(torvik::testing::read_file(c.path), c.written ? "new\n" : "old\n");
    EXPECT_EQ(owner_and_mode(c.path), before);
    EXPECT_FALSE(leaves_temp_files(c.path.parent_path()));
  }
  stop_sandbox_worker(manager, "owners");
}

// Who may do what with `path`, as getfacl lists it (numeric ids, no
// header): its access ACL, or the entries its mode stands for.
std::string access_of(const fs::path& path) {
  return torvik::testing::program_output("getfacl", {"-cnp", path.string()}).value_or("(getfacl failed)");
}

// A file written by write_file or multi_edit (and its backup), in process
// and in a worker, grants exactly what the old file granted, whatever the
// folder's default ACL would give a new file there: the old file's ACL,
// or none where the old file had none.
TEST(WorkerFileOwnerTest, WrittenFilesGrantWhatTheOldFileGrantedWhateverTheFolderDefaults) {
  TempHome home;
  const fs::path grant = home.root() / "grant";
  fs::create_directories(grant);
  SandboxPoliciesFile file;
  SandboxPolicy policy = new_sandbox_policy("access");
  policy.sandboxed_tools = {"write_file", "multi_edit"};
  policy.fs_allow = {{grant.string(), "rw", true}};
  file.policies[policy.name] = policy;
  ASSERT_TRUE(save_sandbox_policies_file(sandbox_policies_path(), file));
  SandboxManager manager(home.work());
  std::optional<SandboxWorkerPtr> worker;
  if (landlock_available()) {
    auto started = get_or_start_sandbox_worker(manager, "access");
    ASSERT_TRUE(started) << started.error().message();
    worker = *started;
  }
  const auto write_tool = tools::file::create_write_file_tool(home.work().string());
  const auto edit_tool = tools::file::create_multi_edit_tool(home.work().string());

  // The old file: its mode, and the ACL entries setfacl gives it (the
  // worker names only its own user, so the ACL names this one).
  struct Old {
    std::string name;
    unsigned mode;
    std::string acl;
  };
  const std::vector<Old> olds = {
      {"without an ACL", 0640, ""},
      {"with an ACL", 0600, fmt::format("u:{}:r,g::r,o::-", ::geteuid())},
  };
  // The folder's default ACL: one granting another user (nobody) and
  // capping the group below what the old file gives it.
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"a folder without a default ACL", ""},
      {"a folder with a default ACL", "u:65534:rw,g::r-x,o::r"},
  };
  struct Way {
    std::string name;
    std::string tool;
    json::Json extra;
    bool backup;
  };
  const std::vector<Way> ways = {
      {"write_file", "write_file", {{"content", "new\n"}}, false},
      {"multi_edit",
       "multi_edit",
       {{"edits", json::Json::array({{{"old_string", "old"}, {"new_string", "new"}}})}},
       false},
      {"write_file with a backup", "write_file", {{"content", "new\n"}, {"backup", true}}, true},
      {"multi_edit with a backup",
       "multi_edit",
       {{"edits", json::Json::array({{{"old_string", "old"}, {"new_string", "new"}}})}, {"backup", true}},
       true},
  };
  int n = 0;
  int right = 0;
  int rows = 0;
  for (const bool inside : {false, true}) {
    if (inside && !worker) {
      std::printf("(not tried) in a worker: Landlock is not available on this kernel\n");
      continue;
    }
    for (const auto& [folder_name, defaults] : folders) {
      for (const Old& old : olds) {
        for (const Way& way : ways) {
          SCOPED_TRACE(fmt::format("{}, {}, a file {}, {}", inside ? "in a worker" : "in process",
                                   folder_name, old.name, way.name));
          const fs::path folder = grant / fmt::format("case-{}", n++);
          fs::create_directories(folder);
          // The file was there before the folder got its defaults.
          const fs::path path = folder / "f.txt";
          torvik::testing::write_file(path, "old\n");
          fs::permissions(path, fs::perms(old.mode));
          if (!old.acl.empty()) {
            ASSERT_TRUE(torvik::testing::program_output("setfacl", {"-m", old.acl, path.string()}));
          }
          if (!defaults.empty()) {
            ASSERT_TRUE(torvik::testing::program_output("setfacl", {"-d", "-m", defaults, folder.string()}));
          }
          const std::string before = access_of(path);
          json::Json params = way.extra;
          params[way.tool == "write_file" ? "path" : "file_path"] = path.string();
          const tools::Tool& tool = way.tool == "write_file" ? static_cast<const tools::Tool&>(*write_tool)
                                                             : static_cast<const tools::Tool&>(*edit_tool);
          auto result = inside ? call_sandbox_worker(manager, *worker, way.tool, params, std::nullopt)
                               : tool.execute(params, {});
          ASSERT_TRUE(result) << result.error().message();
          EXPECT_TRUE(result->success) << result->display_content;
          EXPECT_EQ(torvik::testing::read_file(path), "new\n");
          std::vector<fs::path> written = {path};
          if (way.backup) written.push_back(folder / "f.txt.bak");
          for (const fs::path& made : written) {
            ++rows;
            const std::string after = access_of(made);
            EXPECT_EQ(after, before) << made;
            if (after == before) ++right;
          }
        }
      }
    }
  }
  std::printf("getfacl of the result right: %d of %d\n", right, rows);
  if (worker) stop_sandbox_worker(manager, "access");
}

// The real juvo, asked once: the model edits kept.txt with multi_edit,
// rewrites it with write_file, then tries to write locked.txt, which its
// owner made read-only; the files, and what the model was told, are
// checked.
class JuvoFileOwnerTest : public ::testing::Test {
 protected:
  struct Runner {
    std::string name;
    bool other_user;  // run by the ordinary user instead of this process's
    std::optional<std::string> policy;
  };

  // The chat messages of role "tool" in the last request.
  static std::vector<std::string> tool_messages(const torvik::testing::FakeChatServer& chat) {
    std::vector<std::string> out;
    auto requests = chat.requests();
    if (requests.empty()) return out;
    json::Json body = json::Json::parse(requests.back().body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) return out;
    for (const json::Json& message : body["messages"]) {
      if (message.value("role", "") == "tool" && message["content"].is_string())
        out.push_back(message["content"].get<std::string>());
    }
    return out;
  }
};

TEST_F(JuvoFileOwnerTest, FilesKeepTheirOwnersAndReadOnlyFilesAreRefusedThroughJuvo) {
  const bool root = ::geteuid() == 0;
  std::vector<Runner> runners = {{"this process's user, in process", false, std::nullopt}};
  if (landlock_available()) runners.push_back({"this process's user, in a worker", false, "owners"});
  if (root) {
    runners.push_back({"an ordinary user, in process", true, std::nullopt});
    if (landlock_available()) runners.push_back({"an ordinary user, in a worker", true, "owners"});
  }
  for (const Runner& runner : runners) {
    SCOPED_TRACE(runner.name);
    TempHome home;
    const uid_t uid = runner.other_user ? kUser : ::geteuid();
    const gid_t gid = runner.other_user ? kUserGroup : ::getegid();
    // Root edits a user's file it may write but cannot give away inside a
    // worker; the user edits a file of theirs that belongs to another of
    // their groups.
    const uid_t kept_owner = root && !runner.other_user ? kUser : uid;
    const gid_t kept_group = runner.other_user ? kUsersGroup : (root ? kUserGroup : gid);
    const fs::path kept = home.work() / "kept.txt";
    const fs::path locked = home.work() / "locked.txt";
    make_owned(kept, kept_owner, kept_group, root && !runner.other_user ? 0666 : 0664);
    make_owned(locked, uid, gid, 0444);
    const std::string kept_before = owner_and_mode(kept);
    // Root writes any file, save inside a worker, where it holds no
    // capability.
    const bool locked_refused = !root || runner.other_user || runner.policy;

    torvik::testing::FakeChatServer chat;
    chat.push_chat(FakeAnswer::streamed_tool_call("multi_edit", json::dump(edit_params(kept))));
    chat.push_chat(FakeAnswer::streamed_tool_call(
        "write_file", json::dump(json::Json{{"path", kept.string()}, {"content", "newer\n"}})));
    chat.push_chat(FakeAnswer::streamed_tool_call(
        "write_file", json::dump(json::Json{{"path", locked.string()}, {"content", "x\n"}})));
    chat.push_chat(FakeAnswer::streamed_text("完成"));
    torvik::testing::write_file(home.home() / "AppData/Local/juvo/config.toml",
                                fmt::format("model_name = \"test-model\"\nmodel_provider = \"openai\"\n"
                                            "api_key = \"sk-test\"\nbase_url = \"{}\"\n",
                                            chat.base_url()));
    std::vector<std::string> args = {"--no-daemon"};
    if (runner.policy) {
      SandboxPoliciesFile file;
      SandboxPolicy policy = new_sandbox_policy(*runner.policy);
      policy.sandboxed_tools = {"write_file", "multi_edit"};
      policy.fs_allow = {{home.work().string(), "rw", true}};
      file.policies[policy.name] = policy;
      ASSERT_TRUE(save_sandbox_policies_file(home.home() / "AppData/Local/juvo/sandbox_policies.toml", file));
      args.insert(args.end(), {"--sandbox-policy", *runner.policy});
    }

    platform::SpawnOptions options;
    options.program = JUVO_BINARY_PATH;
    options.args = args;
    if (runner.other_user) {
      // The user owns the home; the way to it is open.
      fs::permissions(home.root(), fs::perms(0755));
      for (const auto& entry : fs::recursive_directory_iterator(home.home()))
        ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUserGroup), 0);
      ASSERT_EQ(::chown(home.home().c_str(), kUser, kUserGroup), 0);
      ASSERT_EQ(::chown(home.work().c_str(), kUser, kUserGroup), 0);
      options.program = "/usr/bin/setpriv";
      options.args = {fmt::format("--reuid={}", kUser), fmt::format("--regid={}", kUserGroup),
                      fmt::format("--groups={},{}", kUserGroup, kUsersGroup), "--", JUVO_BINARY_PATH};
      options.args.insert(options.args.end(), args.begin(), args.end());
    }
    options.cwd = home.work();
    options.environment = juvo_environment();
    auto child = platform::ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error().message;
    auto input = child->take_stdin();
    auto output = child->take_stdout();
    std::string out;
    std::thread reader([&] { (void)output->read_to_end(out); });
    // The task, a yes to each of the three confirmations, and the end.
    (void)input->write_all("edit the files\ny\ny\ny\nexit\n");
    input->close();
    auto waited = child->wait(std::chrono::steady_clock::now() + 120s);
    const bool exited = waited && waited->kind == platform::WaitResult::Kind::Exited;
    if (!exited) (void)child->kill_tree();
    reader.join();
    ASSERT_TRUE(exited) << out;

    const std::vector<std::string> told = tool_messages(chat);
    ASSERT_EQ(told.size(), 3u) << out;
    // A worker cannot give a new file an owner or group outside its maps:
    // there the file is refused and stays as it is.
    const bool unkept = runner.policy && (root || runner.other_user);
    const std::string cannot_keep = "a new file cannot be given the owner and group of " + kept.string();
    EXPECT_NE(told[0].find(unkept ? "Failed to write file: " + cannot_keep : "\"successful_changes\": 1"),
              std::string::npos)
        << told[0];
    if (unkept) {
      EXPECT_NE(told[1].find("Failed to create temp file: " + cannot_keep), std::string::npos) << told[1];
    } else {
      EXPECT_EQ(told[1], "Successfully wrote file (atomic): " + kept.string());
    }
    EXPECT_NE(told[2].find(locked_refused ? "Failed to rename temp file: Permission denied"
                                          : "Successfully wrote file (atomic)"),
              std::string::npos)
        << told[2];
    EXPECT_EQ(torvik::testing::read_file(kept), unkept ? "old\n" : "newer\n");
    EXPECT_EQ(owner_and_mode(kept), kept_before);
    EXPECT_EQ(torvik::testing::read_file(locked), locked_refused ? "old\n" : "x\n");
    EXPECT_EQ(owner_and_mode(locked), fmt::format("{}:{} 0444", uid, gid));
    EXPECT_FALSE(leaves_temp_files(home.work()));
  }
}

}  // namespace
}  // namespace torvik::sandbox

namespace torvik::sandbox {
namespace {

// Writes the config of a juvo whose model is `chat_url` under `base` (its
// AppData/Local/juvo folder) and, for a policy, a sandbox policy that runs
// multi_edit in a worker allowed to write `work`; answers juvo's arguments.
std::vector<std::string> write_edit_setup(const fs::path& base, const std::string& chat_url,
                                          const std::optional<std::string>& policy_name,
                                          const fs::path& work) {
  torvik::testing::write_file(base / "config.toml",
                              fmt::format("model_name = \"test-model\"\nmodel_provider = \"openai\"\n"
                                          "api_key = \"sk-test\"\nbase_url = \"{}\"\n",
                                          chat_url));
  std::vector<std::string> args = {"--no-daemon"};
  if (policy_name) {
    SandboxPoliciesFile policies_file;
    SandboxPolicy policy = new_sandbox_policy(*policy_name);
    policy.sandboxed_tools = {"multi_edit"};
    policy.fs_allow = {{work.string(), "rw", true}};
    policies_file.policies[policy.name] = policy;
    EXPECT_TRUE(save_sandbox_policies_file(base / "sandbox_policies.toml", policies_file));
    args.insert(args.end(), {"--sandbox-policy", *policy_name});
  }
  return args;
}

// The real juvo, in process and in a worker: the model edits a file with
// multi_edit again and again while another program (an indexer, a backup)
// keeps opening the file by a second name it keeps up to date, which
// breaks the lease each edit takes on the old file. juvo ends as asked
// every run, every edit done, never ended by the lease's signal.
TEST_F(JuvoFileOwnerTest, EditsWhileAnotherProgramOpensTheFileNeverEndJuvo) {
  constexpr int kRuns = 3;
  constexpr int kEdits = 8;
  std::vector<std::optional<std::string>> policies = {std::nullopt};
  if (landlock_available()) policies.push_back("leases");
  int survived = 0;
  int runs = 0;
  for (const auto& policy_name : policies) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(fmt::format("{}, run {}", policy_name ? "in a worker" : "in process", run));
      TempHome home;
      const fs::path file = home.work() / "a.txt";
      torvik::testing::write_file(file, "v0\n");
      torvik::testing::FakeChatServer chat;
      for (int edit = 0; edit < kEdits; ++edit) {
        const json::Json params{
            {"file_path", file.string()},
            {"edits", json::Json::array({{{"old_string", fmt::format("v{}", edit)},
                                          {"new_string", fmt::format("v{}", edit + 1)}}})}};
        chat.push_chat(FakeAnswer::streamed_tool_call("multi_edit", json::dump(params)));
      }
      chat.push_chat(FakeAnswer::streamed_text("完成"));
      const std::vector<std::string> args =
          write_edit_setup(home.home() / "AppData/Local/juvo", chat.base_url(), policy_name, home.work());
      // The other program: links the file's current version to a second
      // name and opens it there, over and over.
      platform::SpawnOptions opener_options;
      opener_options.program = "python3";
      opener_options.args = {"-c",
                             "import os, sys\n"
                             "f, other, tmp = sys.argv[1], sys.argv[2], sys.argv[3]\n"
                             "while True:\n"
                             "    try:\n"
                             "        os.link(f, tmp)\n"
                             "        os.rename(tmp, other)\n"
                             "    except OSError:\n"
                             "        pass\n"
                             "    for _ in range(50):\n"
                             "        try:\n"
                             "            os.close(os.open(other, os.O_RDONLY))\n"
                             "        except OSError:\n"
                             "            pass\n",
                             file.string(), (home.root() / "other.txt").string(),
                             (home.root() / "other.tmp").string()};
      opener_options.stdin_mode = opener_options.stdout_mode = opener_options.stderr_mode =
          platform::StdioMode::Null;
      auto opener = platform::ChildProcess::spawn(opener_options);
      ASSERT_TRUE(opener) << opener.error().message;

      platform::SpawnOptions options;
      options.program = JUVO_BINARY_PATH;
      options.args = args;
      options.cwd = home.work();
      options.environment = juvo_environment();
      auto child = platform::ChildProcess::spawn(options);
      ASSERT_TRUE(child) << child.error().message;
      auto input = child->take_stdin();
      auto output = child->take_stdout();
      std::string out;
      std::thread reader([&] { (void)output->read_to_end(out); });
      std::string answers = "edit the file\n";
      for (int edit = 0; edit < kEdits; ++edit) answers += "y\n";
      (void)input->write_all(answers + "exit\n");
      input->close();
      auto waited = child->wait(std::chrono::steady_clock::now() + 120s);
      if (!waited) (void)child->kill_tree();
      (void)opener->kill_tree();
      (void)opener->wait(std::chrono::steady_clock::now() + 30s);
      reader.join();
      ++runs;
      ASSERT_TRUE(waited) << out;
      const bool ended_as_asked =
          waited->kind == platform::WaitResult::Kind::Exited && waited->status.success();
      EXPECT_TRUE(ended_as_asked) << "ended by signal " << waited->status.signal.value_or(0) << ", code "
                                  << waited->status.code_or_minus_one() << "\n"
                                  << out;
      EXPECT_EQ(torvik::testing::read_file(file), fmt::format("v{}\n", kEdits)) << out;
      if (ended_as_asked && torvik::testing::read_file(file) == fmt::format("v{}\n", kEdits)) ++survived;
    }
  }
  std::printf("juvo runs that ended as asked with every edit done: %d of %d\n", survived, runs);
}

// Two real juvo processes, in process and in a worker, each told by a
// scripted model of its own to edit its own line of one file round after
// round, task after task, at the same time: every edit is answered done
// and is in the file (a lost edit is one answered done that is not).
TEST_F(JuvoFileOwnerTest, TwoJuvoProcessesEditingOneFileAtOnceLoseNoEdit) {
  // Tasks of 25 edits each (a task ends after 30 model calls).
  constexpr int kEditsPerTask = 25;
  constexpr int kEdits = 6 * kEditsPerTask;
  const std::vector<std::string> lines = {"first", "second"};
  std::vector<std::optional<std::string>> policies = {std::nullopt};
  if (landlock_available()) policies.push_back("shared");
  for (const auto& policy_name : policies) {
    SCOPED_TRACE(policy_name ? "in a worker" : "in process");
    int lost = 0;
    int done = 0;
    TempHome home;
    const fs::path file = home.work() / "shared.txt";
    // Each edit puts its number after its line's mark, which every edit
    // finds whatever became of the ones before: "first|2,1,0,".
    torvik::testing::write_file(file, "first|\nsecond|\n");
    std::vector<std::unique_ptr<torvik::testing::FakeChatServer>> chats;
    std::vector<platform::ChildProcess> children;
    std::vector<std::string> outs(lines.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Each juvo has a home of its own, with its own model.
      const fs::path juvo_home = home.root() / fmt::format("home-{}", i);
      const fs::path base = juvo_home / "AppData/Local/juvo";
      auto& chat = *chats.emplace_back(std::make_unique<torvik::testing::FakeChatServer>());
      for (int edit = 0; edit < kEdits; ++edit) {
        const json::Json params{
            {"file_path", file.string()},
            {"edits", json::Json::array({{{"old_string", lines[i] + "|"},
                                          {"new_string", fmt::format("{}|{},", lines[i], edit)}}})}};
        chat.push_chat(FakeAnswer::streamed_tool_call("multi_edit", json::dump(params)));
        if ((edit + 1) % kEditsPerTask == 0) chat.push_chat(FakeAnswer::streamed_text("完成"));
      }
      const std::vector<std::string> args = write_edit_setup(base, chat.base_url(), policy_name, home.work());
      platform::SpawnOptions options;
      options.program = JUVO_BINARY_PATH;
      options.args = args;
      options.cwd = home.work();
      std::vector<std::string> environment = juvo_environment();
      std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("HOME="); });
      environment.push_back("HOME=" + juvo_home.string());
      options.environment = std::move(environment);
      auto child = platform::ChildProcess::spawn(options);
      ASSERT_TRUE(child) << child.error().message;
      children.push_back(std::move(*child));
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
      auto output = children[i].take_stdout();
      readers.emplace_back(
          [&outs, i, output = std::move(output)]() mutable { (void)output->read_to_end(outs[i]); });
      auto input = children[i].take_stdin();
      std::string answers;
      for (int edit = 0; edit < kEdits; ++edit) {
        if (edit % kEditsPerTask == 0) answers += "edit the file\n";
        answers += "y\n";
      }
      (void)input->write_all(answers + "exit\n");
      input->close();
    }
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    std::vector<bool> exited;
    for (auto& child : children) {
      auto waited = child.wait(deadline);
      exited.push_back(waited && waited->kind == platform::WaitResult::Kind::Exited);
      if (!exited.back()) (void)child.kill_tree();
    }
    for (auto& reader : readers) reader.join();

    const std::string text = torvik::testing::read_file(file);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i] + " juvo");
      EXPECT_TRUE(exited[i]) << outs[i];
      // The numbers of the edits answered done, in the order asked, and
      // those the line holds.
      std::set<int> answered_done;
      const std::vector<std::string> told = tool_messages(*chats[i]);
      for (std::size_t edit = 0; edit < told.size(); ++edit)
        if (told[edit].find("\"successful_changes\": 1") != std::string::npos)
          answered_done.insert(static_cast<int>(edit));
      std::set<int> in_file;
      const std::size_t at = text.find(lines[i] + "|");
      if (at != std::string::npos) {
        std::istringstream numbers(
            text.substr(at + lines[i].size() + 1, text.find('\n', at) - at - lines[i].size() - 1));
        for (std::string number; std::getline(numbers, number, ',');)
          in_file.insert(std::atoi(number.c_str()));
      }
      EXPECT_EQ(told.size(), static_cast<std::size_t>(kEdits)) << outs[i];
      EXPECT_EQ(answered_done.size(), static_cast<std::size_t>(kEdits)) << outs[i];
      EXPECT_EQ(in_file, answered_done) << text;
      done += static_cast<int>(answered_done.size());
      for (int edit : answered_done) lost += in_file.contains(edit) ? 0 : 1;
    }
    EXPECT_FALSE(leaves_temp_files(home.work()));
    std::printf("%s: edits answered done %d of %d, of those lost %d\n",
                policy_name ? "in a worker" : "in process", done, kEdits * static_cast<int>(lines.size()),
                lost);
  }
}

}  // namespace
}  // namespace torvik::sandbox
