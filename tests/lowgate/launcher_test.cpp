#include "launcher.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/utf16.h"

namespace torvik::lowgate {
namespace {

using midspawn::utf16_to_utf8;

// A recording LauncherSystem. Calls named in `fail` fail with the code in
// `codes` (5 unless given); every handle, SID and ACL it hands out is
// tracked so that each run can be checked for leaks and double closes.
class FakeLauncherSystem final : public LauncherSystem {
 public:
  std::set<std::string> fail;
  std::map<std::string, SysError> codes;
  std::string err;
  std::map<std::u16string, std::u16string> env;
  std::map<std::u16string, std::uint32_t> files;
  std::deque<WaitOutcome> wait_results;
  std::uint32_t exit_code = 3;

  std::vector<std::string> calls;
  std::set<Handle> handles;
  std::map<Handle, int> closes;
  std::set<Handle> sids;
  std::map<Handle, int> freed_sids;
  std::set<Handle> acls;
  std::map<Handle, int> freed_acls;
  Handle process_token = 0;
  Handle restricted = 0;
  Handle duplicate = 0;
  Handle admin_sid = 0;
  Handle admin_group_sid = 0;
  std::vector<Handle> disabled_sids;
  std::vector<Handle> labelled_tokens;
  std::vector<std::u16string> labelled_dirs;
  std::string created_by;  // "", "CreateProcessAsUserW" or "CreateProcessW"
  Handle child_token = 0;
  std::u16string child_command_line;
  Handle child_process = 0;
  bool resumed = false;
  int terminated = 0;
  std::vector<std::uint32_t> waits;
  std::uint32_t job_limit = 0;

  void write_error(const std::u16string& text) override { err += utf16_to_utf8(text); }
  std::optional<std::u16string> environment_variable(std::u16string_view name) override {
    auto found = env.find(std::u16string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  }
  SysError open_process_token(Handle& token) override {
    if (SysError e = step("OpenProcessToken")) return e;
    token = process_token = make();
    return 0;
  }
  std::uint32_t query_token_groups_size(Handle token, SysError& error) override {
    EXPECT_EQ(token, process_token);
    error = step("GetTokenInformation(size)");
    return error != 0 ? 0 : 256;
  }
  SysError read_token_groups(Handle token, std::uint32_t size, std::vector<TokenGroup>& groups) override {
    EXPECT_EQ(token, process_token);
    EXPECT_EQ(size, 256u);
    if (SysError e = step("GetTokenInformation")) return e;
    admin_group_sid = 9001;
    groups = {
        {9000, 0x7},             // an ordinary group
        {admin_group_sid, 0xF},  // the admin group, enabled
        {9002, 0x10},            // the admin group, already deny-only
        {9003, 0xC0000007},      // the logon id
        {9004, 0x20},            // the integrity label
    };
    return 0;
  }
  SysError allocate_admin_sid(Handle& sid) override {
    if (SysError e = step("AllocateAndInitializeSid(admin)")) return e;
    sid = admin_sid = make_sid();
    return 0;
  }
  bool equal_sid(Handle a, Handle b) override {
    EXPECT_EQ(b, admin_sid);
    // 9002 is the admin group too, but deny-only, so it is never asked about.
    EXPECT_NE(a, 9002);
    return a == admin_group_sid || a == 9002;
  }
  SysError create_restricted_token(Handle token, const std::vector<Handle>& disabled, Handle& out) override {
    EXPECT_EQ(token, process_token);
    disabled_sids = disabled;
    if (SysError e = step("CreateRestrictedToken")) return e;
    out = restricted = make();
    return 0;
  }
  SysError duplicate_token(Handle token, Handle& out) override {
    EXPECT_EQ(token, process_token);
    if (SysError e = step("DuplicateTokenEx")) return e;
    out = duplicate = make();
    return 0;
  }
  SysError allocate_low_sid(Handle& sid) override {
    if (SysError e = step("AllocateAndInitializeSid(low)")) return e;
    sid = make_sid();
    return 0;
  }
  SysError set_token_integrity(Handle token, Handle sid) override {
    EXPECT_TRUE(sids.contains(sid) && !freed_sids.contains(sid));
    if (SysError e = step("SetTokenInformation")) return e;
    labelled_tokens.push_back(token);
    return 0;
  }
  void free_sid(Handle sid) override {
    EXPECT_TRUE(sids.contains(sid));
    ++freed_sids[sid];
  }
  SysError file_attributes(const std::u16string& path, std::uint32_t& attributes) override {
    auto found = files.find(path);
    if (found == files.end()) return 2;
    attributes = found->second;
    return 0;
  }
  SysError set_entries_in_acl(Handle sid, Handle& acl) override {
    EXPECT_TRUE(sids.contains(sid) && !freed_sids.contains(sid));
    if (SysError e = step("SetEntriesInAclW")) return e;
    acl = next_++;
    acls.insert(acl);
    return 0;
  }
  SysError set_named_security_label(const std::u16string& path, Handle acl) override {
    EXPECT_TRUE(acls.contains(acl) && !freed_acls.contains(acl));
    if (SysError e = step("SetNamedSecurityInfoW")) return e;
    labelled_dirs.push_back(path);
    return 0;
  }
  void free_acl(Handle acl) override {
    EXPECT_TRUE(acls.contains(acl));
    ++freed_acls[acl];
  }
  SysError create_process_as_user(Handle token, std::u16string& line, CreatedProcess& created) override {
    child_token = token;
    return create("CreateProcessAsUserW", line, created);
  }
  SysError create_process(std::u16string& line, CreatedProcess& created) override {
    child_token = 0;
    return create("CreateProcessW", line, created);
  }
  SysError create_job_object(Handle& job) override {
    if (SysError e = step("CreateJobObjectW")) return e;
    job = make();
    return 0;
  }
  SysError set_job_extended_limit(Handle, std::uint32_t max_processes) override {
    job_limit = max_processes;
    return step("SetInformationJobObject(ExtendedLimit)");
  }
  SysError set_job_ui_restrictions(Handle) override {
    return step("SetInformationJobObject(UIRestrictions)");
  }
  SysError assign_process_to_job(Handle, Handle process) override {
    EXPECT_EQ(process, child_process);
    EXPECT_FALSE(resumed) << "the child must be in its job before it runs";
    return step("AssignProcessToJobObject");
  }
  SysError resume_thread(Handle) override {
    calls.push_back("ResumeThread");
    resumed = true;
    return 0;
  }
  WaitOutcome wait_for_process(Handle process, std::uint32_t milliseconds) override {
    EXPECT_EQ(process, child_process);
    waits.push_back(milliseconds);
    if (wait_results.empty()) return WaitOutcome{};
    WaitOutcome next = wait_results.front();
    wait_results.pop_front();
    return next;
  }
  SysError exit_code_process(Handle, std::uint32_t& code) override {
    code = exit_code;
    return 0;
  }
  SysError terminate_process(Handle process, std::uint32_t code) override {
    EXPECT_EQ(process, child_process);
    EXPECT_EQ(code, 1u);
    ++terminated;
    return 0;
  }
  void close_handle(Handle handle) override {
    EXPECT_TRUE(handles.contains(handle)) << "closing a handle never made: " << handle;
    ++closes[handle];
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string line;
    for (char c : err) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    EXPECT_EQ(line, "") << "every message ends with a line break";
    return out;
  }
  void expect_everything_released() const {
    for (Handle h : handles) EXPECT_EQ(closes.contains(h) ? closes.at(h) : 0, 1) << "handle " << h;
    for (Handle s : sids) EXPECT_EQ(freed_sids.contains(s) ? freed_sids.at(s) : 0, 1) << "SID " << s;
    for (Handle a : acls) EXPECT_EQ(freed_acls.contains(a) ? freed_acls.at(a) : 0, 1) << "ACL " << a;
  }

 private:
  SysError step(const std::string& name) {
    calls.push_back(name);
    if (!fail.contains(name)) return 0;
    return codes.contains(name) ? codes.at(name) : 5;
  }
  SysError create(const std::string& name, std::u16string& line, CreatedProcess& created) {
    if (SysError e = step(name)) return e;
    created_by = name;
    child_command_line = line;
    created.process = child_process = make();
    created.thread = make();
    created.pid = 4321;
    return 0;
  }
  Handle make() {
    Handle h = next_++;
    handles.insert(h);
    return h;
  }
  Handle make_sid() {
    Handle s = next_++;
    sids.insert(s);
    return s;
  }
  Handle next_ = 100;
};

struct Row {
  std::string name;
  std::vector<std::u16string> options;
  std::set<std::string> fail;
  std::map<std::string, SysError> codes;
  std::vector<std::string> lines;
  std::uint32_t status;
  std::string created_by;
  bool resumed;
  int terminated = 0;
};

const std::string kNoCommand = "";

TEST(LauncherSequenceTest, EveryFailureAndFallbackInOrder) {
  const std::vector<Row> rows = {
      {"plain run", {}, {}, {}, {}, 3, "CreateProcessAsUserW", true},
      {"process token", {}, {"OpenProcessToken"}, {}, {"[lowgate] OpenProcessToken failed: 5"}, 1, "", false},
      {"groups size",
       {u"--restricted-token"},
       {"GetTokenInformation(size)"},
       {{"GetTokenInformation(size)", 87}},
       {"[lowgate] GetTokenInformation(TokenGroups) size query failed: 87",
        "[lowgate] Failed to create restricted token"},
       1,
       "",
       false},
      {"groups read",
       {u"--restricted-token"},
       {"GetTokenInformation"},
       {},
       {"[lowgate] GetTokenInformation(TokenGroups) failed: 5",
        "[lowgate] Failed to create restricted token"},
       1,
       "",
       false},
      {"restricted token",
       {u"--restricted-token"},
       {"CreateRestrictedToken"},
       {},
       {"[lowgate] CreateRestrictedToken failed: 5", "[lowgate] Failed to create restricted token"},
       1,
       "",
       false},
      {"admin SID unavailable",
       {u"--restricted-token"},
       {"AllocateAndInitializeSid(admin)"},
       {},
       {},
       3,
       "CreateProcessAsUserW",
       true},
      {"duplicate token",
       {u"--low-il"},
       {"DuplicateTokenEx"},
       {},
       {"[lowgate] DuplicateTokenEx failed: 5"},
       1,
       "",
       false},
      {"low SID",
       {u"--low-il"},
       {"AllocateAndInitializeSid(low)"},
       {},
       {"[lowgate] AllocateAndInitializeSid failed: 5", "[lowgate] Failed to set Low IL"},
       1,
       "",
       false},
      {"low label",
       {u"--low-il"},
       {"SetTokenInformation"},
       {{"SetTokenInformation", 1300}},
       {"[lowgate] SetTokenInformation(TokenIntegrityLevel) failed: 1300", "[lowgate] Failed to set Low IL"},
       1,
       "",
       false},
      {"fallback without reduction",
       {},
       {"CreateProcessAsUserW"},
       {{"CreateProcessAsUserW", 1314}},
       {"[lowgate] CreateProcessAsUser failed: 1314",
        "[lowgate] Hint: SeAssignPrimaryTokenPrivilege required. Try running without --restricted-token.",
        "[lowgate] Falling back to CreateProcessW (no privilege reduction)"},
       3,
       "CreateProcessW",
       true},
      {"fallback fails too",
       {u"--job-object"},
       {"CreateProcessAsUserW", "CreateProcessW"},
       {{"CreateProcessAsUserW", 2}, {"CreateProcessW", 2}},
       {"[lowgate] CreateProcessAsUser failed: 2",
        "[lowgate] Falling back to CreateProcessW (no privilege reduction)",
        "[lowgate] CreateProcessW also failed: 2"},
       1,
       "",
       false},
      {"no fallback with a Low label",
       {u"--low-il"},
       {"CreateProcessAsUserW"},
       {{"CreateProcessAsUserW", 2}},
       {"[lowgate] CreateProcessAsUser failed: 2"},
       1,
       "",
       false},
      {"no fallback with a restricted token",
       {u"--restricted-token"},
       {"CreateProcessAsUserW"},
       {{"CreateProcessAsUserW", 1314}},
       {"[lowgate] CreateProcessAsUser failed: 1314",
        "[lowgate] Hint: SeAssignPrimaryTokenPrivilege required. Try running without --restricted-token."},
       1,
       "",
       false},
      {"job creation",
       {u"--job-object"},
       {"CreateJobObjectW"},
       {},
       {"[lowgate] CreateJobObject failed: 5"},
       1,
       "CreateProcessAsUserW",
       false,
       1},
      {"job limits",
       {u"--job-object"},
       {"SetInformationJobObject(ExtendedLimit)"},
       {},
       {"[lowgate] SetInformationJobObject(ExtendedLimit) failed: 5"},
       1,
       "CreateProcessAsUserW",
       false,
       1},
      {"job UI restrictions",
       {u"--job-object"},
       {"SetInformationJobObject(UIRestrictions)"},
       {},
       {"[lowgate] SetInformationJobObject(UIRestrictions) failed: 5"},
       1,
       "CreateProcessAsUserW",
       false,
       1},
      {"job assignment",
       {u"--job-object"},
       {"AssignProcessToJobObject"},
       {},
       {"[lowgate] AssignProcessToJobObject failed: 5"},
       1,
       "CreateProcessAsUserW",
       false,
       1},
      {"job", {u"--job-object"}, {}, {}, {}, 3, "CreateProcessAsUserW", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeLauncherSystem system;
    system.fail = row.fail;
    system.codes = row.codes;
    std::vector<std::u16string> args = row.options;
    args.insert(args.end(), {u"--", u"child.exe", u"a b"});
    EXPECT_EQ(launcher_main(args, system), row.status);
    EXPECT_EQ(system.lines(), row.lines);
    EXPECT_EQ(system.created_by, row.created_by);
    EXPECT_EQ(system.resumed, row.resumed);
    EXPECT_EQ(system.terminated, row.terminated);
    if (!row.created_by.empty()) {
      EXPECT_EQ(system.child_command_line, u"child.exe \"a b\"");
    }
    system.expect_everything_released();
  }
}

TEST(LauncherSequenceTest, TokensGoToTheChildAsAsked) {
  {
    FakeLauncherSystem system;
    EXPECT_EQ(launcher_main({u"--restricted-token", u"--", u"c"}, system), 3u);
    EXPECT_EQ(system.child_token, system.restricted);
    EXPECT_EQ(system.disabled_sids, std::vector<Handle>{system.admin_group_sid});
    EXPECT_TRUE(system.labelled_tokens.empty());
    system.expect_everything_released();
  }
  {
    FakeLauncherSystem system;
    system.fail = {"AllocateAndInitializeSid(admin)"};
    EXPECT_EQ(launcher_main({u"--restricted-token", u"--", u"c"}, system), 3u);
    EXPECT_EQ(system.child_token, system.restricted);
    EXPECT_TRUE(system.disabled_sids.empty());
  }
  {
    FakeLauncherSystem system;
    EXPECT_EQ(launcher_main({u"--low-il", u"--", u"c"}, system), 3u);
    EXPECT_NE(system.duplicate, 0);
    EXPECT_EQ(system.child_token, system.duplicate);
    EXPECT_EQ(system.labelled_tokens, std::vector<Handle>{system.duplicate});
    system.expect_everything_released();
  }
  {
    FakeLauncherSystem system;
    EXPECT_EQ(launcher_main({u"--low-il", u"--restricted-token", u"--", u"c"}, system), 3u);
    EXPECT_EQ(system.duplicate, 0);
    EXPECT_EQ(system.child_token, system.restricted);
    EXPECT_EQ(system.labelled_tokens, std::vector<Handle>{system.restricted});
    system.expect_everything_released();
  }
  {
    FakeLauncherSystem system;
    EXPECT_EQ(launcher_main({u"--", u"c"}, system), 3u);
    EXPECT_EQ(system.child_token, system.process_token);
  }
}

TEST(LauncherSequenceTest, VerboseRunPrintsEveryStep) {
  FakeLauncherSystem system;
  system.files = {{u"C:\\work", kFileAttributeDirectory}};
  system.exit_code = 0;
  const std::uint32_t status =
      launcher_main({u"--verbose", u"--low-il", u"--restricted-token", u"--job-object", u"--max-processes=7",
                     u"--timeout=9", u"--writable-dir=C:\\work", u"--", u"cmd", u"/c", u"echo a b"},
                    system);
  EXPECT_EQ(status, 0u);
  const std::vector<std::string> expected = {
      "[lowgate] Command: cmd /c \"echo a b\"",
      "[lowgate] Options: lowIL=1 restrictedToken=1 jobObject=1 maxProc=7 timeout=9",
      "[lowgate] Writable dirs: 1",
      "[lowgate] Created restricted token (admin SIDs deny-only, privileges stripped)",
      "[lowgate] Set token to Low Integrity Level",
      "[lowgate] Granted Low IL write to: C:\\work",
      "[lowgate] Assigned process to Job Object (maxProc=7)",
      "[lowgate] Child process started (PID=4321)",
      "[lowgate] Child process exited with code 0",
  };
  EXPECT_EQ(system.lines(), expected);
  EXPECT_EQ(system.labelled_dirs, std::vector<std::u16string>{u"C:\\work"});
  EXPECT_EQ(system.job_limit, 7u);
  EXPECT_EQ(system.waits, std::vector<std::uint32_t>{9000});
  system.expect_everything_released();
}

TEST(LauncherSequenceTest, FolderLabelFailuresWarnAndTheChildStillRuns) {
  struct Case {
    std::string name;
    bool verbose;
    std::set<std::string> fail;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a file",
       false,
       {},
       {"[lowgate] GrantLowIntegrityWrite: not a directory: C:\\f.txt",
        "[lowgate] Warning: Failed to grant Low IL write to: C:\\f.txt"}},
      {"acl",
       false,
       {"SetEntriesInAclW"},
       {"[lowgate] SetEntriesInAcl failed: 5", "[lowgate] Warning: Failed to grant Low IL write to: C:\\d"}},
      {"label",
       false,
       {"SetNamedSecurityInfoW"},
       {"[lowgate] SetNamedSecurityInfo failed for 'C:\\d': 5",
        "[lowgate] Warning: Failed to grant Low IL write to: C:\\d"}},
      {"low SID",
       false,
       {"AllocateAndInitializeSid(low)"},
       {"[lowgate] AllocateAndInitializeSid failed for Low IL: 5",
        "[lowgate] Warning: Failed to grant Low IL write to: C:\\d"}},
      {"missing", false, {}, {"[lowgate] Warning: Failed to grant Low IL write to: C:\\missing"}},
      {"missing, verbose",
       true,
       {},
       {"[lowgate] GrantLowIntegrityWrite: directory does not exist: C:\\missing",
        "[lowgate] Warning: Failed to grant Low IL write to: C:\\missing"}},
      {"empty", false, {}, {"[lowgate] Warning: Failed to grant Low IL write to: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLauncherSystem system;
    system.files = {{u"C:\\d", kFileAttributeDirectory | 0x20}, {u"C:\\f.txt", 0x20}};
    system.fail = c.fail;
    std::u16string dir = c.name == "a file"              ? u"C:\\f.txt"
                         : c.name.starts_with("missing") ? u"C:\\missing"
                         : c.name == "empty"             ? u""
                                                         : u"C:\\d";
    std::vector<std::u16string> args{u"--writable-dir=" + dir, u"--", u"c"};
    if (c.verbose) args.insert(args.begin(), u"--verbose");
    EXPECT_EQ(launcher_main(args, system), 3u);
    std::vector<std::string> lines = system.lines();
    if (c.verbose) lines.erase(lines.begin(), lines.begin() + 3);
    if (c.verbose) lines.resize(lines.size() - 2);  // started, exited
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(system.resumed);
    system.expect_everything_released();
  }
}

TEST(LauncherSequenceTest, EnvironmentFoldersAreLabelledWithoutWarnings) {
  FakeLauncherSystem system;
  system.files = {{u"C:\\d", kFileAttributeDirectory}, {u" C:\\d", kFileAttributeDirectory}, {u"C:\\f", 0}};
  system.env = {{u"ZEMRA_WRITABLE_DIRS", u"C:\\f;;C:\\d; C:\\d;C:\\missing;"}};
  EXPECT_EQ(launcher_main({u"--", u"c"}, system), 3u);
  EXPECT_EQ(system.lines(),
            std::vector<std::string>{"[lowgate] GrantLowIntegrityWrite: not a directory: C:\\f"});
  EXPECT_EQ(system.labelled_dirs, (std::vector<std::u16string>{u"C:\\d", u" C:\\d"}));
  system.expect_everything_released();

  FakeLauncherSystem empty;
  empty.env = {{u"ZEMRA_WRITABLE_DIRS", u""}};
  EXPECT_EQ(launcher_main({u"--", u"c"}, empty), 3u);
  EXPECT_TRUE(empty.labelled_dirs.empty());
}

TEST(LauncherSequenceTest, TimeLimitsAndWaitFailures) {
  {
    FakeLauncherSystem system;
    system.wait_results = {WaitOutcome{WaitOutcome::Kind::TimedOut, 0}};
    EXPECT_EQ(launcher_main({u"--timeout=2", u"--", u"c"}, system), 1u);
    EXPECT_EQ(system.lines(),
              std::vector<std::string>{"[lowgate] Child process timed out after 2 seconds, terminating"});
    EXPECT_EQ(system.waits, std::vector<std::uint32_t>{2000});
    EXPECT_EQ(system.terminated, 1);
    system.expect_everything_released();
  }
  {
    // 4294968 s does not fit a 32-bit millisecond count: it is waited for in
    // two steps instead of wrapping to 704 ms.
    FakeLauncherSystem system;
    system.wait_results = {WaitOutcome{WaitOutcome::Kind::TimedOut, 0},
                           WaitOutcome{WaitOutcome::Kind::TimedOut, 0}};
    EXPECT_EQ(launcher_main({u"--timeout=4294968", u"--", u"c"}, system), 1u);
    EXPECT_EQ(system.waits, (std::vector<std::uint32_t>{4294967294u, 706u}));
    EXPECT_EQ(system.terminated, 1);
  }
  {
    FakeLauncherSystem system;
    system.wait_results = {WaitOutcome{WaitOutcome::Kind::TimedOut, 0}, WaitOutcome{}};
    system.exit_code = 0;
    EXPECT_EQ(launcher_main({u"--timeout=4294968", u"--", u"c"}, system), 0u);
    EXPECT_EQ(system.terminated, 0);
  }
  {
    FakeLauncherSystem system;
    EXPECT_EQ(launcher_main({u"--", u"c"}, system), 3u);
    EXPECT_EQ(system.waits, std::vector<std::uint32_t>{kInfiniteWait});
  }
  {
    FakeLauncherSystem system;
    system.wait_results = {WaitOutcome{WaitOutcome::Kind::Failed, 6}};
    EXPECT_EQ(launcher_main({u"--", u"c"}, system), 1u);
    EXPECT_EQ(system.lines(), std::vector<std::string>{"[lowgate] WaitForSingleObject failed: 6"});
    system.expect_everything_released();
  }
}

TEST(LauncherSequenceTest, ParseFailuresCallNothing) {
  for (const auto& args : std::vector<std::vector<std::u16string>>{{}, {u"-h"}, {u"-x", u"--", u"c"}}) {
    FakeLauncherSystem system;
    EXPECT_EQ(launcher_main(args, system), 1u);
    EXPECT_TRUE(system.calls.empty());
    EXPECT_TRUE(system.err.ends_with("powershell.exe -Command \"Get-Date\"\n"));
  }
}

}  // namespace
}  // namespace torvik::lowgate
