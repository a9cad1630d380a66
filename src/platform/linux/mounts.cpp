#include "platform/mounts.h"

#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;

// A path as /proc/self/mountinfo writes it: a blank, tab, line feed or
// backslash as "\" and three octal digits.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// `path` relative to `folder` when it is `folder` or lies beneath it (both
// lexically normal), by whole names.
std::optional<fs::path> beneath(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative;
}

}  // namespace

MountTable MountTable::read() {
  MountTable table;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw"
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    table.mounts_.push_back({device, fs::path(unescaped(root)).lexically_normal(),
                             fs::path(unescaped(point)).lexically_normal()});
  }
  return table;
}

std::optional<FileSystemPlace> MountTable::place_of(const fs::path& path) const {
  const Mount* shown_by = nullptr;
  std::optional<fs::path> rest;
  std::size_t depth = 0;
  for (const Mount& mount : mounts_) {
    auto relative = beneath(path, mount.point);
    if (!relative) continue;
    const auto mount_depth = static_cast<std::size_t>(std::distance(mount.point.begin(), mount.point.end()));
    // A later mount at the same folder lies over an earlier one.
    if (shown_by == nullptr || mount_depth >= depth) {
      shown_by = &mount;
      rest = std::move(relative);
      depth = mount_depth;
    }
  }
  if (shown_by == nullptr) return std::nullopt;
  fs::path place = *rest == "." ? shown_by->root : (shown_by->root / *rest).lexically_normal();
  return FileSystemPlace{shown_by->file_system, std::move(place)};
}

}  // namespace torvik::platform
