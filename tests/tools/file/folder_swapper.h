#pragma once

// A thread that swaps a folder for a link and back as fast as it can, for
// tests that race the file tools against a folder changing under them.

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

namespace torvik::tools::file::testing {

// While it lives, `folder` is in turn the real folder (moved aside to
// "<folder>.dir" in between) and a link to `link_target`, as written (a
// relative target is taken from the folder's parent). When it goes, the real
// folder is back in its place.
class FolderSwapper {
 public:
  FolderSwapper(std::filesystem::path folder, std::filesystem::path link_target)
      : folder_(std::move(folder)), aside_(folder_.string() + ".dir"), target_(std::move(link_target)) {
    thread_ = std::jthread([this] { swap_until_stopped(); });
  }

  ~FolderSwapper() {
    stop_ = true;
    thread_.join();
    std::error_code ec;
    if (std::filesystem::is_symlink(folder_, ec)) {
      std::filesystem::remove(folder_, ec);
      std::filesystem::rename(aside_, folder_, ec);
    }
  }

  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

 private:
  void swap_until_stopped() {
    std::error_code ec;
    while (!stop_.load()) {
      std::filesystem::rename(folder_, aside_, ec);
      std::filesystem::create_directory_symlink(target_, folder_, ec);
      std::this_thread::yield();
      std::filesystem::remove(folder_, ec);
      std::filesystem::rename(aside_, folder_, ec);
      std::this_thread::yield();
    }
  }

  std::filesystem::path folder_;
  std::filesystem::path aside_;
  std::filesystem::path target_;
  std::atomic<bool> stop_{false};
  std::jthread thread_;  // last: started once the rest is set
};

}  // namespace torvik::tools::file::testing
