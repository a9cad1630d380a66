#include "core/spawn_steps.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace torvik::midspawn {
namespace {

// Hands out numbered handles and SIDs, fails the call named in `fail`, and
// counts every close, so each path can be checked for leaks and double
// closes.
class FakeSpawnSystem final : public SpawnSystem {
 public:
  std::string fail;
  SysError fail_code = 5;
  std::vector<std::string> calls;
  std::map<SysHandle, int> closes;
  std::set<SysHandle> handles;
  std::set<SysHandle> sids;
  std::set<SysHandle> freed_sids;
  std::set<SysHandle> inheritance_cleared;
  std::u16string command_line;
  std::optional<std::u16string> environment;
  std::optional<std::u16string> cwd;
  SysHandle child_output = 0;
  SysHandle child_error = 0;

  SysError create_pipe(SysHandle& read, SysHandle& write) override {
    if (SysError e = step("CreatePipe")) return e;
    read = make();
    write = make();
    return 0;
  }
  SysError clear_inherit(SysHandle handle) override {
    if (SysError e = step("SetHandleInformation")) return e;
    inheritance_cleared.insert(handle);
    return 0;
  }
  SysError open_process_token(SysHandle& token) override {
    if (SysError e = step("OpenProcessToken")) return e;
    token = make();
    return 0;
  }
  SysError duplicate_token(SysHandle, SysHandle& duplicate) override {
    if (SysError e = step("DuplicateTokenEx")) return e;
    duplicate = make();
    return 0;
  }
  SysError allocate_medium_sid(SysHandle& sid) override {
    if (SysError e = step("AllocateAndInitializeSid")) return e;
    sid = next_++;
    sids.insert(sid);
    return 0;
  }
  SysError set_token_integrity(SysHandle token, SysHandle sid) override {
    EXPECT_TRUE(handles.contains(token));
    EXPECT_TRUE(sids.contains(sid) && !freed_sids.contains(sid));
    return step("SetTokenInformation");
  }
  void free_sid(SysHandle sid) override {
    EXPECT_TRUE(sids.contains(sid));
    EXPECT_FALSE(freed_sids.contains(sid)) << "SID freed twice";
    freed_sids.insert(sid);
  }
  SysError create_process_as_user(SysHandle, std::u16string& line, const std::optional<std::u16string>& env,
                                  const std::optional<std::u16string>& dir, SysHandle out, SysHandle err,
                                  SpawnedProcess& spawned) override {
    command_line = line;
    environment = env;
    cwd = dir;
    child_output = out;
    child_error = err;
    if (SysError e = step("CreateProcessAsUserW")) return e;
    spawned.process = make();
    spawned.thread = make();
    spawned.pid = 4242;
    return 0;
  }
  void close_handle(SysHandle handle) override {
    EXPECT_TRUE(handles.contains(handle)) << "closing a handle never made: " << handle;
    ++closes[handle];
  }

  std::vector<SysHandle> open_handles() const {
    std::vector<SysHandle> open;
    for (SysHandle h : handles) {
      if (!closes.contains(h)) open.push_back(h);
    }
    return open;
  }
  void expect_closed_at_most_once() const {
    for (const auto& [handle, count] : closes) EXPECT_EQ(count, 1) << "handle " << handle;
  }

 private:
  // The second CreatePipe fails when `fail` is "CreatePipe#2".
  SysError step(const std::string& name) {
    calls.push_back(name);
    const int seen = static_cast<int>(std::count(calls.begin(), calls.end(), name));
    if (fail == name || fail == name + "#" + std::to_string(seen)) return fail_code;
    return 0;
  }
  SysHandle make() {
    SysHandle h = next_++;
    handles.insert(h);
    return h;
  }
  SysHandle next_ = 100;
};

MediumSpawnRequest sample_request() {
  MediumSpawnRequest request;
  request.command = u"C:\\Tools\\my tool.exe";
  request.args = {u"a\"b", u""};
  return request;
}

TEST(RunMediumSpawnTest, FailingEachStepReportsItsOperationAndClosesEverything) {
  struct Case {
    std::string fail;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"CreatePipe#1", "CreatePipe(output) failed (error 5)"},
      {"SetHandleInformation#1", "CreatePipe(output) failed (error 5)"},
      {"CreatePipe#2", "CreatePipe(output) failed (error 5)"},
      {"SetHandleInformation#2", "CreatePipe(output) failed (error 5)"},
      {"OpenProcessToken", "OpenProcessToken failed (error 5)"},
      {"DuplicateTokenEx", "DuplicateTokenEx failed (error 5)"},
      {"AllocateAndInitializeSid", "AllocateAndInitializeSid failed (error 5)"},
      {"SetTokenInformation", "SetTokenInformation(Medium IL) failed (error 5)"},
      {"CreateProcessAsUserW", "CreateProcessAsUserW failed (error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    FakeSpawnSystem system;
    system.fail = c.fail;
    const MediumSpawnResult result = run_medium_spawn(system, sample_request());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(system.open_handles(), std::vector<SysHandle>{});
    system.expect_closed_at_most_once();
    EXPECT_EQ(system.sids, system.freed_sids);
    EXPECT_EQ(system.calls.back(), c.fail.substr(0, c.fail.find('#')));
  }
}

TEST(RunMediumSpawnTest, MissingWorkingDirectoryReportsTheSystemCode) {
  FakeSpawnSystem system;
  system.fail = "CreateProcessAsUserW";
  system.fail_code = 267;
  MediumSpawnRequest request = sample_request();
  request.cwd = u"C:\\missing";
  const MediumSpawnResult result = run_medium_spawn(system, request);
  EXPECT_EQ(result.message, "CreateProcessAsUserW failed (error 267)");
  EXPECT_EQ(system.cwd, std::optional<std::u16string>(u"C:\\missing"));
  EXPECT_EQ(system.open_handles(), std::vector<SysHandle>{});
}

TEST(RunMediumSpawnTest, SuccessLeavesOnlyTheCallersHandlesOpen) {
  FakeSpawnSystem system;
  MediumSpawnRequest request = sample_request();
  request.env = {{u"A", u"1"}};
  const MediumSpawnResult result = run_medium_spawn(system, request);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(result.pid, 4242u);
  EXPECT_EQ(system.command_line, u"\"C:\\Tools\\my tool.exe\" \"a\\\"b\" \"\"");
  EXPECT_EQ(system.environment, std::optional<std::u16string>(std::u16string(u"A=1\0\0", 5)));
  EXPECT_EQ(system.cwd, std::nullopt);

  std::vector<SysHandle> open = system.open_handles();
  std::sort(open.begin(), open.end());
  std::vector<SysHandle> expected{result.process, result.stdout_read, result.stderr_read};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(open, expected);
  system.expect_closed_at_most_once();
  // The child got the write ends; only the read ends lost inheritance.
  EXPECT_TRUE(system.closes.contains(system.child_output));
  EXPECT_TRUE(system.closes.contains(system.child_error));
  EXPECT_TRUE(system.inheritance_cleared.contains(result.stdout_read));
  EXPECT_TRUE(system.inheritance_cleared.contains(result.stderr_read));
  EXPECT_FALSE(system.inheritance_cleared.contains(system.child_output));
  EXPECT_EQ(system.sids, system.freed_sids);
}

TEST(RunMediumSpawnTest, NoPairsMeansTheCallersEnvironment) {
  FakeSpawnSystem system;
  const MediumSpawnResult result = run_medium_spawn(system, sample_request());
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(system.environment, std::nullopt);
}

}  // namespace
}  // namespace torvik::midspawn
