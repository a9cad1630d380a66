#pragma once

// The desktop window app's shell: top-level windows holding web views that
// show pages served from memory under juvo://app/, the page bridge (named
// requests answered through promises, events to every page), the tray item,
// desktop notifications and the event loop with its exit code.
//
// linux/ implements it on GTK 3 and WebKitGTK (library juvo_platform_window_shell,
// linked only by the window app); fake/ records every call for tests that need
// no display. The pieces that need no window system (the asset table, the
// per-page event queue, the test hook's line reader) live in juvo_platform.
//
// Threads: the shell's window-system work runs on the thread that called
// run_window_shell. Window operations called from other threads are posted to
// it and waited for; emits are posted and not waited for.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/window_helpers.h"
#include "utils/result.h"

namespace torvik::platform {

// ---------------------------------------------------------------------------
// Embedded assets

// One file of the compiled-in asset table: its URL path ("/index.html"), its
// MIME type, its Brotli-compressed bytes and its size once decoded.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view mime;
  std::string_view brotli;
  std::size_t size = 0;
};
using AssetTable = std::span<const EmbeddedAsset>;

struct ServedAsset {
  std::string body;
  std::string mime;
};

// The scheme, host and prefix of every page URI.
inline constexpr std::string_view kAppOrigin = "juvo://app";
// The Content-Security-Policy header every asset is served with.
inline constexpr std::string_view kAssetContentSecurityPolicy = "default-src 'self'";

// The asset at URL path `path` (a query or fragment is ignored), decoded;
// "/" and "" serve "/index.html". NotFound for a path not in the table.
Result<ServedAsset> serve_asset(AssetTable table, std::string_view path);

// Writes the asset at `path` (the application icon) into `folder` under the
// asset's own file name and returns the file's path: the tray item takes an
// icon file, not bytes. A file there with the same bytes is kept as it is.
// Fails with "无法获取默认图标" (the cause as the inner message) when the
// asset is missing or the file cannot be written.
Result<std::filesystem::path> write_icon_file(AssetTable table, std::string_view path,
                                              const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// Events held for one page until its bridge has loaded

// A queue of event messages (JSON texts) for one page, in emit order. At most
// kMaxHeld are held; past that the oldest is dropped first. Not thread-safe:
// the shell uses it on its own thread only.
class PageEventQueue {
 public:
  static constexpr std::size_t kMaxHeld = 10'000;

  void push(std::string message);
  // Up to `max` of the oldest messages, removed from the queue, as one JSON
  // array text ("[m1,m2,...]"); empty when the queue is empty.
  std::string take_batch(std::size_t max);
  std::size_t size() const { return held_.size(); }
  // How many messages were dropped because the queue was full.
  std::size_t dropped() const { return dropped_; }

 private:
  std::deque<std::string> held_;
  std::size_t dropped_ = 0;
};

// ---------------------------------------------------------------------------
// The test hook's request lines

// The longest request line the test hook accepts.
inline constexpr std::size_t kMaxHookLine = 1024 * 1024;

// Reads newline-terminated lines from a stream descriptor, at most
// kMaxHookLine bytes each (without the newline).
class HookLineReader {
 public:
  explicit HookLineReader(int fd) : fd_(fd) {}
  // The next line; nullopt at the end of the stream. InvalidArgument for a
  // line longer than the limit (the reader is then unusable), Io for a read
  // error.
  Result<std::optional<std::string>> next();

 private:
  int fd_;
  std::string buffer_;
};

// The environment variable naming the test hook's Unix socket.
inline constexpr std::string_view kTestHookVariable = "JUVO_GUI_TEST_HOOK";

// ---------------------------------------------------------------------------
// The shell

// How a window is created. `page` is the URL path of its page in the asset
// table ("/index.html").
struct WindowOptions {
  std::string label;
  std::string title;
  std::string page = "/index.html";
  int width = 800;
  int height = 600;
  std::optional<int> x;
  std::optional<int> y;
  bool visible = true;
  bool decorated = true;
  bool transparent = false;
  bool always_on_top = false;
  bool resizable = true;
  bool skip_taskbar = false;
  bool deletable = true;
};

// A request a page made with invoke(name, args).
struct CommandCall {
  std::string window;  // the calling page's window label
  std::string name;
  nlohmann::json args;
};

// A command's answer: its value, or an error whose message becomes the text
// the page's promise is rejected with. The value's objects reach the page
// with their members in the order they have here.
using CommandResult = Result<nlohmann::ordered_json>;
using CommandHandler = std::function<CommandResult(const CommandCall&)>;

// One named command. Inline commands run on the shell's thread inside the
// request; async ones on a worker pool that starts a new worker when none is
// idle, so a blocked command never delays another.
struct CommandSpec {
  std::string name;
  bool async = false;
  CommandHandler handler;
};

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TrayOptions {
  std::string id = "main-tray";
  std::string title;
  std::string icon_path;  // a PNG file
  std::vector<TrayMenuItem> menu;
  // Called on the shell's thread with the id of the chosen menu item.
  std::function<void(const std::string&)> on_menu;
  // The id of the menu item that activating the tray item (middle click)
  // chooses; empty: none. The indicator only activates a visible item of
  // its menu.
  std::string activate_item;
};

// A native listener of events emitted by pages, called on the shell's thread
// with the event name and payload.
using EventListener = std::function<void(const std::string& event, const nlohmann::json& payload)>;

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  virtual Status create_window(const WindowOptions& options) = 0;
  virtual bool has_window(std::string_view label) = 0;
  // A window hidden and shown again (also through its page's window
  // operations, or by focusing it) reappears where it was when it was
  // hidden, unless it was moved in between.
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status move_window(std::string_view label, int x, int y) = 0;
  virtual Status set_window_size(std::string_view label, int width, int height) = 0;
  virtual Status set_skip_taskbar(std::string_view label, bool skip) = 0;
  virtual Status set_deletable(std::string_view label, bool deletable) = 0;
  virtual Status destroy_window(std::string_view label) = 0;
  virtual bool is_visible(std::string_view label) = 0;
  // The window system's id of the window.
  virtual Result<WindowHandle> native_handle(std::string_view label) = 0;
  // Makes the window let pointer input through to what lies below (on) or
  // take it again (off). True only when the state changed; false for a
  // missing or hidden window.
  virtual bool set_click_through(std::string_view label, bool on) = 0;
  // Called on the shell's thread when the user asks to close the window;
  // the window stays unless the handler destroys or hides it.
  virtual void on_close_requested(std::string_view label, std::function<void()> handler) = 0;

  // Sends `event` with `payload` to every page, in emit order. Never blocks.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Registers a native listener of events that pages emit.
  virtual void listen(std::string_view event, EventListener listener) = 0;

  // Registers the commands pages may invoke (replacing earlier ones).
  virtual void set_commands(std::vector<CommandSpec> commands) = 0;

  virtual Status create_tray(TrayOptions options) = 0;
  // Shows a desktop notification.
  virtual Status notify(std::string_view title, std::string_view body) = 0;

  // Leaves the event loop; run_window_shell returns `code`.
  virtual void request_exit(int code) = 0;
};

struct ShellOptions {
  std::string application_id = "juvo.Pexmont";
  std::string product_name = "juvo-app";
  AssetTable assets;
  // PNG icon used for every window (may be empty).
  std::string icon_path;
  // Runs once on the shell's thread before the event loop. A failure ends the
  // shell before the loop and is returned by run_window_shell.
  std::function<Status(WindowShell&)> setup;
};

// Runs the shell on the calling thread (the process's main thread) until
// request_exit; returns the exit code. Fails (Unavailable) when there is no
// display, or with the error of the setup hook.
Result<int> run_window_shell(ShellOptions options);

// ---------------------------------------------------------------------------
// Click-through of the floating window

// The window app fills this slot in its setup so that code below it (the
// agents' tool hooks) can switch click-through without linking the shell. The
// handler returns true only when the state changed.
void set_floating_click_through_handler(std::function<bool(bool)> handler);
// Switches the floating window's click-through; false while the slot is empty.
bool set_floating_click_through(bool on);

}  // namespace torvik::platform
