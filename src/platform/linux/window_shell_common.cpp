// The parts of the window shell that need no window system: serving the
// embedded assets, the per-page event queue, the test hook's line reader and
// the click-through slot.

#include <unistd.h>

#include <cerrno>
#include <mutex>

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
