#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/landlock.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace torvik::platform {
namespace {

using torvik::testing::TempHome;

struct Ran {
  std::string out;
  ExitStatus status;
};

// Runs `script` with /bin/sh under `confinement`; its output and status.
std::expected<Ran, OsError> run_confined(const std::string& script, const Confinement& confinement) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.stdin_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  auto child = ChildProcess::spawn_confined(options, confinement);
  if (!child) return std::unexpected(child.error());
  Ran ran;
  auto out = child->take_stdout();
  EXPECT_TRUE(out->read_to_end(ran.out));
  auto waited = child->wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(waited && waited->kind == WaitResult::Kind::Exited);
  if (waited) ran.status = waited->status;
  return ran;
}

std::vector<LandlockRule> system_rules() {
  std::vector<LandlockRule> rules;
  for (const char* dir : {"/usr", "/lib", "/lib64", "/bin", "/sbin", "/etc"}) {
    rules.push_back({dir, LandlockAccess::ReadExecute});
  }
  rules.push_back({"/proc", LandlockAccess::Read});
  rules.push_back({"/dev/null", LandlockAccess::ReadWrite});
  return rules;
}

TEST(ConfinedSpawnTest, AFailedStepIsReportedAndNothingRuns) {
  TempHome home;
  const auto marker = home.root() / "ran";
  Confinement bad_ruleset;
  bad_ruleset.landlock_ruleset = 987;  // no such descriptor
  auto started = run_confined("touch '" + marker.string() + "'", bad_ruleset);
  ASSERT_FALSE(started);
  // The ruleset is first used when the /proc of the new namespaces gets its rule.
  EXPECT_TRUE(started.error().message.starts_with("landlock_add_rule(/proc): ")) << started.error().message;
  EXPECT_FALSE(std::filesystem::exists(marker));

  SpawnOptions missing;
  missing.program = (home.root() / "no-such-program").string();
  auto not_found = ChildProcess::spawn_confined(missing, Confinement{});
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().code, ENOENT);
}

TEST(ConfinedSpawnTest, ChildKeepsOnlyItsStandardStreams) {
  auto ran = run_confined("ls /proc/self/fd", Confinement{});
  ASSERT_TRUE(ran) << ran.error().message;
  std::istringstream names(ran->out);
  std::string name;
  while (names >> name) EXPECT_LE(std::stoi(name), 3) << ran->out;  // 3: ls's own listing
}

TEST(ConfinedSpawnTest, LandlockLimitsWritesToTheGrantedFolder) {
  auto abi = landlock_abi_version();
  if (!abi) GTEST_SKIP() << "Landlock is not available on this kernel: " << abi.error().message();
  TempHome home;
  const auto granted = home.root() / "granted";
  std::filesystem::create_directories(granted);
  auto rules = system_rules();
  rules.push_back({granted, LandlockAccess::ReadWrite});
  rules.push_back({home.root() / "does-not-exist", LandlockAccess::Read});  // skipped
  auto ruleset = build_landlock_ruleset(rules);
  ASSERT_TRUE(ruleset) << ruleset.error().message();
  Confinement confinement;
  confinement.landlock_ruleset = ruleset->get();
  confinement.writable_places = {{granted, -1}};
  const std::string script = "echo in > '" + (granted / "a").string() + "'; echo out > '" +
                             (home.root() / "b").string() + "'; cat '" + (granted / "a").string() + "'";
  auto ran = run_confined(script, confinement);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->out, "in\n");
  EXPECT_TRUE(std::filesystem::exists(granted / "a"));
  EXPECT_FALSE(std::filesystem::exists(home.root() / "b"));
}

TEST(ConfinedSpawnTest, IsolatedChildHasANetworkNamespaceOfItsOwn) {
  Confinement isolated;
  isolated.isolate_network = true;
  auto inside = run_confined("readlink /proc/self/ns/net", isolated);
  if (!inside && inside.error().message.starts_with("clone: ")) {
    GTEST_SKIP() << "this system refuses a new network namespace: " << inside.error().message;
  }
  ASSERT_TRUE(inside) << inside.error().message;
  auto outside = run_confined("readlink /proc/self/ns/net", Confinement{});
  ASSERT_TRUE(outside) << outside.error().message;
  EXPECT_FALSE(inside->out.empty());
  EXPECT_NE(inside->out, outside->out);
}

// Runs `script` with /bin/sh unconfined; its output.
std::string run_outside(const std::string& script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.stdin_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  auto child = ChildProcess::spawn(options);
  EXPECT_TRUE(child) << child.error().message;
  if (!child) return {};
  std::string out;
  EXPECT_TRUE(child->take_stdout()->read_to_end(out));
  EXPECT_TRUE(child->wait(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  return out;
}

TEST(ConfinedSpawnTest, ChildHasIpcMountsAndProcessListOfItsOwnAndKeepsItsIds) {
  TempHome home;
  const auto own_file = home.root() / "own";
  torvik::testing::write_file(own_file, "x");
  struct Case {
    std::string script;
    bool same_as_outside;
  };
  const Case cases[] = {
      {"readlink /proc/self/ns/ipc", false},
      {"readlink /proc/self/ns/mnt", false},
      {"readlink /proc/self/ns/pid", false},
      {"id -u; id -g", true},
      {"stat -c '%u %g' '" + own_file.string() + "'", true},  // this user's file shows its owner
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto inside = run_confined(c.script, Confinement{});
    ASSERT_TRUE(inside) << inside.error().message;
    EXPECT_TRUE(inside->status.success());
    EXPECT_FALSE(inside->out.empty());
    EXPECT_EQ(inside->out == run_outside(c.script), c.same_as_outside) << inside->out;
  }
  // Only the namespace's own processes: its first one, the shell and ls.
  auto listed = run_confined("cd /proc && ls -d [0-9]*", Confinement{});
  ASSERT_TRUE(listed) << listed.error().message;
  std::istringstream ids(listed->out);
  std::string id;
  int count = 0;
  while (ids >> id) {
    EXPECT_LE(std::stoi(id), 3) << listed->out;
    ++count;
  }
  EXPECT_GE(count, 2) << listed->out;
}

TEST(ConfinedSpawnTest, ItSetsNoSetIdBitAndMakesNoUserNamespaceButKeepsOpenat2) {
  TempHome home;
  const std::string dir = home.root().string();
  struct Case {
    std::string script;
    std::string out;
  };
  const Case cases[] = {
      {"cd '" + dir + "' && cp /bin/true f && { chmod 4755 f || echo refused; } && stat -c %a f",
       "refused\n755\n"},
      {"cd '" + dir + "' && cp /bin/true g && { chmod g+s g || echo refused; } && stat -c %a g",
       "refused\n755\n"},
      // A folder may carry the set-group-ID bit (its new entries take its
      // group), never the set-user-ID one.
      {"cd '" + dir +
           "' && mkdir -m 2750 d && chmod 755 d && stat -c %a d && chmod g-s d && chmod 2711 d && "
           "stat -c %a d && { chmod u+s d || echo refused; } && stat -c %a d",
       "2755\n2711\nrefused\n2711\n"},
      {"cd '" + dir +
           "' && mkdir e && cp /bin/true h && ln -s e link && ln -s h file-link && chmod g+s link && "
           "{ chmod g+s file-link || echo refused; } && stat -c %a e h",
       "refused\n2755\n755\n"},
      {"unshare -U true || echo refused", "refused\n"},
      {"cat /proc/sys/user/max_user_namespaces", "0\n"},
      // The program itself may open with openat2 (the programs a worker
      // starts may not: see refuse_unix_sockets_in_started_programs).
      {"python3 -c \"import ctypes, struct\nhow = struct.pack('QQQ', 0, 0, 0)\n"
       "print('openat2', ctypes.CDLL(None).syscall(437, -100, b'/', how, len(how)) >= 0)\"",
       "openat2 True\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto ran = run_confined(c.script, Confinement{});
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->out, c.out);
  }
}

// Maps a file the way a program inside would change it in place: opened
// as asked (a set-ID file is never opened for writing), mapped shared or
// private, written through the mapping when
// writable, with or without a second thread running, or from a thread of
// its own.
constexpr const char* kMapScript = R"(import mmap, os, sys, threading, time
path, how, kind, prot, threaded = sys.argv[1:]
if threaded == 'threaded':
    threading.Thread(target=time.sleep, args=(2,), daemon=True).start()
try:
    fd = os.open(path, os.O_RDWR if how == 'rw' else os.O_RDONLY)
except OSError as e:
    print('refused', e.errno)
    sys.exit(0)
flags = mmap.MAP_SHARED if kind == 'shared' else mmap.MAP_PRIVATE
access = mmap.PROT_READ | (mmap.PROT_WRITE if prot == 'write' else 0)
def change():
    try:
        m = mmap.mmap(fd, 0, flags, access)
    except OSError as e:
        print('refused', e.errno)
        return
    if prot == 'write':
        m[0:4] = b'JUVO'
        m.flush()
    print('mapped')
if threaded == 'in-thread':
    worker = threading.Thread(target=change)
    worker.start()
    worker.join()
else:
    change()
)";

TEST(ConfinedSpawnTest, NoSetIdProgramIsChangedThroughASharedMapping) {
  TempHome home;
  const std::filesystem::path script = home.root() / "map.py";
  std::ofstream(script) << kMapScript;
  struct Case {
    std::string name;
    unsigned mode;
    std::string how, kind, prot, threaded;
    bool mapped;
  };
  const std::vector<Case> cases = {
      {"set-user-ID, shared, writable", 04755, "rw", "shared", "write", "single", false},
      {"set-user-ID, shared, read-only view of a writable descriptor", 04755, "rw", "shared", "read",
       "single", false},
      {"set-group-ID runnable by its group", 02755, "rw", "shared", "write", "single", false},
      {"set-user-ID, with a second thread", 04755, "rw", "shared", "write", "threaded", false},
      {"set-user-ID, from a second thread", 04755, "rw", "shared", "write", "in-thread", false},
      {"set-user-ID, read-only descriptor", 04755, "ro", "shared", "read", "single", true},
      {"set-user-ID, private copy", 04755, "ro", "private", "write", "single", true},
      // Its group could be given execute (an ACL, a mode change) with the
      // bit kept: as much a set-ID file as the others.
      {"set-group-ID without group execute", 02644, "rw", "shared", "write", "single", false},
      {"an ordinary program", 0755, "rw", "shared", "write", "single", true},
      {"an ordinary program, with a second thread", 0755, "rw", "shared", "write", "threaded", true},
      {"an ordinary program, from a second thread", 0755, "rw", "shared", "write", "in-thread", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = home.root() / "program";
    std::filesystem::remove(file);
    std::ofstream(file) << "#!/bin/sh\necho original\n";
    std::filesystem::permissions(file, std::filesystem::perms(c.mode));
    auto ran = run_confined(fmt::format("python3 '{}' '{}' {} {} {} {}", script.string(), file.string(),
                                        c.how, c.kind, c.prot, c.threaded),
                            Confinement{});
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->out, c.mapped ? "mapped\n" : "refused 1\n");
    const bool changed = torvik::testing::read_file(file).starts_with("JUVO");
    EXPECT_EQ(changed, c.mapped && c.kind == "shared" && c.prot == "write");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "mode";
  }
}

// With every mount read-only but the writable places, a child changes
// nothing elsewhere (no Landlock ruleset here: the mounts alone refuse),
// while a writable place, a file placed writable, its own /dev/shm and the
// memory devices work as before; a place whose path now names another
// object stops the start.
TEST(ConfinedSpawnTest, OutsideTheWritablePlacesNothingChanges) {
  TempHome home;
  const std::filesystem::path place = home.root() / "place";
  const std::filesystem::path elsewhere = home.root() / "elsewhere";
  std::filesystem::create_directories(place / "sub");
  std::filesystem::create_directories(elsewhere);
  torvik::testing::write_file(elsewhere / "f", "text");
  torvik::testing::write_file(home.root() / "single", "text");
  std::filesystem::permissions(elsewhere / "f", std::filesystem::perms(0644));
  Confinement confinement;
  confinement.read_only_outside = true;
  confinement.writable_places = {{place, -1}, {home.root() / "single", -1}};
  struct Case {
    std::string script;
    std::string out;
  };
  const std::vector<Case> cases = {
      {fmt::format("chmod 0666 '{}/f' 2>/dev/null || echo refused", elsewhere.string()), "refused\n"},
      {fmt::format("chmod 0777 '{}' 2>/dev/null || echo refused", elsewhere.string()), "refused\n"},
      {fmt::format("touch -d 2001-01-01 '{}/f' 2>/dev/null || echo refused", elsewhere.string()),
       "refused\n"},
      {fmt::format("echo x > '{}/new' 2>/dev/null || echo refused", elsewhere.string()), "refused\n"},
      {"chmod 0777 /proc/self/fd 2>/dev/null || echo refused", "refused\n"},
      {fmt::format("chmod 0700 '{0}/sub' && echo x > '{0}/sub/new' && cat '{0}/sub/new'", place.string()),
       "x\n"},
      {fmt::format("echo y >> '{}' && echo ok", (home.root() / "single").string()), "ok\n"},
      {"echo z > /dev/shm/f && cat /dev/shm/f && echo w > /dev/null && echo ok", "z\nok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto ran = run_confined(c.script, confinement);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->out, c.out);
  }
  struct stat st {};
  ASSERT_EQ(::stat((elsewhere / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "new"));

  // The place's path now names another folder.
  auto opened = ::open(place.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  std::filesystem::rename(place, home.root() / "moved");
  std::filesystem::create_directories(place);
  Confinement moved = confinement;
  moved.writable_places = {{place, opened}};
  auto refused = run_confined("echo ran", moved);
  ::close(opened);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("writable place"), std::string::npos) << refused.error().message;
}

TEST(ConfinedSpawnTest, ItsOwnProcAndSharedMemoryFolderAreUsableUnderTheRuleset) {
  auto abi = landlock_abi_version();
  if (!abi) GTEST_SKIP() << "Landlock is not available on this kernel: " << abi.error().message();
  std::vector<LandlockRule> rules;
  for (const char* dir : {"/usr", "/lib", "/lib64", "/bin", "/sbin", "/etc"}) {
    rules.push_back({dir, LandlockAccess::ReadExecute});
  }
  auto ruleset = build_landlock_ruleset(rules);
  ASSERT_TRUE(ruleset) << ruleset.error().message();
  Confinement confinement;
  confinement.landlock_ruleset = ruleset->get();
  const std::string shm_name = "juvo-confined-test-" + std::to_string(::getpid());
  auto ran =
      run_confined("cut -d' ' -f1 /proc/1/stat && echo shared > /dev/shm/" + shm_name + " && cat /dev/shm/" +
                       shm_name + " && grep ' /dev/shm ' /proc/self/mountinfo | tail -n 1",
                   confinement);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(ran->out.starts_with("1\nshared\n")) << ran->out;
  // A small tmpfs of its own, whose files run nothing and stay inside.
  for (const char* option : {"nosuid", "nodev", "noexec", "size=65536k"})
    EXPECT_NE(ran->out.find(option), std::string::npos) << option << " in " << ran->out;
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + shm_name));
}

TEST(ConfinedSpawnTest, LoopbackOfItsOwnNetworkIsUp) {
  Confinement isolated;
  isolated.isolate_network = true;
  auto ran = run_confined(
      "python3 -c \"import socket\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen()\n"
      "c = socket.create_connection(s.getsockname())\nc.sendall(b'ping')\nprint(s.accept()[0].recv(4).decode())\"",
      isolated);
  if (!ran && ran.error().message.starts_with("clone: ")) {
    GTEST_SKIP() << "this system refuses a new network namespace: " << ran.error().message;
  }
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->out, "ping\n");
}

}  // namespace
}  // namespace torvik::platform
