#pragma once

// A per-test temporary HOME and working directory. On construction it makes a
// fresh folder with "home" and "work" inside, points HOME (in the process
// environment map) at the first and changes the working directory to the
// second, and clears proxy variables so requests stay on loopback; on
// destruction it restores both and removes the folder.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torvik::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& work() const { return work_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path work_;
  std::filesystem::path old_cwd_;
  std::map<std::string, std::string> old_env_;
};

// Sets the process's umask for its lifetime, for tests of the modes that new
// files and folders get; the umask is process-wide, so such tests set it
// while no other thread creates files.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned previous_;
};

// The permission bits (mode & 0777) of `path`, its link not followed; 0xffff
// when it cannot be read.
unsigned permission_bits(const std::filesystem::path& path);

// Reads a whole file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Writes a whole file, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& data);

// Runs `program` (looked up in PATH) with `args` outside any worker, its
// input and errors discarded: its output, or nullopt when it does not exit
// with 0 within a minute.
std::optional<std::string> program_output(const std::string& program, const std::vector<std::string>& args);

}  // namespace torvik::testing
