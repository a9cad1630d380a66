#include "platform/private_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "support/temp_home.h"

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using torvik::testing::TempHome;

constexpr uid_t kNobody = 65534;

// The status of forked child `pid` once it ended, killed after 60 s; -1
// unless it exited.
int wait_child(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a forked child that has given up root for user 65534;
// its exit code (100 when it could not become that user).
int run_as_nobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(body());
  }
  return wait_child(pid);
}

void make_file(const fs::path& path, const std::string& text = "x") {
  torvik::testing::write_file(path, text);
}

// Makes a tree under `root` that its owner must take back before it can
// remove it, with links that lead outside to `outside` (a folder with a
// file). The names of what must be left outside come back.
void make_hostile_tree(const fs::path& root, const fs::path& outside) {
  fs::create_directories(root / "a/b/c");
  make_file(root / "a/b/c/deep");
  make_file(root / "a/b/shut-file");
  fs::permissions(root / "a/b/shut-file", fs::perms::none);
  fs::permissions(root / "a/b/c", fs::perms::none);  // mode 0, not empty
  fs::permissions(root / "a/b", fs::perms::none);    // mode 0 above it
  fs::create_directories(root / "read-only");
  make_file(root / "read-only/f");
  fs::permissions(root / "read-only", fs::perms(0500));
  fs::create_directory_symlink(outside, root / "link-to-folder");
  fs::create_symlink(outside / "kept", root / "link-to-file");
  ::mkfifo((root / "fifo").c_str(), 0600);
  fs::create_directories(root / "many");
  for (int i = 0; i < 300; ++i) make_file(root / "many" / std::to_string(i));
}

// Removes a hostile tree (made by the calling user) and tells what went
// wrong; "" when it was removed and everything outside kept.
std::string remove_hostile_tree(const fs::path& base) {
  const fs::path root = base / "tree";
  const fs::path outside = base / "outside";
  fs::create_directories(outside);
  make_file(outside / "kept");
  make_hostile_tree(root, outside);
  if (auto removed = remove_folder_tree(root); !removed)
    return "removal failed: " + removed.error().message();
  if (fs::exists(fs::symlink_status(root))) return "the tree is still there";
  if (!fs::exists(outside / "kept")) return "a file outside went";
  return "";
}

TEST(RemoveFolderTreeTest, RemovesWhatItsOwnerShutAndNothingOutside) {
  TempHome home;
  EXPECT_EQ(remove_hostile_tree(home.root()), "");
  if (::geteuid() != 0) return;  // the tree of an ordinary user has just been removed
  // As an ordinary user, whom modes stop where they do not stop root.
  const fs::path shared = home.root() / "as-nobody";
  fs::create_directories(shared);
  ASSERT_EQ(::chown(shared.c_str(), kNobody, kNobody), 0);
  fs::permissions(home.root(), fs::perms(0711));
  const int code = run_as_nobody([&] {
    const std::string problem = remove_hostile_tree(shared);
    if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
    return problem.empty() ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST(RemoveFolderTreeTest, CasesThatAreNotFolders) {
  TempHome home;
  const fs::path target = home.root() / "target";
  fs::create_directories(target);
  make_file(target / "kept");
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    bool removes;
  };
  const std::vector<Case> cases = {
      {"a path that does not exist", [&] { return home.root() / "missing"; }, true},
      {"a link to a folder",
       [&] {
         fs::create_directory_symlink(target, home.root() / "link");
         return home.root() / "link";
       },
       false},
      {"a file",
       [&] {
         make_file(home.root() / "file");
         return home.root() / "file";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    EXPECT_EQ(remove_folder_tree(path).has_value(), c.removes);
    EXPECT_TRUE(fs::exists(target / "kept"));
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(home.root() / "link")));
}

// Trees deeper than the folders the removal holds open at once, with what
// makes each level harder: files on the way, a folder shut to its owner
// near the bottom, and a link at the bottom to a folder outside.
TEST(RemoveFolderTreeTest, AnyDepthIsRemoved) {
  TempHome home;
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  make_file(outside / "kept");
  // One level past the folders held open at once, and two moves up.
  for (const int depth : {257, 520}) {
    SCOPED_TRACE(depth);
    auto remove_deep_tree = [&](const fs::path& root) -> std::string {
      // Made level by level from the one above, as a program nesting
      // folders in its TMPDIR would.
      fs::create_directories(root);
      int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      for (int i = 0; i < depth && at >= 0; ++i) {
        if (i % 97 == 0) ::close(::openat(at, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ::mkdirat(at, "d", 0700);
        const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (i + 3 == depth) ::fchmod(at, 0);  // shut to its owner near the bottom
        ::close(at);
        at = next;
      }
      if (at < 0 || ::symlinkat(outside.c_str(), at, "link") != 0) return "cannot make the tree";
      ::close(at);
      if (auto removed = remove_folder_tree(root); !removed) return removed.error().message();
      if (fs::exists(fs::symlink_status(root))) return "the tree is still there";
      if (!fs::exists(outside / "kept")) return "a file outside went";
      return "";
    };
    const fs::path root = home.root() / fmt::format("deep-{}", depth);
    EXPECT_EQ(remove_deep_tree(root), "");
    if (::geteuid() != 0 || depth > 300) continue;
    const fs::path shared = home.root() / fmt::format("as-nobody-{}", depth);
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), kNobody, kNobody), 0);
    fs::permissions(home.root(), fs::perms(0711));
    const int code = run_as_nobody([&] {
      const std::string problem = remove_deep_tree(shared / "tree");
      if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
      return problem.empty() ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
  }
}

// ---- private folders --------------------------------------------------------------

TEST(PrivateFolderTest, IsPrivateAndGoesWithItsOwner) {
  TempHome home;
  fs::path path;
  {
    auto folder = PrivateFolder::create(home.root(), "juvo-test-");
    ASSERT_TRUE(folder) << folder.error().message();
    path = folder->path();
    EXPECT_EQ(path.parent_path(), home.root());
    EXPECT_TRUE(path.filename().string().starts_with("juvo-test-"));
    EXPECT_EQ(torvik::testing::permission_bits(path), 0700u);
    fs::create_directories(path / "shut/inner");
    fs::permissions(path / "shut", fs::perms::none);
    // Held: a sweep leaves it.
    EXPECT_EQ(remove_abandoned_private_folders(home.root(), "juvo-test-"), 0u);
    EXPECT_TRUE(fs::exists(path));
    PrivateFolder moved = std::move(*folder);
    EXPECT_TRUE(folder->path().empty());
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
}

// Makes a private folder in a child process that is then killed outright,
// as a juvo killed with SIGKILL leaves its worker's; `shut` closes the
// folder and its content to their owner first. Its path.
fs::path abandoned_folder(const fs::path& parent, bool shut) {
  int ready[2];
  if (::pipe(ready) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto folder = PrivateFolder::create(parent, "juvo-sandbox-");
    if (!folder) ::_exit(3);
    fs::create_directories(folder->path() / "inner");
    make_file(folder->path() / "inner/f");
    if (shut) {
      fs::permissions(folder->path() / "inner", fs::perms::none);
      fs::permissions(folder->path(), fs::perms::none);
    }
    const std::string path = folder->path().string();
    (void)!::write(ready[1], path.data(), path.size());
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  std::string path;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(ready[0], buffer, sizeof buffer)) > 0) path.append(buffer, static_cast<std::size_t>(n));
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  wait_child(pid);
  return path;
}

TEST(PrivateFolderTest, ASweepRemovesOnlyThisUsersAbandonedFolders) {
  TempHome home;
  const fs::path parent = home.root();
  auto held = PrivateFolder::create(parent, "juvo-sandbox-");
  ASSERT_TRUE(held);
  const fs::path abandoned = abandoned_folder(parent, false);
  const fs::path abandoned_shut = abandoned_folder(parent, true);
  ASSERT_FALSE(abandoned.empty());
  ASSERT_FALSE(abandoned_shut.empty());
  const fs::path elsewhere = parent / "elsewhere";
  fs::create_directories(elsewhere / "juvo-sandbox-Linked");
  struct Entry {
    std::string name;
    std::function<void(const fs::path&)> make;
    fs::perms mode;  // what a folder left keeps
  };
  // The user's own, whose names look like a private folder's.
  const std::vector<Entry> entries = {
      {"juvo-sandbox-photos",
       [](const fs::path& p) {
         fs::create_directories(p);
         make_file(p / "holiday.jpg");
       },
       fs::perms(0755)},
      {"juvo-sandbox-Shut00",
       [](const fs::path& p) {
         fs::create_directories(p / "inner");
         make_file(p / "inner/f");
         fs::permissions(p, fs::perms::none);
       },
       fs::perms::none},
      {"juvo-sandbox-Link00",
       [&](const fs::path& p) { fs::create_directory_symlink(elsewhere / "juvo-sandbox-Linked", p); },
       fs::perms::unknown},
      {"juvo-sandbox-File00", [](const fs::path& p) { make_file(p); }, fs::perms::unknown},
      {"juvo-sandbox-Short", [](const fs::path& p) { fs::create_directories(p); }, fs::perms::unknown},
      {"juvo-other-Abcd12", [](const fs::path& p) { fs::create_directories(p); }, fs::perms::unknown},
      {"juvo-sandbox-Oth3r!", [](const fs::path& p) { fs::create_directories(p); }, fs::perms::unknown},
  };
  for (const Entry& entry : entries) {
    entry.make(parent / entry.name);
    if (entry.mode != fs::perms::unknown) fs::permissions(parent / entry.name, entry.mode);
  }
  if (::geteuid() == 0) {
    // Another user's, where only root can put it.
    fs::create_directories(parent / "juvo-sandbox-Nobody");
    ASSERT_EQ(::chown((parent / "juvo-sandbox-Nobody").c_str(), kNobody, kNobody), 0);
  }

  EXPECT_EQ(remove_abandoned_private_folders(parent, "juvo-sandbox-"), 2u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(abandoned)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(abandoned_shut)));
  for (const Entry& entry : entries) {
    const fs::path path = parent / entry.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << entry.name;
    if (entry.mode != fs::perms::unknown) {
      EXPECT_EQ(fs::symlink_status(path).permissions(), entry.mode) << entry.name;
    }
  }
  EXPECT_TRUE(fs::exists(parent / "juvo-sandbox-photos/holiday.jpg"));
  EXPECT_TRUE(fs::exists(held->path())) << "a folder in use went";
  EXPECT_TRUE(fs::exists(elsewhere / "juvo-sandbox-Linked"));
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::exists(parent / "juvo-sandbox-Nobody"));
  }
}

// A process removing its folder keeps the folder's marker to the last, so
// that, killed outright half-way, it leaves either nothing or a folder the
// next sweep recognises and removes.
TEST(PrivateFolderTest, AFolderWhoseRemovalWasCutShortIsStillSwept) {
  TempHome home;
  const fs::path parent = home.root() / "tmp";
  fs::create_directories(parent);
  constexpr std::size_t kFiles = 4000;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto folder = PrivateFolder::create(parent, "juvo-sandbox-");
    if (!folder) ::_exit(3);
    for (std::size_t i = 0; i < kFiles; ++i)
      ::close(::creat((folder->path() / std::to_string(i)).c_str(), 0600));
    const std::string path = folder->path().string();
    (void)!::write(ready[1], path.data(), path.size());
    ::close(ready[1]);
    (void)folder->remove();
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char buffer[512];
  const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
  ::close(ready[0]);
  ASSERT_GT(n, 0);
  const fs::path folder(std::string(buffer, static_cast<std::size_t>(n)));
  // Watched until half its files are gone: whenever a file is left, so is
  // the marker (looked at first: files only go).
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t left = kFiles;
  while (left > kFiles / 2 && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    const bool marked = fs::exists(folder / ".juvo-private-folder", ec);
    left = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (it->path().filename() != ".juvo-private-folder") ++left;
    if (left == 0) break;
    if (!marked) {
      ADD_FAILURE() << left << " files left without the marker";
      break;
    }
  }
  ::kill(pid, SIGKILL);
  wait_child(pid);
  remove_abandoned_private_folders(parent, "juvo-sandbox-");
  EXPECT_TRUE(fs::is_empty(parent)) << "left behind in " << parent;
}

// A process holding a private folder (with content it shut to itself) ends
// in each way a process ends; the folder goes with it.
TEST(PrivateFolderTest, GoesWhenItsProcessEndsBySignalOrExit) {
  TempHome home;
  struct Ending {
    std::string name;
    int signal;  // 0: exit
  };
  const std::vector<Ending> endings = {
      {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"exit", 0}};
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    const fs::path parent = home.root() / ending.name;
    fs::create_directories(parent);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      end_children_with_process();
      auto folder = PrivateFolder::create(parent, "juvo-end-");
      if (!folder) ::_exit(3);
      fs::create_directories(folder->path() / "shut/inner");
      fs::permissions(folder->path() / "shut", fs::perms::none);
      (void)!::write(ready[1], "r", 1);
      if (ending.signal == 0) std::exit(0);  // the folder object is never destroyed
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    if (ending.signal != 0) ::kill(pid, ending.signal);
    wait_child(pid);
    EXPECT_TRUE(fs::is_empty(parent)) << "left behind in " << parent;
  }
}

}  // namespace
}  // namespace torvik::platform
