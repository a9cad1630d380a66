#include "support/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/environment.h"
#include "platform/process.h"

namespace torvik::testing {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "juvo-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  home_ = root_ / "home";
  work_ = root_ / "work";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(work_);
  old_env_ = platform::env::snapshot();
  platform::env::set("HOME", home_.string());
  // Tests talk to loopback servers only: a proxy from the developer's or CI's
  // environment must not carry their requests elsewhere.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    platform::env::unset(name);
  }
  old_cwd_ = std::filesystem::current_path();
  std::filesystem::current_path(work_);
}

TempHome::~TempHome() {
  std::error_code ec;
  std::filesystem::current_path(old_cwd_, ec);
  platform::env::replace_all(old_env_);
  std::filesystem::remove_all(root_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& data) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

ScopedUmask::ScopedUmask(unsigned mask) : previous_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(previous_)); }

unsigned permission_bits(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xffff;
  return st.st_mode & 0777;
}

std::optional<std::string> program_output(const std::string& program, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.stdin_mode = platform::StdioMode::Null;
  options.stdout_mode = platform::StdioMode::Pipe;
  options.stderr_mode = platform::StdioMode::Null;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) return std::nullopt;
  auto output = child->take_stdout();
  std::string out;
  std::thread reader([&] { (void)output->read_to_end(out); });
  auto waited = child->wait(std::chrono::steady_clock::now() + std::chrono::minutes(1));
  if (!waited) (void)child->kill_tree();
  reader.join();
  if (!waited || waited->kind != platform::WaitResult::Kind::Exited || !waited->status.success())
    return std::nullopt;
  return out;
}

}  // namespace torvik::testing
