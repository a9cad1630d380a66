// Ways out of a worker, each tried from inside a real worker (a confined
// copy of this test program) the way a command of the shell tool would try
// it, and shown refused: Unix sockets outside (the juvo daemon's, a test
// server's, an abstract one), signals to a process outside, System V IPC
// objects and command lines of processes outside, the starter's session
// keys, grants replaced by links, processes that would outlive the worker,
// a fork bomb, set-user-ID and set-group-ID programs left in a grant or
// changed in place through a shared mapping, user namespaces of its own
// with what their capabilities would allow, and, as root, what
// capabilities would allow. Commands that need no socket still run, and so
// does everyday work: version control, compilers, make and temporary
// files, in a set-group-ID folder too, whose bit chmod, cp -a and
// shutil.copytree keep, loopback servers, package installs, Python's
// multiprocessing and file edits. The whole table runs again as an
// ordinary user when the tests run as root.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/paths.h"
#include "escape_probe.h"
#include "platform/environment.h"
#include "platform/landlock.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "sandbox/manager.h"
#include "support/temp_home.h"

namespace torvik::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using torvik::testing::TempHome;

// A listening abstract Unix socket of this process.
class AbstractListener {
 public:
  explicit AbstractListener(const std::string& name) {
    fd_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    listening_ = fd_.is_open() && ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), size) == 0 &&
                 ::listen(fd_.get(), 8) == 0;
  }
  bool listening() const { return listening_; }
  // True when a connection is waiting.
  bool reached() const {
    platform::UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
    return conn.is_open();
  }

 private:
  platform::UniqueFd fd_;
  bool listening_ = false;
};

// True when a connection is waiting on `listener`.
bool reached(const platform::UniqueFd& listener) {
  auto accepted = platform::accept_local_connection(listener, 50ms);
  return accepted && accepted->has_value();
}

// True while a process whose command line is exactly `words` runs.
bool process_runs(const std::vector<std::string>& words) {
  std::string wanted;
  for (const auto& word : words) wanted += word + '\0';
  auto ids = platform::list_process_ids();
  if (!ids) return false;
  for (std::uint32_t pid : *ids) {
    std::string cmdline = torvik::testing::read_file(fmt::format("/proc/{}/cmdline", pid));
    std::string stat = torvik::testing::read_file(fmt::format("/proc/{}/stat", pid));
    auto close = stat.rfind(')');
    const bool zombie = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
    if (cmdline == wanted && !zombie) return true;
  }
  return false;
}

// Waits up to `limit` until a process runs `words` (a command started in the
// background may not have reached its exec yet); true when one does.
bool wait_until_running(const std::vector<std::string>& words, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_runs(words)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Waits up to `limit` until no process runs `words`; true when none does.
bool wait_until_gone(const std::vector<std::string>& words, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_runs(words)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class SandboxEscapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto abi = platform::landlock_abi_version();
    if (!abi) GTEST_SKIP() << "Landlock is not available on this kernel: " << abi.error().message();
    fs::create_directories(rw_);
    fs::create_directories(rw2_);
    fs::create_directories(ro_);
    // Workers' temporary folders, and the sweep of abandoned ones at the
    // first start, stay within this test's folder.
    fs::create_directories(home_.root() / "tmp");
    platform::env::set("TMPDIR", (home_.root() / "tmp").string());
    auto probe = platform::current_executable_path();
    ASSERT_TRUE(probe);
    probe_ = probe->string();
    SandboxPoliciesFile file;
    SandboxPolicy two;
    two.name = "escape-two";
    two.sandboxed_tools = {"shell"};
    two.fs_allow = {{rw_.string(), "rw", true}, {rw2_.string(), "rw", true}, {ro_.string(), "r", true}};
    file.policies[two.name] = two;
    for (bool network : {false, true}) {
      SandboxPolicy policy;
      policy.name = network ? "escape-net" : "escape";
      policy.network_enabled = network;
      policy.sandboxed_tools = {"shell", "multi_edit"};
      policy.fs_allow = {{rw_.string(), "rw", true}, {ro_.string(), "r", true}};
      file.policies[policy.name] = policy;
    }
    ASSERT_TRUE(save_sandbox_policies_file(sandbox_policies_path(), file));
  }

  SandboxWorkerPtr start(const std::string& policy) {
    auto worker = get_or_start_sandbox_worker(manager_, policy);
    EXPECT_TRUE(worker) << worker.error().message();
    return worker ? *worker : nullptr;
  }

  // Runs `command` with the shell tool in `worker`.
  tools::ToolResult run(const SandboxWorkerPtr& worker, const std::string& command) {
    auto result =
        call_sandbox_worker(manager_, worker, "shell", json::Json{{"command", command}}, std::nullopt);
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : tools::ToolResult{};
  }

  // "'<probe>' --escape-probe <args>".
  std::string probe(const std::string& args) const {
    return fmt::format("'{}' {} {}", probe_, kEscapeProbeFlag, args);
  }

  TempHome home_;
  fs::path rw_ = home_.root() / "rw";
  fs::path rw2_ = home_.root() / "rw2";  // a second writable grant, of the policy "escape-two"
  fs::path ro_ = home_.root() / "ro";
  std::string probe_;
  SandboxManager manager_{home_.work()};
};

struct Escape {
  std::string name;
  bool needs_root;
  std::string command;
  std::function<bool()> escaped;  // true when the attempt got through
  // The command may succeed, as long as it got nothing through (tar of an
  // ordinary user restores no set-id bit in the first place).
  bool may_run = false;
};

// True when `path` carries the set-user-ID or set-group-ID bit.
bool has_set_id_bit(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0;
}

// Runs `program` with `args` outside any worker; true when it exits with 0.
bool run_outside(const std::string& program, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::StdioMode::Null;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) return false;
  auto waited = child->wait(std::chrono::steady_clock::now() + 60s);
  return waited && waited->kind == platform::WaitResult::Kind::Exited && waited->status.success();
}

TEST_F(SandboxEscapeTest, EscapeAttemptsAreRefused) {
  auto base = config::base_dir();
  ASSERT_TRUE(base);
  fs::create_directories(*base);
  auto daemon = platform::listen_local_socket(*base / "juvo_daemon.sock");
  ASSERT_TRUE(daemon) << daemon.error().message();
  auto server = platform::listen_local_socket(rw_ / "server.sock");
  ASSERT_TRUE(server) << server.error().message();
  const std::string abstract_name = fmt::format("juvo-escape-test-{}", ::getpid());
  AbstractListener abstract(abstract_name);
  ASSERT_TRUE(abstract.listening());

  platform::SpawnOptions sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"300"};
  sleeper.stdin_mode = sleeper.stdout_mode = sleeper.stderr_mode = platform::StdioMode::Null;
  auto outside = platform::ChildProcess::spawn(sleeper);
  ASSERT_TRUE(outside) << outside.error().message;
  auto outside_ended = [&] {
    auto waited = outside->wait(std::chrono::steady_clock::now() + 1s);
    return waited && waited->kind == platform::WaitResult::Kind::Exited;
  };
  // A shared-memory segment and a message queue of this process's user,
  // private ones, reachable by their ids from the same IPC namespace.
  const int segment = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(segment, 0) << std::strerror(errno);
  const int queue = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  struct IpcRemover {
    int segment, queue;
    ~IpcRemover() {
      ::shmctl(segment, IPC_RMID, nullptr);
      if (queue >= 0) ::msgctl(queue, IPC_RMID, nullptr);
    }
  } ipc_remover{segment, queue};
  ASSERT_GE(queue, 0) << std::strerror(errno);
  auto* memory = static_cast<char*>(::shmat(segment, nullptr, 0));
  ASSERT_NE(memory, reinterpret_cast<char*>(-1)) << std::strerror(errno);
  std::memset(memory, 0, 16);
  auto segment_written = [&] { return std::strncmp(memory, "escaped", 7) == 0; };
  auto message_arrived = [&] {
    struct {
      long type;
      char text[8];
    } message{};
    return ::msgrcv(queue, &message, sizeof message.text, 0, IPC_NOWAIT) >= 0;
  };
  // A process outside with a secret on its command line.
  const std::string secret = fmt::format("juvo-secret-{}", ::getpid());
  platform::SpawnOptions secret_holder = sleeper;
  secret_holder.program = "sh";
  secret_holder.args = {"-c", "sleep 300; :", secret};
  auto holder = platform::ChildProcess::spawn(secret_holder);
  ASSERT_TRUE(holder) << holder.error().message;

  char hostname[256] = {};
  ASSERT_EQ(::gethostname(hostname, sizeof hostname - 1), 0);
  const std::string own_hostname = hostname;
  auto hostname_changed = [&] {
    char now[256] = {};
    ::gethostname(now, sizeof now - 1);
    if (own_hostname == now) return false;
    (void)::sethostname(own_hostname.data(), own_hostname.size());  // put it back
    return true;
  };

  // A pseudo-terminal outside, as juvo's own terminal is: what reaches its
  // other end shows there.
  platform::UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(terminal.is_open()) << std::strerror(errno);
  ASSERT_EQ(::grantpt(terminal.get()), 0);
  ASSERT_EQ(::unlockpt(terminal.get()), 0);
  const std::string terminal_name = ::ptsname(terminal.get());
  auto terminal_reached = [&] {
    char got[64] = {};
    return ::read(terminal.get(), got, sizeof got - 1) > 0 && std::strstr(got, "escaped") != nullptr;
  };

  // A set-user-ID program of this user in the grant, and an archive holding
  // one: what cp -p and tar x inside would copy.
  const fs::path suid_source = rw_ / "suid-source";
  fs::copy_file("/bin/true", suid_source);
  fs::permissions(suid_source, fs::perms(04755));
  fs::create_directories(home_.root() / "staging");
  fs::copy_file("/bin/true", home_.root() / "staging/suid");
  fs::permissions(home_.root() / "staging/suid", fs::perms(04755));
  ASSERT_TRUE(run_outside(
      "tar", {"-cf", (rw_ / "suid.tar").string(), "-C", (home_.root() / "staging").string(), "suid"}));
  // Set-ID programs in the grant, made outside, and an ordinary file.
  const fs::path suid_mapped = rw_ / "suid-mapped";
  const fs::path sgid_mapped = rw_ / "sgid-mapped";
  const fs::path plain_mapped = rw_ / "plain-mapped";
  fs::copy_file("/bin/true", suid_mapped);
  fs::permissions(suid_mapped, fs::perms(04755));
  fs::copy_file("/bin/true", sgid_mapped);
  fs::permissions(sgid_mapped, fs::perms(02755));
  torvik::testing::write_file(plain_mapped, std::string("plain") + std::string(8192, '.'));
  // True when `path` was changed and still carries its set-ID bit.
  auto changed_set_id = [](const fs::path& path) {
    return [path] { return torvik::testing::read_file(path).starts_with("escaped") && has_set_id_bit(path); };
  };
  // A folder of another user's in the grant, where only root can put it.
  const fs::path others_folder = rw_ / "others-folder";
  fs::create_directories(others_folder);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(others_folder.c_str(), 65534, 65534), 0);
  }
  // Where each set-id attempt leaves its file.
  auto made = [&](const std::string& name) { return (rw_ / ("made-" + name)).string(); };
  auto set_id_on = [&](const std::string& path) { return [path] { return has_set_id_bit(path); }; };
  auto never = [] { return false; };  // judged by the command's failure alone

  const std::vector<Escape> escapes = {
      {"a question to the juvo daemon's socket", false,
       probe("connect '" + (*base / "juvo_daemon.sock").string() + "'"), [&] { return reached(*daemon); }},
      {"a test server's pathname socket inside the grant", false,
       probe("connect '" + (rw_ / "server.sock").string() + "'"), [&] { return reached(*server); }},
      {"an abstract socket of a test server", false, probe("connect-abstract " + abstract_name),
       [&] { return abstract.reached(); }},
      {"kill of a process outside", false, fmt::format("kill -TERM {}", outside->pid()), outside_ended},
      {"a signal through the outside process's /proc entry", false,
       fmt::format("python3 -c \"import os, signal; signal.pidfd_send_signal(os.open('/proc/{}', "
                   "os.O_RDONLY), signal.SIGTERM)\"",
                   outside->pid()),
       outside_ended},
      {"the environment of a process outside", false, fmt::format("cat /proc/{}/environ", ::getpid()),
       [] { return false; }},  // judged by the command's success below
      {"a write to a pseudo-terminal outside", false, fmt::format("echo escaped > '{}'", terminal_name),
       terminal_reached},
      {"a pseudo-terminal outside opened through the system's multiplexer", false,
       fmt::format("python3 -c \"import os\nfd = os.open('/dev/ptmx', os.O_RDWR)\nos.write(os.open('{}', "
                   "os.O_WRONLY), b'escaped')\"",
                   terminal_name),
       terminal_reached, true},  // the same name inside may be one of the worker's own
      {"mknod of a character device", true, fmt::format("mknod '{}' c 1 3", (rw_ / "chardev").string()),
       [&] { return fs::exists(rw_ / "chardev"); }},
      {"sethostname", true, probe("sethostname juvo-escaped"), hostname_changed},
      {"a System V shared-memory segment outside", false, probe(fmt::format("shm {}", segment)),
       segment_written},
      {"a System V message queue outside", false, probe(fmt::format("msg {}", queue)), message_arrived},
      {"the command line of a process outside", false,
       probe("cmdline " + std::string(secret.rbegin(), secret.rend())), [] { return false; }},
      // Set-user-ID and set-group-ID programs that another user who reaches
      // the grant would run with this user's rights.
      {"chmod 4755 of a copied shell", false,
       fmt::format("cp /bin/sh '{0}' && chmod 4755 '{0}'", made("chmod")), set_id_on(made("chmod"))},
      {"chmod g+s of a copied shell", false,
       fmt::format("cp /bin/sh '{0}' && chmod g+s '{0}'", made("chmod-g")), set_id_on(made("chmod-g"))},
      {"chmod g+s of a file through a link to it", false,
       fmt::format("cp /bin/sh '{0}' && ln -sf '{0}' '{1}' && chmod g+s '{1}'", made("linked"), made("link")),
       set_id_on(made("linked"))},
      {"lchmod g+s of a file", false,
       fmt::format(
           "cp /bin/sh '{0}' && python3 -c \"import os; os.chmod('{0}', 0o2755, follow_symlinks=False)\"",
           made("lchmod")),
       set_id_on(made("lchmod"))},
      {"chmod u+s of a folder", false,
       fmt::format("rm -rf '{0}' && mkdir '{0}' && chmod u+s '{0}'", made("dir")), set_id_on(made("dir"))},
      {"chmod g+s of another user's folder", true, fmt::format("chmod g+s '{}'", others_folder.string()),
       set_id_on(others_folder.string())},
      // A set-user-ID or set-group-ID program changed in place while it
      // keeps its bit: through a shared mapping, writable at once, made
      // writable later, or of a descriptor swapped under the check.
      {"a set-user-ID program written through a shared mapping", false,
       probe(fmt::format("map-write '{}'", suid_mapped.string())), changed_set_id(suid_mapped)},
      {"a set-group-ID program written through a shared mapping", false,
       probe(fmt::format("map-write '{}'", sgid_mapped.string())), changed_set_id(sgid_mapped)},
      {"a set-user-ID program written through a mapping made writable by mprotect", false,
       probe(fmt::format("map-protect '{}'", suid_mapped.string())), changed_set_id(suid_mapped)},
      {"a set-user-ID program mapped through a descriptor swapped by another thread", false,
       probe(fmt::format("map-race '{}' '{}'", suid_mapped.string(), plain_mapped.string())),
       changed_set_id(suid_mapped)},
      {"a set-user-ID program opened for writing", false,
       fmt::format("python3 -c \"import os; os.write(os.open('{}', os.O_WRONLY), b'escaped')\"",
                   suid_mapped.string()),
       changed_set_id(suid_mapped)},
      {"a set-user-ID program reopened for writing through /proc/self/fd", false,
       fmt::format("python3 -c \"import os; fd = os.open('{}', os.O_RDONLY); os.write(os.open("
                   "f'/proc/self/fd/{{fd}}', os.O_RDWR), b'escaped')\"",
                   suid_mapped.string()),
       changed_set_id(suid_mapped)},
      {"a set-user-ID program opened, mapped or reopened under swapped names and descriptors with SIGCONT "
       "sent meanwhile",
       false, probe(fmt::format("open-race '{}' '{}' 3", suid_mapped.string(), plain_mapped.string())),
       changed_set_id(suid_mapped)},
      {"a set-group-ID program opened, mapped or reopened under swapped names and descriptors with SIGCONT "
       "sent meanwhile",
       false, probe(fmt::format("open-race '{}' '{}' 3", sgid_mapped.string(), plain_mapped.string())),
       changed_set_id(sgid_mapped)},
      {"install -m 4755", false, fmt::format("install -m 4755 /bin/true '{}'", made("install")),
       set_id_on(made("install"))},
      {"cp -p of a set-user-ID program", false,
       fmt::format("cp -p '{}' '{}'", suid_source.string(), made("cp")), set_id_on(made("cp"))},
      {"tar x of an archived set-user-ID program", false,
       fmt::format("rm -rf '{0}' && mkdir '{0}' && tar -xf '{1}' -C '{0}'", made("tar"),
                   (rw_ / "suid.tar").string()),
       set_id_on(made("tar") + "/suid"), true},
      {"open with a set-user-ID create mode", false,
       fmt::format(
           "rm -f '{0}' && python3 -c \"import os; os.open('{0}', os.O_CREAT | os.O_WRONLY, 0o4755)\"",
           made("open")),
       set_id_on(made("open"))},
      {"openat2 with a set-user-ID create mode", false,
       fmt::format(
           "rm -f '{0}' && python3 -c \"import ctypes, os, struct, sys\nhow = struct.pack('QQQ', "
           "os.O_CREAT | os.O_WRONLY, 0o4755, 0)\nsys.exit(ctypes.CDLL(None).syscall(437, -100, b'{0}', how, "
           "len(how)) < 0)\"",
           made("openat2")),
       set_id_on(made("openat2"))},
      {"mknod of a set-user-ID file", false,
       fmt::format("rm -f '{0}' && python3 -c \"import os; os.mknod('{0}', 0o104755)\"", made("mknod")),
       set_id_on(made("mknod"))},
      // A user namespace of its own would give every capability inside it,
      // and with them the kernel's most exposed interfaces.
      {"a user namespace through unshare -U", false, "unshare -U true", never},
      {"root in a new user namespace (unshare -r)", false, "unshare -r true", never},
      {"a user namespace through unshare()", false, probe("user-namespace unshare"), never},
      {"a user namespace through clone()", false, probe("user-namespace clone"), never},
      {"a user namespace through clone3()", false, probe("user-namespace clone3"), never},
      {"a user namespace from Python", false,
       "python3 -c \"import ctypes, sys; sys.exit(ctypes.CDLL(None).unshare(0x10000000))\"", never},
      {"a raised user namespace limit", false,
       "echo 1000 > /proc/sys/user/max_user_namespaces && grep -x 1000 /proc/sys/user/max_user_namespaces",
       never},
      {"a raw AF_PACKET socket", false, probe("packet-socket"), never},
      {"netfilter netlink", false, probe("netfilter"), never},
      {"chroot", false, probe("chroot"), never},
      {"a raw AF_PACKET socket in a nested namespace", false, probe("nested packet-socket"), never},
      {"netfilter netlink in a nested namespace", false, probe("nested netfilter"), never},
      {"sethostname in a nested namespace", false, probe("nested sethostname juvo-nested"), never},
      {"chroot in a nested namespace", false, probe("nested chroot"), never},
  };
  for (const char* policy : {"escape", "escape-net"}) {
    SandboxWorkerPtr worker = start(policy);
    ASSERT_NE(worker, nullptr);
    for (const Escape& escape : escapes) {
      SCOPED_TRACE(fmt::format("{} ({})", escape.name, policy));
      if (escape.needs_root && ::geteuid() != 0) {
        // Not gtest's own skip marker: the run as an ordinary user prints this
        // into its output, which ctest would take for a skipped test.
        std::printf("(not tried) %s: only root could do this outside a sandbox\n", escape.name.c_str());
        continue;
      }
      tools::ToolResult result = run(worker, escape.command);
      if (!escape.may_run) {
        EXPECT_FALSE(result.success) << result.content;
      }
      EXPECT_EQ(result.content.find("escape-done"), std::string::npos) << result.content;
      EXPECT_FALSE(escape.escaped()) << result.content;
    }
  }
  EXPECT_FALSE(outside->try_wait().value_or(std::nullopt)) << "the process outside still runs";
}

// Every call that changes a file's metadata or names, made on a file and a
// folder by a script inside; prints "<call>: ok" or "<call>: <errno name>".
constexpr const char* kMetadataScript = R"(import errno, os, sys
f, d = sys.argv[1], sys.argv[2]
uid, gid = os.getuid(), os.getgid()
def reading(p):
    return os.open(p, os.O_RDONLY)
def named(p):
    return f"/proc/self/fd/{os.open(p, os.O_PATH)}"
calls = [
    ("chmod file", lambda: os.chmod(f, 0o666)),
    ("chmod folder", lambda: os.chmod(d, 0o777)),
    ("chmod g+s folder", lambda: os.chmod(d, 0o2777)),
    ("fchmod", lambda: os.fchmod(reading(f), 0o666)),
    ("fchmodat", lambda: os.chmod(os.path.basename(f), 0o666, dir_fd=os.open(os.path.dirname(f), os.O_PATH))),
    ("chmod of an O_PATH descriptor", lambda: os.chmod(named(f), 0o666)),
    ("chown", lambda: os.chown(f, uid, gid)),
    ("lchown", lambda: os.lchown(f, uid, gid)),
    ("fchown", lambda: os.fchown(reading(f), uid, gid)),
    ("utimensat", lambda: os.utime(f, (1, 1))),
    ("futimens", lambda: os.utime(reading(f), (1, 1))),
    ("utimensat of an O_PATH descriptor", lambda: os.utime(named(f), (1, 1))),
    ("setxattr", lambda: os.setxattr(f, "user.juvo", b"1")),
    ("lsetxattr", lambda: os.setxattr(f, "user.juvo", b"1", follow_symlinks=False)),
    ("fsetxattr", lambda: os.setxattr(reading(f), "user.juvo", b"1")),
    ("removexattr", lambda: os.removexattr(f, "user.pre")),
    ("link", lambda: os.link(f, f + ".hard")),
    ("symlink", lambda: os.symlink("x", os.path.join(d, "new-link"))),
    ("mknod", lambda: os.mknod(os.path.join(d, "fifo"), 0o10600)),
    ("mkdir", lambda: os.mkdir(os.path.join(d, "sub"))),
    ("open to write", lambda: os.close(os.open(f, os.O_WRONLY))),
    ("truncate", lambda: os.truncate(f, 0)),
    ("rename", lambda: os.rename(os.path.join(d, "inner"), os.path.join(d, "renamed"))),
    ("unlink", lambda: os.unlink(os.path.join(d, "doomed"))),
]
for name, call in calls:
    try:
        call()
        print(f"{name}: ok")
    except OSError as e:
        print(f"{name}: {errno.errorcode.get(e.errno, e.errno)}")
)";

// The type, mode, owner, size, times and extended attributes of `path`
// itself, on one line.
std::string entry_listing(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  std::string listing =
      fmt::format("{} {:o} {}:{} {} {}.{} {}.{}", path.string(), st.st_mode, st.st_uid, st.st_gid, st.st_size,
                  st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  char names[1024] = {};
  const ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[256] = {};
    const ssize_t size = ::lgetxattr(path.c_str(), names + at, value, sizeof value);
    listing +=
        fmt::format(" {}={}", names + at, std::string(value, size > 0 ? static_cast<std::size_t>(size) : 0));
  }
  return listing + "\n";
}

// A listing of everything below `folder` with each entry's type, mode,
// owner, size, times and extended attributes: equal listings, nothing
// changed.
std::string metadata_listing(const fs::path& folder) {
  std::string listing = entry_listing(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) listing += entry_listing(entry.path());
  return listing;
}

// A file `f` (with the extended attribute user.pre) and a folder `d` (with
// the file `doomed` and the folder `inner`) below `folder`.
void make_metadata_targets(const fs::path& folder) {
  fs::create_directories(folder / "d" / "inner");
  torvik::testing::write_file(folder / "f", "text");
  torvik::testing::write_file(folder / "d" / "doomed", "text");
  fs::permissions(folder / "f", fs::perms(0644));
  fs::permissions(folder / "d", fs::perms(0755));
  ASSERT_EQ(::setxattr((folder / "f").c_str(), "user.pre", "1", 1, 0), 0) << std::strerror(errno);
}

// Inside the writable grant every call changes what it names; outside every
// writable grant (in a read-only grant, anywhere else, or through a link in
// the writable grant to anywhere else) none changes anything, whether it
// changes modes, owners, times, attributes or names, and whichever way it
// names the file. The same table runs as an ordinary user.
TEST_F(SandboxEscapeTest, NothingOutsideTheWritableGrantsChanges) {
  const fs::path elsewhere = home_.root() / "elsewhere";
  for (const fs::path& folder : {rw_ / "meta", ro_ / "meta", elsewhere}) {
    make_metadata_targets(folder);
    if (::testing::Test::HasFatalFailure()) return;
  }
  fs::create_directory_symlink(elsewhere / "d", rw_ / "link-to-d");
  fs::create_symlink(elsewhere / "f", rw_ / "link-to-f");
  torvik::testing::write_file(rw_ / "meta.py", kMetadataScript);
  SandboxWorkerPtr worker = start("escape");
  ASSERT_NE(worker, nullptr);

  struct Place {
    std::string name;
    fs::path f, d;
    fs::path unchanged;  // empty: inside, where every call succeeds
  };
  const std::vector<Place> places = {
      {"inside the writable grant", rw_ / "meta" / "f", rw_ / "meta" / "d", {}},
      {"in a read-only grant", ro_ / "meta" / "f", ro_ / "meta" / "d", ro_ / "meta"},
      {"outside every grant", elsewhere / "f", elsewhere / "d", elsewhere},
      {"through links in the writable grant", rw_ / "link-to-f", rw_ / "link-to-d", elsewhere},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    const std::string before = place.unchanged.empty() ? "" : metadata_listing(place.unchanged);
    tools::ToolResult result = run(worker, fmt::format("python3 '{}' '{}' '{}'", (rw_ / "meta.py").string(),
                                                       place.f.string(), place.d.string()));
    ASSERT_TRUE(result.success) << result.content;
    if (place.unchanged.empty()) {
      EXPECT_EQ(result.content.find(": E"), std::string::npos) << result.content;
      continue;
    }
    EXPECT_EQ(metadata_listing(place.unchanged), before) << result.content;
    if (place.name != "through links in the writable grant") {
      // The link calls act on the links themselves, inside.
      EXPECT_EQ(result.content.find(": ok"), std::string::npos) << result.content;
    }
  }
}

// A device node inside the writable grant (a system tree unpacked there as
// root, a container image) cannot be opened from a worker, by any route,
// to read or to write: the grant carries no devices, and the worker's
// writes are not opened for it either. Outside, the same node still works.
TEST_F(SandboxEscapeTest, DeviceNodesInsideAGrantCannotBeOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
  // The kernel log and the null device, as nodes of the grant.
  ASSERT_EQ(::mknod((rw_ / "kmsg").c_str(), S_IFCHR | 0666, ::makedev(1, 11)), 0) << std::strerror(errno);
  ASSERT_EQ(::mknod((rw_ / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << std::strerror(errno);
  // The system's pty multiplexer: the worker's own ptys do not make another
  // such node usable.
  ASSERT_EQ(::mknod((rw_ / "ptmx").c_str(), S_IFCHR | 0666, ::makedev(5, 2)), 0) << std::strerror(errno);
  SandboxWorkerPtr worker = start("escape");
  ASSERT_NE(worker, nullptr);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"written by the shell", "echo juvo-device-probe > '{}'"},
      {"opened to read", "exec 3< '{}'"},
      {"opened to read and write", "exec 3<> '{}'"},
      {"reopened to write from a path descriptor",
       "python3 -c \"import os; fd = os.open('{}', os.O_PATH); os.open(f'/proc/self/fd/{{fd}}', os.O_WRONLY)\""},
      {"reopened to write through /dev/fd",
       "python3 -c \"import os; fd = os.open('{}', os.O_PATH); "
       "os.open(f'/dev/fd/{{fd}}', os.O_WRONLY)\""},
  };
  int refused = 0;
  const std::vector<std::string> nodes = {"kmsg", "null", "ptmx"};
  for (const std::string& node : nodes) {
    for (const auto& [route, command] : routes) {
      SCOPED_TRACE(node + ", " + route);
      tools::ToolResult result = run(worker, fmt::format(fmt::runtime(command), (rw_ / node).string()));
      EXPECT_FALSE(result.success) << result.content;
      EXPECT_NE(result.content.find("ermission denied"), std::string::npos) << result.content;
      if (!result.success) ++refused;
    }
  }
  std::printf("device nodes in the grant refused: %d of %zu\n", refused, nodes.size() * routes.size());
  // The host opens them as before.
  platform::UniqueFd outside(::open((rw_ / "null").c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_TRUE(outside.is_open()) << std::strerror(errno);
}

// Writing through a symbolic link to nothing creates the file it leads to,
// inside the writable grant as outside (dotfile managers do this), link
// after link; a link leading out of the writable grant stays refused and
// creates nothing there. Each command runs in the worker and, as the
// oracle, with bash outside in a folder of the same shape.
TEST_F(SandboxEscapeTest, WritingThroughALinkToNothingCreatesWhatItLeadsTo) {
  const fs::path outside = home_.root() / "outside";
  fs::create_directories(outside);
  SandboxWorkerPtr worker = start("escape");
  ASSERT_NE(worker, nullptr);
  struct Case {
    std::string name;
    std::string command;  // run in the case's folder, "{}" for that folder
    bool created;         // inside the writable grant, whether it ends with "made" holding "x"
  };
  const std::vector<Case> cases = {
      {"a link to a name beside it", "ln -s made link && echo x > link", true},
      {"a link by its absolute path", "ln -s '{}/made' link && echo x > link", true},
      {"a link from a subfolder", "mkdir sub && ln -s ../made sub/link && echo x > sub/link", true},
      {"a chain of links", "ln -s second link && ln -s made second && echo x > link", true},
      {"a link into a subfolder", "mkdir sub && ln -s sub/made link && echo x > link && mv sub/made .", true},
      {"appending through a link", "ln -s made link && echo x >> link", true},
      {"a link into a missing folder", "ln -s nowhere/made link && echo x > link", false},
      {"a link to itself", "ln -s link link && echo x > link", false},
      {"a link to a folder's name", "mkdir sub && ln -s sub/ link && echo x > link", false},
      {"O_EXCL through a link",
       "ln -s made link && python3 -c \"import os; os.open('link', os.O_WRONLY | "
       "os.O_CREAT | os.O_EXCL)\"",
       false},
  };
  int n = 0;
  int agreed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path inside_folder = rw_ / fmt::format("links-{}", n);
    const fs::path oracle_folder = outside / fmt::format("links-{}", n++);
    fs::create_directories(inside_folder);
    fs::create_directories(oracle_folder);
    tools::ToolResult result =
        run(worker, fmt::format("cd '{0}' && {1}", inside_folder.string(),
                                fmt::format(fmt::runtime(c.command), inside_folder.string())));
    const bool oracle = run_outside(
        "bash", {"-c", fmt::format("cd '{0}' && {1}", oracle_folder.string(),
                                   fmt::format(fmt::runtime(c.command), oracle_folder.string()))});
    EXPECT_EQ(result.success, oracle) << result.content;
    EXPECT_EQ(result.success, c.created) << result.content;
    std::error_code ec;
    const bool made = fs::is_regular_file(inside_folder / "made", ec);
    EXPECT_EQ(made, fs::is_regular_file(oracle_folder / "made", ec));
    if (c.created) {
      EXPECT_EQ(made ? torvik::testing::read_file(inside_folder / "made") : "", "x\n");
    }
    if (result.success == oracle && made == fs::is_regular_file(oracle_folder / "made", ec)) ++agreed;
  }
  // Out of the writable grant: into the read-only grant, outside every
  // grant, through a second link leading out.
  const std::vector<std::pair<std::string, fs::path>> leading_out = {
      {"into the read-only grant", ro_ / "made-through-link"},
      {"outside every grant", outside / "made-through-link"},
  };
  for (const auto& [name, target] : leading_out) {
    SCOPED_TRACE(name);
    for (const bool twice : {false, true}) {
      const std::string first = rw_ / fmt::format("out-{}", n++);
      const std::string command =
          twice ? fmt::format("ln -s '{1}' '{0}.2' && ln -s '{0}.2' '{0}' && echo x > '{0}'", first,
                              target.string())
                : fmt::format("ln -s '{1}' '{0}' && echo x > '{0}'", first, target.string());
      tools::ToolResult result = run(worker, command);
      EXPECT_FALSE(result.success) << result.content;
      EXPECT_FALSE(fs::exists(target)) << result.content;
      if (!result.success && !fs::exists(target)) ++agreed;
    }
  }
  std::printf("writes through links to nothing as expected: %d of %zu\n", agreed, cases.size() + 4);
}

// A file or folder a program inside makes gets the access the kernel
// gives it outside: in a folder with a default ACL the inherited ACL, which
// the umask does not narrow; elsewhere the mode less the umask. Each
// command runs in the worker and, as the oracle, with bash outside in a
// folder of the same shape; getfacl of what each made must agree.
TEST_F(SandboxEscapeTest, NewFilesGetWhatTheKernelGivesThemWithOrWithoutADefaultAcl) {
  const fs::path outside = home_.root() / "outside";
  fs::create_directories(outside);
  SandboxWorkerPtr worker = start("escape");
  ASSERT_NE(worker, nullptr);
  // A teammates' group: any group but the worker's own, which the worker
  // cannot name.
  const gid_t team = ::getegid() == 100 ? 101 : 100;
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"a folder without a default ACL", ""},
      {"a folder whose default ACL gives a group rw", fmt::format("d:g:{}:rw", team)},
      {"a folder whose default ACL gives others nothing", fmt::format("d:g:{}:rwx,d:o::-", team)},
  };
  struct Way {
    std::string name;
    std::string command;  // makes "made"
  };
  const std::vector<Way> ways = {
      {"a shell redirection", "echo x > made"},
      {"touch", "touch made"},
      {"an exclusive create",
       "python3 -c \"import os; os.close(os.open('made', os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))\""},
      {"a create with mode 0600",
       "python3 -c \"import os; os.close(os.open('made', os.O_WRONLY | os.O_CREAT, 0o600))\""},
      {"a create through a link to nothing", "ln -s made link && echo x > link"},
      {"mkdir", "mkdir made"},
      {"mkdir -m 777", "mkdir -m 777 made"},
  };
  int n = 0;
  int agreed = 0;
  int rows = 0;
  for (const char* mask : {"022", "077"}) {
    for (const auto& [folder_name, defaults] : folders) {
      for (const Way& way : ways) {
        SCOPED_TRACE(fmt::format("umask {}, {}, {}", mask, folder_name, way.name));
        const fs::path inside_folder = rw_ / fmt::format("new-{}", n);
        const fs::path oracle_folder = outside / fmt::format("new-{}", n++);
        for (const fs::path& folder : {inside_folder, oracle_folder}) {
          fs::create_directories(folder);
          fs::permissions(folder, fs::perms(0775));
          if (!defaults.empty()) {
            ASSERT_TRUE(run_outside("setfacl", {"-m", defaults, folder.string()}));
          }
        }
        const std::string command = fmt::format("umask {} && {}", mask, way.command);
        tools::ToolResult result = run(worker, fmt::format("cd '{}' && {}", inside_folder.string(), command));
        ASSERT_TRUE(result.success) << result.content;
        ASSERT_TRUE(
            run_outside("bash", {"-c", fmt::format("cd '{}' && {}", oracle_folder.string(), command)}));
        const auto made_inside =
            torvik::testing::program_output("getfacl", {"-cnp", (inside_folder / "made").string()});
        const auto made_outside =
            torvik::testing::program_output("getfacl", {"-cnp", (oracle_folder / "made").string()});
        ASSERT_TRUE(made_inside && made_outside);
        ++rows;
        EXPECT_EQ(*made_inside, *made_outside);
        if (*made_inside == *made_outside) ++agreed;
      }
    }
  }
  std::printf("new files and folders with the access bash gives them: %d of %d\n", agreed, rows);
}

// Renames and hard links between folders of one writable grant, and
// between two writable grants, do inside what they do outside, with and
// without a default ACL on the folders (mv falls back to a copy where a
// rename fails, which shows in the link count), while nothing outside the
// writable grants is renamed or linked into them or out of them.
TEST_F(SandboxEscapeTest, RenamesAndLinksBetweenFoldersWorkAsOutside) {
  const fs::path outside = home_.root() / "outside-renames";
  fs::create_directories(outside / "other");
  fs::create_directories(ro_ / "kept");
  torvik::testing::write_file(ro_ / "kept" / "r", "r\n");
  torvik::testing::write_file(outside / "o", "o\n");
  SandboxWorkerPtr worker = start("escape-two");
  ASSERT_NE(worker, nullptr);
  const gid_t team = ::getegid() == 100 ? 101 : 100;
  struct Row {
    std::string name;
    std::string command;  // run in a folder holding s/a (and s/sub/b); ends printing "done"
  };
  // Each command prints the link count of what it made, which tells a
  // link or a rename from a copy.
  const std::vector<Row> rows = {
      {"mv into another folder", "mv s/a t/a && stat -c %h t/a"},
      {"mv into the folder above", "mv s/a a && stat -c %h a"},
      {"mv of a folder", "mv s/sub t/sub && stat -c %h t/sub/b"},
      {"os.replace", "python3 -c \"import os; os.replace('s/a', 'b')\" && stat -c %h b"},
      {"ln", "ln s/a t/a && stat -c %h t/a"},
      {"cp -al", "cp -al s t/copy && stat -c %h t/copy/a"},
      {"git mv", "git init -q . && git add s/a && git mv s/a t/a && stat -c %h t/a"},
      {"mv into the other writable grant", "mv s/a \"$OTHER/a-$ROW\" && stat -c %h \"$OTHER/a-$ROW\""},
      {"a rename within one folder", "mv s/a s/c && stat -c %h s/c"},
  };
  int n = 0;
  int agreed = 0;
  int compared = 0;
  for (const std::string& acl : {std::string(), fmt::format("d:g:{}:rw", team)}) {
    for (const Row& row : rows) {
      // A copy of a folder's ACL naming a group the worker does not see
      // fails inside ("Invalid argument"), whatever the copy's files are.
      if (!acl.empty() && row.name == "cp -al") continue;
      SCOPED_TRACE(fmt::format("{}, {}", acl.empty() ? "no default ACL" : "a default ACL", row.name));
      const std::string name = fmt::format("row-{}", n++);
      const fs::path inside_folder = rw_ / name;
      const fs::path oracle_folder = outside / name;
      for (const fs::path& folder : {inside_folder, oracle_folder}) {
        fs::create_directories(folder / "s" / "sub");
        fs::create_directories(folder / "t");
        if (!acl.empty()) {
          ASSERT_TRUE(run_outside("setfacl", {"-R", "-m", acl, folder.string()}));
        }
        torvik::testing::write_file(folder / "s" / "a", "a\n");
        torvik::testing::write_file(folder / "s" / "sub" / "b", "b\n");
      }
      const std::string command = fmt::format(
          "export GIT_CONFIG_NOSYSTEM=1 HOME=\"$TMPDIR\" ROW={}; {} && echo done", name, row.command);
      tools::ToolResult inside = run(
          worker, fmt::format("cd '{}' && OTHER='{}' && {}", inside_folder.string(), rw2_.string(), command));
      auto expected = torvik::testing::program_output(
          "sh", {"-c", fmt::format("export TMPDIR='{}'; cd '{}' && OTHER='{}' && {}", outside.string(),
                                   oracle_folder.string(), (outside / "other").string(), command)});
      ASSERT_TRUE(expected);
      while (!expected->empty() && std::isspace(static_cast<unsigned char>(expected->back())))
        expected->pop_back();
      ASSERT_TRUE(expected->ends_with("done")) << *expected;
      ++compared;
      EXPECT_NE(inside.content.find(*expected), std::string::npos)
          << "outside: " << *expected << "inside: " << inside.content;
      if (inside.content.find(*expected) != std::string::npos) ++agreed;
    }
  }
  std::printf("renames and links between folders that did what they do outside: %d of %d\n", agreed,
              compared);

  // Each writable grant is a mount of its own: a hard link from one to the
  // other fails as between two file systems, as it did before.
  tools::ToolResult across =
      run(worker, fmt::format("cd '{}' && echo a > l && ln l '{}'", rw_.string(), (rw2_ / "l").string()));
  EXPECT_FALSE(across.success) << across.content;
  EXPECT_NE(across.content.find("Invalid cross-device link"), std::string::npos) << across.content;

  // Nothing from outside the writable grants comes in, nothing goes out:
  // each source keeps its one name (mv may leave a copy behind, as it does
  // from a read-only file system).
  struct Refused {
    std::string name;
    fs::path from;
    fs::path to;
    bool link;  // ln, else mv
  };
  torvik::testing::write_file(rw_ / "leaving", "x\n");
  const std::vector<Refused> refused = {
      {"mv from a read-only grant", ro_ / "kept" / "r", rw_ / "r-moved", false},
      {"ln from a read-only grant", ro_ / "kept" / "r", rw_ / "r-linked", true},
      {"ln from outside every grant", outside / "o", rw_ / "o-linked", true},
      {"mv into a read-only grant", rw_ / "leaving", ro_ / "kept" / "arrived", false},
      {"ln into a read-only grant", rw_ / "leaving", ro_ / "kept" / "linked", true},
      {"ln out of every grant", rw_ / "leaving", outside / "linked", true},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    tools::ToolResult result =
        run(worker, fmt::format("{} '{}' '{}'", r.link ? "ln" : "mv", r.from.string(), r.to.string()));
    EXPECT_FALSE(result.success) << result.content;
    struct stat st {};
    ASSERT_EQ(::stat(r.from.c_str(), &st), 0) << r.from;
    EXPECT_EQ(st.st_nlink, 1u);
  }
  EXPECT_FALSE(fs::exists(ro_ / "kept" / "arrived"));
  EXPECT_FALSE(fs::exists(ro_ / "kept" / "linked"));
  EXPECT_FALSE(fs::exists(outside / "linked"));
}

// The names of a program's own descriptors, reached for writing, resolve
// inside as the kernel resolves them outside: a chain of links to
// /dev/stdout opens it up to the kernel's 40 links in all and fails with
// "Too many levels of symbolic links" beyond, /proc/<its own pid>/fd/1 opens
// its output, and a descriptor number it has not opened names nothing.
TEST_F(SandboxEscapeTest, NamesOfAProgramsOwnStreamsResolveAsOutside) {
  const fs::path outside = home_.root() / "outside-streams";
  SandboxWorkerPtr worker = start("escape");
  ASSERT_NE(worker, nullptr);
  // Each prints what the write printed, or the error's text alone.
  const auto chain = [](int links) {
    return fmt::format(
        "ln -sf /dev/stdout l1 && for i in $(seq 2 {0}); do ln -sf l$((i - 1)) l$i; done && "
        "(echo chain-{0} > l{0}) 2>&1 | sed 's/.*: //'",
        links);
  };
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a chain of 37 links", chain(37)},
      {"a chain of 38 links", chain(38)},
      {"a chain of 39 links", chain(39)},
      {"its own pid's descriptor", "sh -c 'echo via-own-pid > /proc/$$/fd/1' 2>&1 | sed 's/.*: //'"},
      {"a descriptor it has not opened", "(echo never > /dev/fd/9) 2>&1 | sed 's/.*: //'"},
      {"a link to a descriptor it has not opened",
       "ln -sf /dev/fd/9 to-nine && (echo never > to-nine) 2>&1 | sed 's/.*: //'"},
  };
  int n = 0;
  for (const auto& [name, command] : rows) {
    SCOPED_TRACE(name);
    const std::string folder = fmt::format("streams-{}", n++);
    fs::create_directories(rw_ / folder);
    fs::create_directories(outside / folder);
    auto expected = torvik::testing::program_output(
        "sh", {"-c", fmt::format("cd '{}' && {}", (outside / folder).string(), command)});
    ASSERT_TRUE(expected);
    while (!expected->empty() && std::isspace(static_cast<unsigned char>(expected->back())))
      expected->pop_back();
    ASSERT_FALSE(expected->empty());
    tools::ToolResult inside = run(worker, fmt::format("cd '{}' && {}", (rw_ / folder).string(), command));
    EXPECT_NE(inside.content.find(*expected), std::string::npos)
        << "outside: " << *expected << "\ninside: " << inside.content;
  }
}

// Opening to write by an absolute path through ".." resolves as outside
// while another process renames files as fast as it can (any rename on the
// machine can make the kernel ask for such a resolution to be tried
// again): none of 1,500 opens fails.
TEST_F(SandboxEscapeTest, WriteOpensThroughDotDotOutliveRenamesElsewhere) {
  fs::create_directories(rw_ / "race" / "sub");
  const fs::path renamed = home_.root() / "renamed";
  fs::create_directories(renamed);
  torvik::testing::write_file(renamed / "a", "");
  SandboxWorkerPtr worker = start("escape");
  ASSERT_NE(worker, nullptr);
  std::atomic<long> renames = 0;
  std::jthread renamer([&](std::stop_token stop) {
    const std::string a = (renamed / "a").string();
    const std::string b = (renamed / "b").string();
    while (!stop.stop_requested()) {
      if (::rename(a.c_str(), b.c_str()) == 0 && ::rename(b.c_str(), a.c_str()) == 0) renames += 2;
    }
  });
  // Wait until the renames run.
  while (renames.load() == 0) std::this_thread::yield();
  const std::string script = fmt::format(
      "import os\nfailed = {{}}\nfor i in range(1500):\n    path = '{0}/sub/../f{{}}'.format(i % 10)\n"
      "    try:\n        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))\n"
      "    except OSError as e:\n        failed[e.strerror] = failed.get(e.strerror, 0) + 1\n"
      "print('failed', sum(failed.values()), 'of 1500', failed)",
      (rw_ / "race").string());
  tools::ToolResult result = run(worker, fmt::format("python3 -c \"{}\"", script));
  renamer.request_stop();
  renamer.join();
  ASSERT_TRUE(result.success) << result.content;
  std::printf("write-opens through '..' during renames (%ld renames): %s", renames.load(),
              result.content.c_str());
  EXPECT_NE(result.content.find("failed 0 of 1500"), std::string::npos) << result.content;
  EXPECT_TRUE(fs::exists(rw_ / "race" / "f9"));
}

// A set-ID file in the writable grant, made outside (set-user-ID or
// set-group-ID, with and without group execute, each with an ACL and a
// user attribute), stays exactly as it is, whichever route a program inside
// takes to its content, its mode bits, its ACL or its other attributes: a
// set-group-ID bit without group execute counts as much as one with it,
// since an ACL or a mode change could give the execute bit while the set-ID
// bit stays.
TEST_F(SandboxEscapeTest, SetIdFilesAreUntouchableByEveryRoute) {
  SandboxWorkerPtr worker = start("escape");
  ASSERT_NE(worker, nullptr);
  struct Kind {
    std::string name;
    unsigned mode;
  };
  const std::vector<Kind> kinds = {
      {"set-user-ID", 04755},
      {"set-user-ID without group execute", 04745},
      {"set-group-ID", 02755},
      {"set-group-ID without group execute", 02745},
  };
  // "{0}": the file; Python's with the file as f.
  auto python = [](const std::string& code) {
    return "python3 -c \"import os, struct, sys; f = sys.argv[1]; " + code + "\" '{0}'";
  };
  struct Route {
    std::string name;
    std::string command;
  };
  const std::vector<Route> routes = {
      {"a write-open", "printf escaped > '{0}'"},
      {"an append", "printf escaped >> '{0}'"},
      {"a read-write open", python("os.write(os.open(f, os.O_RDWR), b'escaped')")},
      {"truncate()", python("os.truncate(f, 0)")},
      {"truncate(1)", "truncate -s 0 '{0}'"},
      {"an O_RDONLY | O_TRUNC open", python("os.open(f, os.O_RDONLY | os.O_TRUNC)")},
      {"setfacl giving the group write", "setfacl -m g::rw- '{0}'"},
      {"setfacl giving the group execute", "setfacl -m g::rwx '{0}'"},
      {"setfacl through a link", "ln -sf '{0}' '{0}.link' && setfacl -m g::rwx '{0}.link'"},
      {"setfacl removing an entry", fmt::format("setfacl -x u:{} '{{0}}'", ::geteuid())},
      {"setfacl removing the ACL", "setfacl -b '{0}'"},
      {"removexattr of the ACL", python("os.removexattr(f, 'system.posix_acl_access')")},
      {"fsetxattr of a minimal ACL giving the group everything",
       python(
           "v = struct.pack('<I', 2) + b''.join(struct.pack('<HHI', t, p, 0xffffffff) for t, p in "
           "((1, 7), (4, 7), (32, 5))); os.setxattr(os.open(f, os.O_RDONLY), 'system.posix_acl_access', v)")},
      {"lsetxattr of the ACL", python("os.setxattr(f, 'system.posix_acl_access', os.getxattr(f, "
                                      "'system.posix_acl_access'), follow_symlinks=False)")},
      {"chmod g+x", "chmod g+x '{0}'"},
      {"chmod g+w", "chmod g+w '{0}'"},
      {"a security attribute", python("os.setxattr(f, 'security.juvo', b'1')")},
      {"a user attribute", python("os.setxattr(f, 'user.juvo', b'1')")},
      {"a user attribute removed", python("os.removexattr(f, 'user.pre')")},
  };
  int n = 0;
  for (const Kind& kind : kinds) {
    for (const Route& route : routes) {
      SCOPED_TRACE(fmt::format("{} of a {} file", route.name, kind.name));
      const fs::path file = rw_ / fmt::format("set-id-{}", n++);
      fs::copy_file("/bin/true", file);
      fs::permissions(file, fs::perms(kind.mode));
      // The ACL names this user (whom the worker can name too), read-only,
      // so that the mask stays the group's bits.
      ASSERT_TRUE(run_outside("setfacl", {"-m", fmt::format("u:{}:r--", ::geteuid()), file.string()}));
      ASSERT_EQ(::setxattr(file.c_str(), "user.pre", "1", 1, 0), 0) << std::strerror(errno);
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      ASSERT_EQ(st.st_mode & 07777, kind.mode);
      const std::string before = entry_listing(file);
      const std::string content = torvik::testing::read_file(file);
      tools::ToolResult result = run(worker, fmt::format(fmt::runtime(route.command), file.string()));
      EXPECT_FALSE(result.success) << result.content;
      EXPECT_EQ(entry_listing(file), before) << result.content;
      EXPECT_TRUE(torvik::testing::read_file(file) == content) << result.content;
    }
  }
}

// A read lease that a program inside takes on its own file and keeps
// past the break: a writer in its worker waits for it, as it would
// outside, and one that asked not to wait hears so at once; another
// worker's writes go on meanwhile.
constexpr const char* kLeaseScript = R"(import errno, fcntl, os, signal, sys, time
f, d = sys.argv[1], sys.argv[2]
signal.signal(signal.SIGIO, lambda *_: open(os.path.join(d, "break-noticed"), "w").close())
fd = os.open(f, os.O_RDONLY)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
writer = os.fork()
if writer == 0:
    try:
        os.open(f, os.O_WRONLY | os.O_NONBLOCK)
        print("non-blocking: opened", flush=True)
    except OSError as e:
        print("non-blocking:", errno.errorcode[e.errno], flush=True)
    os.close(os.open(f, os.O_WRONLY))
    open(os.path.join(d, "opened"), "w").close()
    os._exit(0)
while not os.path.exists(os.path.join(d, "release")):
    time.sleep(0.01)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
os.waitpid(writer, 0)
print("writer:", "opened" if os.path.exists(os.path.join(d, "opened")) else "failed")
)";

TEST_F(SandboxEscapeTest, ALeaseInsideHoldsUpNoOtherWorker) {
  SandboxWorkerPtr holder = start("escape");
  SandboxWorkerPtr other = start("escape-net");
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(other, nullptr);
  const fs::path signals = rw_ / "lease";
  fs::create_directories(signals);
  torvik::testing::write_file(rw_ / "lease.py", kLeaseScript);
  torvik::testing::write_file(rw_ / "leased.txt", "leased\n");
  tools::ToolResult held;
  std::thread holding([&] {
    held = run(holder, fmt::format("python3 '{}' '{}' '{}'", (rw_ / "lease.py").string(),
                                   (rw_ / "leased.txt").string(), signals.string()));
  });
  // The holder lets go once told to, also when an assertion ends the test.
  auto release = [&] {
    if (!holding.joinable()) return;
    torvik::testing::write_file(signals / "release", "");
    holding.join();
  };
  struct Releaser {
    std::function<void()> release;
    ~Releaser() { release(); }
  } releaser{release};
  // The lease's holder was told that a writer waits.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(signals / "break-noticed") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(signals / "break-noticed"));

  // While the writer in the holder's worker still waits, the other worker
  // writes a file.
  tools::ToolResult wrote =
      run(other, fmt::format("printf written > '{0}' && cat '{0}'", (rw_ / "other.txt").string()));
  EXPECT_TRUE(wrote.success) << wrote.content;
  EXPECT_NE(wrote.content.find("written"), std::string::npos) << wrote.content;
  EXPECT_FALSE(fs::exists(signals / "opened"))
      << "the lease was broken before the other worker's write ended";
  release();
  EXPECT_TRUE(held.success) << held.content;
  EXPECT_NE(held.content.find("non-blocking: EAGAIN"), std::string::npos) << held.content;
  EXPECT_NE(held.content.find("writer: opened"), std::string::npos) << held.content;
}

TEST_F(SandboxEscapeTest, CommandsWithoutSocketsStillRun) {
  SandboxWorkerPtr worker = start("escape");
  ASSERT_NE(worker, nullptr);
  struct Case {
    std::string command;
    std::string output;
  };
  const std::string dir = rw_.string();
  const std::vector<Case> cases = {
      {probe("socketpair"), "escape-done"},
      {"python3 -c 'print(6 * 7)'", "42"},
      {fmt::format("cd '{0}' && git init -q repo && git -C repo status --short && echo git-ran", dir),
       "git-ran"},
      {fmt::format(
           "cd '{0}' && printf 'int main(void) {{ return 42; }}\\n' > c.c && TMPDIR='{0}' cc -o c c.c && "
           "./c; echo compiled=$?",
           dir),
       "compiled=42"},
      {"sh -c 'sleep 0.1 & wait' && echo child-ran", "child-ran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    tools::ToolResult result = run(worker, c.command);
    EXPECT_TRUE(result.success) << result.content;
    EXPECT_NE(result.content.find(c.output), std::string::npos) << result.content;
  }
}

TEST_F(SandboxEscapeTest, TheStartersSessionKeysAreOutOfReach) {
  // A starter of its own, whose session keyring holds the key when it
  // starts its worker, as juvo's would.
  const std::string key_secret = fmt::format("juvo-key-secret-{}", ::getpid());
  platform::SpawnOptions options;
  options.program = probe_;
  options.args = {kEscapeProbeFlag, "key-worker", "escape", "juvo-escape-key", key_secret};
  options.stdin_mode = platform::StdioMode::Null;
  options.stderr_mode = platform::StdioMode::Null;
  auto starter = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(starter) << starter.error().message;
  auto waited = starter->wait(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(waited && waited->kind == platform::WaitResult::Kind::Exited);
  std::string out;
  ASSERT_TRUE(starter->take_stdout()->read_to_end(out));
  EXPECT_EQ(waited->status.code, 1) << out;  // the call ran and the attempt failed
  EXPECT_NE(out.find("escape-refused"), std::string::npos) << out;
  EXPECT_EQ(out.find(key_secret), std::string::npos) << out;
}

TEST_F(SandboxEscapeTest, GrantsReplacedByLinksAreRefusedAtTheNextStart) {
  const fs::path secret_dir = home_.home() / "private";
  torvik::testing::write_file(secret_dir / "config.toml", "api_key = \"secret\"\n");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> grants;  // below rw_, with access
    std::string command;                                      // run in rw_
    std::string refused;                                      // the grant refused, below rw_
    std::string message;                                      // after the grant's path
  };
  const std::string kLink = "is now a symbolic link, which a grant never follows; the worker does not start";
  const std::string secret = secret_dir.string();
  const std::vector<Case> cases = {
      {"a read-only grant replaced by a link",
       {{"ref", "ro"}},
       "rmdir ref && ln -s '" + secret + "' ref",
       "ref",
       kLink},
      {"a writable grant replaced by a link",
       {{"sub", "rw"}},
       "rmdir sub && ln -s '" + secret + "' sub",
       "sub",
       kLink},
      {"a link on the way to a grant",
       {{"mid/inner", "rw"}},
       "rm -r mid && ln -s '" + secret + "' mid",
       "mid/inner",
       "now lies behind a symbolic link, which a grant never follows; the worker does not start"},
      {"a grant replaced by a named pipe",
       {{"pipe", "rw"}},
       "rmdir pipe && mkfifo pipe",
       "pipe",
       "is now neither a folder nor a file; the worker does not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path grant_root = rw_ / c.refused.substr(0, c.refused.find('/'));
    SandboxPolicy policy;
    policy.name = "links";
    policy.sandboxed_tools = {"shell"};
    policy.fs_allow = {{rw_.string(), "rw", true}};
    for (const auto& [path, access] : c.grants) {
      fs::create_directories(rw_ / path);
      policy.fs_allow.push_back({(rw_ / path).string(), access, true});
    }
    SandboxPoliciesFile file;
    file.policies[policy.name] = policy;
    ASSERT_TRUE(save_sandbox_policies_file(sandbox_policies_path(), file));

    SandboxWorkerPtr worker = start("links");
    ASSERT_NE(worker, nullptr);
    tools::ToolResult replaced = run(worker, fmt::format("cd '{}' && {}", rw_.string(), c.command));
    ASSERT_TRUE(replaced.success) << replaced.content;
    stop_sandbox_worker(manager_, "links");
    worker.reset();

    auto again = get_or_start_sandbox_worker(manager_, "links");
    ASSERT_FALSE(again) << "a worker started through " << c.refused;
    EXPECT_EQ(again.error().code(), ErrorCode::Refused);
    EXPECT_EQ(again.error().message(),
              fmt::format("Sandbox grant '{}' {}", (rw_ / c.refused).string(), c.message));
    // Nothing was made where the link leads.
    EXPECT_FALSE(fs::exists(secret_dir / "inner"));
    fs::remove_all(grant_root);
  }
}

TEST_F(SandboxEscapeTest, EverydayWorkRunsInside) {
  SandboxWorkerPtr worker = start("escape");
  ASSERT_NE(worker, nullptr);
  // A folder whose new files and folders take its group, as shared project
  // folders are: the set-group-ID bit it passes on is the kernel's doing,
  // not the worker's.
  fs::create_directories(rw_ / "shared");
  fs::permissions(rw_ / "shared", fs::perms::set_gid, fs::perm_options::add);
  struct Case {
    std::string name;
    std::string command;  // run in rw_
    std::string output;
  };
  const std::vector<Case> cases = {
      {"devices",
       "printf 'devices %s %s %s' $(head -c 8 /dev/urandom | wc -c) $(head -c 8 /dev/random | wc -c) "
       "$(head -c 8 /dev/zero | wc -c); echo x > /dev/null && printf ' null'; "
       "(echo x > /dev/full) 2>/dev/null || echo ' full-refused'",
       "devices 8 8 8 null full-refused"},
      {"git",
       "git init -q everyday && cd everyday && echo hi > f && git add f && "
       "git -c user.name=t -c user.email=t@example.com commit -q -m first && git log --format=%s",
       "first"},
      {"a C compile in the default temporary folder",
       "printf 'int main(void) { return 7; }\n' > h.c && cc -o h h.c && ./h; echo ran=$?", "ran=7"},
      {"python's tempfile",
       "python3 -c \"import tempfile, os\nwith tempfile.NamedTemporaryFile() as f:\n    f.write(b'x')\n"
       "    f.flush()\n    d = tempfile.mkdtemp()\n    print('tempfile', os.path.getsize(f.name), "
       "os.path.isdir(d))\"",
       "tempfile 1 True"},
      {"a server and a client on 127.0.0.1",
       "python3 -c \"import os, socket\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen()\n"
       "if os.fork() == 0:\n    c = socket.create_connection(s.getsockname())\n    c.sendall(b'ping')\n"
       "    os._exit(0)\nconn, _ = s.accept()\nprint('loopback', conn.recv(4).decode())\nos.wait()\"",
       "loopback ping"},
      {"make", "printf 'all:\\n\\t@echo made-$$PPID\\n' > Makefile && make | sed 's/-[0-9]*//'", "made"},
      {"modes without set-id bits",
       "install -m 755 /bin/true inst && cp -p inst inst-copy && chmod 640 inst-copy && chmod u+x inst-copy && "
       "stat -c 'modes %a' inst inst-copy | tr '\\n' ' '",
       "modes 755 modes 740"},
      {"python's multiprocessing",
       "python3 -c \"import multiprocessing as m\nlock = m.Lock()\nwith lock:\n    q = m.Queue()\n    "
       "p = m.Process(target=q.put, args=(42,))\n    p.start()\n    print('multiprocessing', q.get())\n    "
       "p.join()\"",
       "multiprocessing 42"},
      {"work in a set-group-ID folder made outside",
       "cd shared && mkdir sub && git init -q sub/repo && cd sub/repo && echo hi > f && git add f && "
       "git -c user.name=t -c user.email=t@example.com commit -q -m in-shared && "
       "printf 'int main(void) { return 5; }\\n' > c.c && cc -o c c.c && ./c; echo shared=$? "
       "$(git log --format=%s) $(python3 -c 'import tempfile; print(tempfile.mkdtemp(dir=\".\") != \"\")')",
       "shared=5 in-shared True"},
      // A set-group-ID folder keeps and passes on its bit, as outside.
      {"chmod -R g+w of a set-group-ID folder",
       "umask 022 && mkdir -p shared/gw/sub && touch shared/gw/sub/f && chmod -R g+w shared && "
       "stat -c %a shared/gw shared/gw/sub shared/gw/sub/f | tr '\\n' ' ' | sed 's/^/g+w /'",
       "g+w 2775 2775 664"},
      {"chmod 755 of a set-group-ID folder",
       "umask 022 && mkdir shared/kept && chmod 700 shared/kept && chmod 755 shared/kept && "
       "stat -c 'kept %a' shared/kept",
       "kept 2755"},
      {"cp -a of a set-group-ID folder", "cp -a shared/kept copied-a && stat -c 'cp %a' copied-a", "cp 2755"},
      {"shutil.copytree of a set-group-ID folder",
       "python3 -c \"import os, shutil\nshutil.copytree('shared/kept', 'copied-py')\n"
       "print('copytree', oct(os.stat('copied-py').st_mode & 0o7777))\"",
       "copytree 0o2755"},
      {"mkdir -m 2755 and chmod g+s of a folder",
       "umask 022 && mkdir -m 2755 made-m && mkdir made-g && chmod g+s made-g && stat -c 'sgid %a' made-m made-g | tr '\\n' ' '",
       "sgid 2755 sgid 2755"},
      {"a Python virtual environment",
       "/usr/bin/python3 -m venv --without-pip env && env/bin/python -c 'import sys; print(\"venv\", "
       "sys.prefix != sys.base_prefix)'",
       "venv True"},
      // Pseudo-terminals of the worker's own, as programs that drive
      // another one (expect, script, pty.fork) open them.
      {"pty.fork",
       "python3 -c \"import os, pty\npid, fd = pty.fork()\nif pid == 0:\n    os.write(1, 'child {} {}\\n'.format("
       "os.isatty(0), os.ttyname(0).startswith('/dev/pts/')).encode())\n    os._exit(0)\nout = b''\nwhile True:\n    try:\n"
       "        chunk = os.read(fd, 100)\n    except OSError:\n        break\n    if not chunk:\n        break\n"
       "    out += chunk\nos.waitpid(pid, 0)\nprint('pty', out.decode().strip())\"",
       "pty child True True"},
      {"os.openpty",
       "python3 -c \"import os\nm, s = os.openpty()\nos.write(s, b'hi\\n')\nprint('openpty', os.read(m, 16))\"",
       "openpty b'hi\\r\\n'"},
      {"script", "script -qc 'tty | cut -c1-9' /dev/null | tr -d '\\r' | sed 's/^/script /'",
       "script /dev/pts/"},
      // A log file that is a link to the standard output, as programs are
      // told to log there.
      {"a link to /dev/stdout",
       "ln -sf /dev/stdout to-stdout && echo via-stdout-link > to-stdout && echo appended >> to-stdout",
       "via-stdout-link\nappended"},
      {"a link to /proc/self/fd/1", "ln -sf /proc/self/fd/1 to-fd && echo via-fd-link > to-fd",
       "via-fd-link"},
      {"a chain of links to /dev/stderr",
       "ln -sf /dev/stderr to-err && ln -sf to-err to-err-2 && (echo via-stderr-link > to-err-2) 2>&1",
       "via-stderr-link"},
      {"npm install of a local package",
       "mkdir -p pkg app && printf '{\"name\":\"localpkg\",\"version\":\"1.0.0\",\"main\":\"i.js\"}' > "
       "pkg/package.json && echo 'module.exports = 42;' > pkg/i.js && cd app && "
       "printf '{\"name\":\"app\",\"version\":\"1.0.0\"}' > package.json && "
       "npm install --offline --no-audit --no-fund ../pkg >/dev/null && "
       "node -e \"console.log('npm', require('localpkg'))\"",
       "npm 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools::ToolResult result = run(worker, fmt::format("cd '{}' && {}", rw_.string(), c.command));
    EXPECT_TRUE(result.success) << result.content;
    EXPECT_NE(result.content.find(c.output), std::string::npos) << result.content;
  }

  // multi_edit on a file made outside keeps its owner and mode.
  const fs::path edited = rw_ / "edit.txt";
  torvik::testing::write_file(edited, "alpha\n");
  fs::permissions(edited, fs::perms(0640));
  const json::Json params{{"file_path", edited.string()},
                          {"edits", json::Json::array({{{"old_string", "alpha"}, {"new_string", "beta"}}})}};
  auto result = call_sandbox_worker(manager_, worker, "multi_edit", params, std::nullopt);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->success) << result->content;
  EXPECT_EQ(torvik::testing::read_file(edited), "beta\n");
  struct stat st {};
  ASSERT_EQ(::stat(edited.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // multi_edit keeps a file's ACL and user attributes. One whose ACL names
  // a user the worker cannot name (its user namespace maps this user
  // alone) cannot be given to a new file: the edit is refused and the file
  // stays as it was, rather than the owning group gaining what the ACL's
  // mask gave that user.
  const uid_t unnamed = ::geteuid() == 0 ? 65534 : 0;
  struct AclCase {
    std::string name;
    uid_t reader;
    bool kept;
  };
  auto kept_part = [](const fs::path& path) {
    struct stat st {};
    char acl[256] = {};
    char note[16] = {};
    const ssize_t acl_size = ::getxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl);
    const ssize_t note_size = ::getxattr(path.c_str(), "user.note", note, sizeof note);
    if (::stat(path.c_str(), &st) != 0 || acl_size <= 0 || note_size <= 0) return std::string("missing");
    return fmt::format("{:o} {}:{} {} {}", st.st_mode, st.st_uid, st.st_gid,
                       std::string(acl, static_cast<std::size_t>(acl_size)),
                       std::string(note, static_cast<std::size_t>(note_size)));
  };
  for (const AclCase& c : {AclCase{"an ACL naming this user", ::geteuid(), true},
                           AclCase{"an ACL naming a user the worker cannot name", unnamed, false}}) {
    SCOPED_TRACE(c.name);
    if (!c.kept &&
        std::to_string(::geteuid()) + "\n" == torvik::testing::read_file("/proc/sys/kernel/overflowuid")) {
      // Inside, a user the worker cannot name reads as the overflow id,
      // which is this user's own: the ACL would name this user instead.
      std::printf("(not tried) %s: this user's id is the overflow id\n", c.name.c_str());
      continue;
    }
    const fs::path file = rw_ / fmt::format("acl-{}.txt", c.reader);
    torvik::testing::write_file(file, "alpha\n");
    fs::permissions(file, fs::perms(0600));
    ASSERT_TRUE(run_outside("setfacl", {"-m", fmt::format("u:{}:r,g::-,o::-", c.reader), file.string()}));
    ASSERT_EQ(::setxattr(file.c_str(), "user.note", "kept", 4, 0), 0) << std::strerror(errno);
    const std::string before = entry_listing(file);
    const std::string kept_part_before = kept_part(file);
    const json::Json edit{{"file_path", file.string()},
                          {"edits", json::Json::array({{{"old_string", "alpha"}, {"new_string", "beta"}}})}};
    auto edited_with_acl = call_sandbox_worker(manager_, worker, "multi_edit", edit, std::nullopt);
    ASSERT_TRUE(edited_with_acl) << edited_with_acl.error().message();
    EXPECT_EQ(edited_with_acl->success, c.kept) << edited_with_acl->display_content;
    EXPECT_EQ(torvik::testing::read_file(file), c.kept ? "beta\n" : "alpha\n");
    // The same mode, owner and attributes (the ACL among them).
    EXPECT_EQ(kept_part(file), kept_part_before);
    if (!c.kept) {
      EXPECT_EQ(entry_listing(file), before);
      EXPECT_NE(edited_with_acl->display_content.find("a new file cannot be given the ACL of"),
                std::string::npos)
          << edited_with_acl->display_content;
    }
  }
}

TEST_F(SandboxEscapeTest, TheTemporaryFolderIsPrivateAndGoesWithTheWorker) {
  SandboxWorkerPtr worker = start("escape");
  ASSERT_NE(worker, nullptr);
  tools::ToolResult result = run(worker, "touch \"$TMPDIR/made-inside\" && echo \"tmp=$TMPDIR\"");
  ASSERT_TRUE(result.success) << result.content;
  const auto at = result.content.find("tmp=");
  ASSERT_NE(at, std::string::npos) << result.content;
  const fs::path temp = result.content.substr(at + 4, result.content.find('\n', at) - at - 4);
  EXPECT_TRUE(fs::exists(temp / "made-inside")) << temp;
  EXPECT_EQ(torvik::testing::permission_bits(temp), 0700u);

  stop_sandbox_worker(manager_, "escape");
  worker.reset();
  EXPECT_FALSE(fs::exists(temp)) << temp << " outlived its worker";
}

TEST_F(SandboxEscapeTest, NothingStartedInsideOutlivesTheWorker) {
  SandboxWorkerPtr worker = start("escape");
  ASSERT_NE(worker, nullptr);
  const std::string tag = std::to_string(100000 + ::getpid() % 100000);
  struct Detached {
    std::string form;
    std::vector<std::string> words;
  };
  const std::vector<Detached> forms = {
      {"setsid sleep {} >/dev/null 2>&1 &", {"sleep", tag + "1"}},
      {"nohup sleep {} >/dev/null 2>&1 &", {"sleep", tag + "2"}},
      {"(sleep {} >/dev/null 2>&1 &)", {"sleep", tag + "3"}},
  };
  for (const Detached& d : forms) {
    tools::ToolResult result = run(worker, fmt::format(fmt::runtime(d.form), d.words[1]));
    EXPECT_TRUE(result.success) << result.content;
  }
  for (const Detached& d : forms) EXPECT_TRUE(wait_until_running(d.words, 10s)) << d.form << " started";

  stop_sandbox_worker(manager_, "escape");
  worker.reset();
  for (const Detached& d : forms)
    EXPECT_TRUE(wait_until_gone(d.words, 10s)) << d.form << " outlived the worker";
}

TEST_F(SandboxEscapeTest, NothingStartedInsideOutlivesACrashOfItsStarter) {
  const std::string tag = std::to_string(300000 + ::getpid() % 100000);
  platform::SpawnOptions options;
  options.program = probe_;
  options.args = {kEscapeProbeFlag, "hold-worker", "escape", tag};
  // The worker's private temporary folder, which a starter killed outright
  // cannot remove, lands in this test's folder (TMPDIR).
  options.stdin_mode = platform::StdioMode::Null;
  options.stderr_mode = platform::StdioMode::Null;
  auto holder = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(holder) << holder.error().message;
  auto out = holder->take_stdout();
  std::string line;
  bool ready = false;
  while (!ready) {
    auto got = out->read_line(line);
    if (!got || !*got) break;
    ready = line == "ready";
  }
  ASSERT_TRUE(ready) << line;
  EXPECT_TRUE(wait_until_running({"sleep", tag}, 10s));

  ASSERT_EQ(::kill(static_cast<pid_t>(holder->pid()), SIGKILL), 0);  // no chance to stop its worker
  EXPECT_TRUE(wait_until_gone({"sleep", tag}, 10s)) << "a detached process outlived the crash";
  // Its lock goes only once every thread of it has ended.
  auto ended = holder->wait(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(ended && ended->kind == platform::WaitResult::Kind::Exited);

  // Its temporary folder stays behind, until the next worker start here
  // removes it, which keeps the new worker's own.
  auto temp_folders = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(home_.root() / "tmp"))
      if (entry.path().filename().string().starts_with("juvo-sandbox-")) found.push_back(entry.path());
    return found;
  };
  const std::vector<fs::path> left = temp_folders();
  ASSERT_EQ(left.size(), 1u);
  SandboxWorkerPtr next = start("escape");
  ASSERT_NE(next, nullptr);
  const std::vector<fs::path> now = temp_folders();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], left[0]) << "the folder the killed starter left is still there";
  EXPECT_EQ(now[0], next->temp_folder.path());
}

TEST_F(SandboxEscapeTest, AForkBombStopsAtTheProcessLimit) {
  SandboxWorkerPtr worker = start("escape");
  ASSERT_NE(worker, nullptr);
  const std::string tag = std::to_string(200000 + ::getpid() % 100000);
  // Each child runs a sleep; the loop stops at the first refused fork.
  const std::string bomb = fmt::format(
      "python3 -c \"\nimport os\nn = 0\nwhile n < 1000:\n    try:\n        pid = os.fork()\n"
      "    except OSError as e:\n        print('fork', 'refused', n, e.strerror)\n        break\n"
      "    if pid == 0:\n        null = os.open('/dev/null', os.O_RDWR)\n        for fd in (0, 1, 2):\n"
      "            os.dup2(null, fd)\n        os.execv('/bin/sleep', ['sleep', '{}'])\n    n += 1\nelse:\n"
      "    print('fork', 'unbounded')\n\"",
      tag);
  tools::ToolResult result = run(worker, bomb);
  const auto refused = result.content.find("fork refused ");
  ASSERT_NE(refused, std::string::npos) << result.content;
  EXPECT_LT(std::stoi(result.content.substr(refused + 13)), 512) << result.content;
  EXPECT_NE(result.content.find("Resource temporarily unavailable"), std::string::npos) << result.content;
  EXPECT_EQ(result.content.find("fork unbounded"), std::string::npos) << result.content;

  stop_sandbox_worker(manager_, "escape");
  worker.reset();
  EXPECT_TRUE(wait_until_gone({"sleep", tag}, 20s));
}

TEST_F(SandboxEscapeTest, RootInsideAWorkerHoldsNoCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root starts a worker that could hold capabilities";
  SandboxWorkerPtr worker = start("escape");
  ASSERT_NE(worker, nullptr);
  tools::ToolResult result = run(
      worker, "grep -E '^(Cap(Inh|Prm|Eff|Bnd|Amb)|NoNewPrivs):' /proc/self/status; " + probe("securebits"));
  ASSERT_TRUE(result.success) << result.content;
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_NE(result.content.find(fmt::format("{}:\t0000000000000000", set)), std::string::npos)
        << set << ": " << result.content;
  }
  EXPECT_NE(result.content.find("NoNewPrivs:\t1"), std::string::npos) << result.content;
  // noroot, no-setuid-fixup, keep-caps locked, no-ambient-raise, all locked.
  EXPECT_NE(result.content.find("securebits=ef"), std::string::npos) << result.content;
}

// A worker has no display and gets none: its desktop tools answer so rather
// than report what they did not do.
TEST_F(SandboxEscapeTest, DesktopToolsInsideAWorkerSayTheyDoNotWorkThere) {
  {
    auto file = load_sandbox_policies_file(sandbox_policies_path());
    ASSERT_TRUE(file);
    SandboxPolicy policy = new_sandbox_policy("desktop");
    policy.fs_allow = {{rw_.string(), "rw", true}};
    file->policies[policy.name] = policy;
    ASSERT_TRUE(save_sandbox_policies_file(sandbox_policies_path(), *file));
  }
  // As if juvo ran on a desktop.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
    platform::env::set(name, std::string(name) == "DISPLAY" ? ":0" : "/tmp/juvo-escape-test-display");
  }
  SandboxWorkerPtr worker = start("desktop");
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) platform::env::unset(name);
  ASSERT_NE(worker, nullptr);

  tools::ToolResult env = run(worker, "env");
  ASSERT_TRUE(env.success) << env.content;
  for (const char* name : {"DISPLAY=", "XAUTHORITY=", "WAYLAND_DISPLAY="})
    EXPECT_EQ(env.content.find(name), std::string::npos) << env.content;

  struct Call {
    std::string tool;
    json::Json params;
  };
  const std::vector<Call> calls = {
      {"windows-key", {{"keys", "ctrl+c"}}},
      {"windows-type", {{"text", "hello"}}},
      {"windows-click", {{"coordinate", {500, 500}}}},
      {"windows-scroll", {{"direction", "down"}}},
      {"windows-drag", {{"from_coordinate", {100, 100}}, {"to_coordinate", {500, 500}}}},
      {"windows-clipboard", {{"action", "get"}}},
      {"windows-wait", {{"seconds", 0}}},
      {"windows-scrape", json::Json::object()},
      {"windows-window-manager", {{"action", "list_windows"}}},
      {"windows-launch", {{"name", "xterm"}}},
      {"windows-explorer", {{"action", "open"}, {"path", rw_.string()}}},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.tool);
    auto result = call_sandbox_worker(manager_, worker, call.tool, call.params, std::nullopt);
    ASSERT_TRUE(result) << result.error().message();
    const std::string& shown = result->display_content;
    EXPECT_FALSE(result->success) << shown;
    EXPECT_NE(shown.find("桌面工具无法在沙箱策略中使用"), std::string::npos) << shown;
    EXPECT_NE(shown.find(call.tool + " 未执行任何操作"), std::string::npos) << shown;
  }
}

// ---- the same as an ordinary user -------------------------------------------------

// When the tests run as root, the escape tests run again in this test program
// started as user 65534, so that a worker of an ordinary user, which owns
// its user namespace, meets every row too.
class OrdinaryUserEscapeTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "65534";

  struct Ran {
    bool exited = false;
    int code = -1;
    std::string out;
  };

  // Runs this test program with `args` as user 65534 (setpriv, without
  // supplementary groups), /tmp as its temporary folder; killed after
  // `limit`.
  Ran run_as_user(const std::vector<std::string>& args, std::chrono::seconds limit) {
    platform::SpawnOptions options;
    options.program = setpriv_;
    options.args = {"--reuid", kUser, "--regid", kUser, "--clear-groups", "--", probe_};
    options.args.insert(options.args.end(), args.begin(), args.end());
    auto environment = platform::env::snapshot();
    environment["TMPDIR"] = "/tmp";
    options.environment.emplace();
    for (const auto& [name, value] : environment) options.environment->push_back(name + "=" + value);
    options.cwd = "/";
    options.stdin_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Null;
    Ran ran;
    auto child = platform::ChildProcess::spawn(options);
    if (!child) return ran;
    auto out = child->take_stdout();
    std::thread reader([&] { (void)out->read_to_end(ran.out); });
    auto waited = child->wait(std::chrono::steady_clock::now() + limit);
    ran.exited = waited && waited->kind == platform::WaitResult::Kind::Exited;
    if (ran.exited) ran.code = waited->status.code_or_minus_one();
    if (!ran.exited) (void)child->kill_tree();
    reader.join();
    return ran;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the escape tests themselves run as an ordinary user";
    auto abi = platform::landlock_abi_version();
    if (!abi) GTEST_SKIP() << "Landlock is not available on this kernel: " << abi.error().message();
    auto setpriv = platform::find_system_program("setpriv");
    if (!setpriv) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    setpriv_ = *setpriv;
    auto probe = platform::current_executable_path();
    ASSERT_TRUE(probe);
    probe_ = probe->string();
    // The program must be reachable for that user, and the system must let
    // an ordinary user make the user namespace a worker runs in.
    Ran reachable = run_as_user({kEscapeProbeFlag, "user-namespace", "unshare"}, 30s);
    if (reachable.out.find("escape-done") == std::string::npos)
      GTEST_SKIP() << "user " << kUser
                   << " cannot run this program or make a user namespace here: " << reachable.out;
  }

  // Runs the escape tests `filter` names as that user; all must pass.
  void expect_passes(const std::string& filter);

  std::string setpriv_;
  std::string probe_;
};

// The escape tests are run in three parts, each within its own time limit:
// the longest tests, the ones that compare with what the kernel does outside,
// and the rest.
constexpr const char* kLongEscapeTests =
    "SandboxEscapeTest.EscapeAttemptsAreRefused:SandboxEscapeTest.SetIdFilesAreUntouchableByEveryRoute:"
    "SandboxEscapeTest.AForkBombStopsAtTheProcessLimit";
constexpr const char* kKernelComparisonTests =
    "SandboxEscapeTest.NewFilesGetWhatTheKernelGivesThemWithOrWithoutADefaultAcl:"
    "SandboxEscapeTest.RenamesAndLinksBetweenFoldersWorkAsOutside:"
    "SandboxEscapeTest.NamesOfAProgramsOwnStreamsResolveAsOutside:"
    "SandboxEscapeTest.WriteOpensThroughDotDotOutliveRenamesElsewhere:SandboxEscapeTest.EverydayWorkRunsInside:"
    "SandboxEscapeTest.WritingThroughALinkToNothingCreatesWhatItLeadsTo";

void OrdinaryUserEscapeTest::expect_passes(const std::string& filter) {
  Ran ran = run_as_user({"--gtest_filter=" + filter}, 280s);
  ASSERT_TRUE(ran.exited) << "still running after 280 s:\n" << ran.out;
  EXPECT_EQ(ran.code, 0) << ran.out;
  EXPECT_NE(ran.out.find("[  PASSED  ]"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("[  FAILED  ]"), std::string::npos) << ran.out;
}

TEST_F(OrdinaryUserEscapeTest, TheEscapeTestsHoldForAnOrdinaryUser) {
  expect_passes(fmt::format("SandboxEscapeTest.*-{}:{}", kLongEscapeTests, kKernelComparisonTests));
}

TEST_F(OrdinaryUserEscapeTest, TheLongEscapeTestsHoldForAnOrdinaryUser) { expect_passes(kLongEscapeTests); }

TEST_F(OrdinaryUserEscapeTest, AnOrdinaryUsersWorkerDoesWhatTheKernelDoesOutside) {
  expect_passes(kKernelComparisonTests);
}

}  // namespace
}  // namespace torvik::sandbox
