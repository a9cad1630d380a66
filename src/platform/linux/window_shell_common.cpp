// The parts of the window shell that need no window system: serving the
// embedded assets, the per-page event queue, the test hook's line reader and
// the click-through slot.

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/files.h"
#include "platform/window_shell.h"
#include "utils/brotli.h"

namespace torvik::platform {

Result<ServedAsset> serve_asset(AssetTable table, std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  for (const EmbeddedAsset& asset : table) {
    if (asset.path != path) continue;
    auto body = brotli_decompress(asset.brotli, asset.size);
    if (!body) return fail(std::move(body.error()).context(fmt::format("asset {}", path)));
    return ServedAsset{std::move(*body), std::string(asset.mime)};
  }
  return failf(ErrorCode::NotFound, "no asset at {}", path);
}

namespace {

// Whether the regular file at `path` holds exactly `bytes`.
bool same_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) != bytes.size()) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return held == bytes;
}

}  // namespace

Result<std::filesystem::path> write_icon_file(AssetTable table, std::string_view path,
                                              const std::filesystem::path& folder) {
  auto written = [&]() -> Result<std::filesystem::path> {
    auto icon = serve_asset(table, path);
    if (!icon) return fail(std::move(icon.error()));
    const std::filesystem::path target = folder / std::filesystem::path(path).filename();
    if (same_bytes(target, icon->body)) return target;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error(ErrorCode::Io, ec.message()).context(folder.string()));
    JUVO_TRY(write_file_atomic(target, icon->body));
    return target;
  }();
  if (!written) written.error().context("无法获取默认图标");
  return written;
}

void PageEventQueue::push(std::string message) {
  if (held_.size() >= kMaxHeld) {
    held_.pop_front();
    ++dropped_;
  }
  held_.push_back(std::move(message));
}

std::string PageEventQueue::take_batch(std::size_t max) {
  if (held_.empty() || max == 0) return {};
  std::string out = "[";
  for (std::size_t i = 0; i < max && !held_.empty(); ++i) {
    if (i != 0) out += ',';
    out += held_.front();
    held_.pop_front();
  }
  out += ']';
  return out;
}

Result<std::optional<std::string>> HookLineReader::next() {
  std::size_t scanned = 0;
  for (;;) {
    auto newline = buffer_.find('\n', scanned);
    if (newline != std::string::npos) {
      if (newline > kMaxHookLine) break;
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return std::optional<std::string>(std::move(line));
    }
    if (buffer_.size() > kMaxHookLine) break;
    scanned = buffer_.size();
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "test hook read failed"));
    }
    if (n == 0) return std::optional<std::string>();
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  buffer_.clear();
  fd_ = -1;
  return failf(ErrorCode::InvalidArgument, "test hook request line longer than {} bytes", kMaxHookLine);
}

namespace {

std::mutex g_click_through_mutex;
std::function<bool(bool)> g_click_through;

}  // namespace

void set_floating_click_through_handler(std::function<bool(bool)> handler) {
  std::lock_guard lock(g_click_through_mutex);
  g_click_through = std::move(handler);
}

bool set_floating_click_through(bool on) {
  std::function<bool(bool)> handler;
  {
    std::lock_guard lock(g_click_through_mutex);
    handler = g_click_through;
  }
  return handler ? handler(on) : false;
}

}  // namespace torvik::platform
