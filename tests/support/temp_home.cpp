#include "support/temp_home.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/environment.h"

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

}  // namespace torvik::testing
