// The window shell on GTK 3 and WebKitGTK 4.1 over GDK's X11 backend. Every
// GTK and WebKit call runs on the thread of run_window_shell.

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
// Xlib defines Status as a macro; the shell uses the result type of that name.
#undef Status

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/environment.h"
#include "platform/unique_fd.h"
#include "platform/window_shell.h"
#include "utils/log.h"

namespace torvik::platform {

namespace {

constexpr char kScheme[] = "juvo";
constexpr std::size_t kDeliveryBatch = 500;
// The tray host's bus name, and how the tray item's registration is checked.
constexpr char kTrayHostName[] = "org.kde.StatusNotifierWatcher";
constexpr guint kTrayCheckSeconds = 2;
constexpr int kTrayMaxBuilds = 3;

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Workers for async commands: a new worker starts whenever a task arrives and
// none is idle, so a blocked task never delays another.
class WorkerPool {
 public:
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

  void submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ == 0) {
      workers_.emplace_back([this] { work(); });
    } else {
      wake_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class GtkShell;

struct Page {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;
  bool bridge_ready = false;
  bool delivering = false;
  bool click_through = false;
  bool deletable = true;
  // Where the window was when it was last hidden; cleared once it is shown
  // or moved.
  std::optional<std::pair<int, int>> hidden_at;
  PageEventQueue queue;
  std::function<void()> on_close;
  // A window with a see-through background. Without a compositing manager
  // nothing blends it with what lies below (its see-through pixels would
  // show black), so its page is told (data-compositing="off" on its root
  // element) to paint opaque, and the window is cut to what the page
  // paints: cut to nothing from the moment it exists, after each change of
  // its size and when compositing goes, until a look at the page gives
  // where it paints.
  bool transparent = false;
  WebKitUserScript* compositing_script = nullptr;  // owned
  guint reshape_timer = 0;
  guint uncut_timer = 0;
  int reshape_tries = 0;
  // The rectangles of the shape the window is cut to (none: cut to
  // nothing); nullopt: not cut.
  std::optional<std::vector<cairo_rectangle_int_t>> shape;
  // The size of the window's last allocation, and whether its page has
  // been drawn on the screen since.
  int allocated_width = 0;
  int allocated_height = 0;
  bool drawn = false;
  // Where the page painted opaque at the last look since the last change.
  std::vector<cairo_rectangle_int_t> last_look;
};

// How long after a change the window's shape is taken from its page again,
// and how often a page that paints nothing (yet) is looked at again: every
// kReshapeFollowMs for kReshapeMaxTries looks, then (a page that still
// paints nothing, on a loaded machine) every kReshapeSlowMs while shown.
constexpr guint kReshapeDelayMs = 30;
constexpr guint kReshapeFollowMs = 120;
constexpr guint kReshapeSlowMs = 1000;
constexpr int kReshapeMaxTries = 25;
constexpr int kReshapeSettleLooks = 3;
// How long a cut window stays cut once a compositing manager has come: it
// announces itself before it takes over drawing the windows, and until then
// the server still shows see-through pixels black.
constexpr guint kUncutDelayMs = 250;

// Hiding and showing keep the window where it was. A window shown again
// after its size changed while hidden (a page fitting its window to its
// content) carries no program-specified position in its size hints, so the
// window manager would place it anew; it is moved back to where it was
// hidden (the place the user dragged it to included) before it is shown.
void hide_page(Page& page) {
  if (gtk_widget_get_visible(page.window)) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(page.window), &x, &y);
    page.hidden_at = std::pair(x, y);
  }
  gtk_widget_hide(page.window);
}

void show_page(Page& page) {
  if (page.hidden_at && !gtk_widget_get_visible(page.window)) {
    gtk_window_move(GTK_WINDOW(page.window), page.hidden_at->first, page.hidden_at->second);
  }
  page.hidden_at.reset();
  gtk_widget_show_all(page.window);
}

// A callback posted to the shell's thread.
struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  posted->fn();
  return G_SOURCE_REMOVE;
}

void post_to_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, nullptr);
}

std::string json_text_of(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return "null";
  g_autofree char* text = jsc_value_to_json(value, 0);
  return text ? std::string(text) : std::string("null");
}

// The value's members keep their order on the way to the page.
std::string answer_ok(const nlohmann::ordered_json& value) {
  return nlohmann::ordered_json{{"ok", true}, {"value", value}}.dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
std::string answer_error(std::string_view message) {
  return nlohmann::json{{"ok", false}, {"error", message}}.dump(-1, ' ', false,
                                                                nlohmann::json::error_handler_t::replace);
}

class GtkShell final : public WindowShell {
 public:
  explicit GtkShell(ShellOptions options) : options_(std::move(options)) {}
  ~GtkShell() override;

  Result<int> run();

  Status create_window(const WindowOptions& options) override {
    return on_main<Status>([&] { return do_create_window(options); });
  }
  bool has_window(std::string_view label) override {
    return on_main<bool>([&] { return find(label) != nullptr; });
  }
  Status show_window(std::string_view label) override {
    return with_page(label, [](Page& p) {
      show_page(p);
      return Status();
    });
  }
  Status hide_window(std::string_view label) override {
    return with_page(label, [](Page& p) {
      hide_page(p);
      return Status();
    });
  }
  Status focus_window(std::string_view label) override {
    return with_page(label, [](Page& p) {
      // Presenting shows a hidden window: where it was.
      if (!gtk_widget_get_visible(p.window)) show_page(p);
      gtk_window_present(GTK_WINDOW(p.window));
      return Status();
    });
  }
  Status move_window(std::string_view label, int x, int y) override {
    return with_page(label, [x, y](Page& p) {
      p.hidden_at.reset();
      gtk_window_move(GTK_WINDOW(p.window), x, y);
      return Status();
    });
  }
  Status set_window_size(std::string_view label, int width, int height) override {
    return with_page(label, [width, height](Page& p) {
      p.shell->resize(p, width, height);
      return Status();
    });
  }
  Status set_skip_taskbar(std::string_view label, bool skip) override {
    return with_page(label, [skip](Page& p) {
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(p.window), skip);
      return Status();
    });
  }
  Status set_deletable(std::string_view label, bool deletable) override {
    return with_page(label, [deletable](Page& p) {
      p.deletable = deletable;
      gtk_window_set_deletable(GTK_WINDOW(p.window), deletable);
      return Status();
    });
  }
  Status destroy_window(std::string_view label) override {
    return with_page(label, [](Page& p) {
      gtk_widget_destroy(p.window);
      return Status();
    });
  }
  bool is_visible(std::string_view label) override {
    return on_main<bool>([&] {
      Page* p = find(label);
      return p && gtk_widget_get_visible(p->window);
    });
  }
  Result<WindowHandle> native_handle(std::string_view label) override {
    return on_main<Result<WindowHandle>>([&]() -> Result<WindowHandle> {
      Page* p = find(label);
      if (!p) return failf(ErrorCode::NotFound, "no window {}", label);
      gtk_widget_realize(p->window);
      GdkWindow* gdk = gtk_widget_get_window(p->window);
      if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return fail(ErrorCode::Unavailable, "window has no X11 window");
      return static_cast<WindowHandle>(GDK_WINDOW_XID(gdk));
    });
  }
  bool set_click_through(std::string_view label, bool on) override {
    return on_main<bool>([&] {
      Page* p = find(label);
      if (!p || !gtk_widget_get_visible(p->window) || p->click_through == on) return false;
      GdkWindow* gdk = gtk_widget_get_window(p->window);
      if (!gdk) return false;
      if (on) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
        cairo_region_destroy(empty);
      } else {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
      }
      gdk_display_flush(gdk_window_get_display(gdk));
      p->click_through = on;
      return true;
    });
  }
  void on_close_requested(std::string_view label, std::function<void()> handler) override {
    on_main<bool>([&] {
      Page* p = find(label);
      if (p) p->on_close = std::move(handler);
      return true;
    });
  }

  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::string message = nlohmann::json{{"event", event}, {"payload", payload}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
      std::lock_guard lock(emit_mutex_);
      pending_emits_.emplace_back(std::string(event), std::move(message));
      if (drain_scheduled_) return;
      drain_scheduled_ = true;
    }
    post_to_main([this] { drain_emits(); });
  }
  void listen(std::string_view event, EventListener listener) override {
    std::lock_guard lock(listeners_mutex_);
    listeners_.emplace(std::string(event), std::move(listener));
  }
  void set_commands(std::vector<CommandSpec> commands) override {
    std::lock_guard lock(commands_mutex_);
    commands_.clear();
    for (auto& c : commands) {
      auto name = c.name;
      commands_.insert_or_assign(std::move(name), std::move(c));
    }
  }

  Status create_tray(TrayOptions options) override {
    return on_main<Status>([&] { return do_create_tray(std::move(options)); });
  }
  Status notify(std::string_view title, std::string_view body) override {
    return on_main<Status>([&] { return do_notify(title, body); });
  }
  void request_exit(int code) override {
    exit_code_.store(code);
    exit_requested_.store(true);
    post_to_main([this] {
      if (loop_running_) gtk_main_quit();
    });
  }

 private:
  // Runs `fn` on the shell's thread and returns its value; from another
  // thread the call is posted and waited for.
  template <class R, class F>
  R on_main(F&& fn) {
    if (std::this_thread::get_id() == main_thread_) return fn();
    std::promise<R> promise;
    auto future = promise.get_future();
    post_to_main([&] { promise.set_value(fn()); });
    return future.get();
  }

  template <class F>
  Status with_page(std::string_view label, F fn) {
    return on_main<Status>([&]() -> Status {
      Page* p = find(label);
      if (!p) return failf(ErrorCode::NotFound, "no window {}", label);
      return fn(*p);
    });
  }

  Page* find(std::string_view label) {
    auto it = pages_.find(label);
    return it == pages_.end() ? nullptr : it->second.get();
  }

  Status do_create_window(const WindowOptions& options);
  Status do_create_tray(TrayOptions options);
  Status build_tray();
  static gboolean check_tray_registration(gpointer data);
  bool tray_host_present() const;
  Status do_notify(std::string_view title, std::string_view body);
  void drain_emits();
  void pump(Page& page);
  void handle_message(Page& page, JSCValue* value, WebKitScriptMessageReply* reply);
  void answer_window_op(Page& page, const nlohmann::json& request, std::string& answer);
  void start_test_hook();
  void run_hook_script(const std::string& window, const std::string& script, const nlohmann::json& id,
                       int fd);

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);

  // Compositing: the page's marker and the window's shape follow whether
  // the screen is composited now.
  static void on_composited_changed(GdkScreen* screen, gpointer data);
  static void on_realize(GtkWidget*, gpointer data);
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer data);
  static void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data);
  static void on_map(GtkWidget*, gpointer data);
  void apply_compositing(Page& page);
  // Takes the window's shape from its page anew shortly (after a change of
  // size, a map or compositing going off), with a fresh count of looks.
  void reshape_anew(Page& page);
  void schedule_reshape(Page& page, guint delay_ms);
  static gboolean run_reshape(gpointer data);
  static gboolean run_uncut(gpointer data);
  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data);
  // Cuts the window to `rects` (none: to nothing), or not at all (nullopt).
  void set_shape(Page& page, std::optional<std::vector<cairo_rectangle_int_t>> rects);
  // Without a compositing manager: the window cut to nothing until its page
  // is looked at anew.
  void cut_until_reshaped(Page& page);
  // Gives the window a new size; a window cut to its page is cut to nothing
  // first, since the server clears it to black at its new size before the
  // page is drawn there.
  void resize(Page& page, int width, int height);
  bool composited() const { return gdk_screen_is_composited(gdk_screen_get_default()); }
  gulong composited_handler_ = 0;

  ShellOptions options_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  bool loop_running_ = false;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> exit_requested_{false};
  GObjectPtr<WebKitWebContext> context_;
  std::map<std::string, std::unique_ptr<Page>, std::less<>> pages_;

  std::mutex emit_mutex_;
  std::vector<std::pair<std::string, std::string>> pending_emits_;
  bool drain_scheduled_ = false;

  std::mutex listeners_mutex_;
  std::multimap<std::string, EventListener, std::less<>> listeners_;
  std::mutex commands_mutex_;
  std::map<std::string, CommandSpec, std::less<>> commands_;

  GDBusConnection* session_bus_ = nullptr;  // held while the tray item lives
  AppIndicator* tray_ = nullptr;
  guint tray_check_ = 0;  // the registration check's timer
  int tray_builds_ = 0;
  TrayOptions tray_options_;
  std::vector<std::pair<GtkWidget*, std::string>> tray_items_;
  bool notify_ready_ = false;

  UniqueFd hook_fd_;
  std::mutex hook_write_mutex_;
  std::jthread hook_reader_;

  WorkerPool pool_;
};

GtkShell::~GtkShell() {
  if (hook_fd_.is_open()) ::shutdown(hook_fd_.get(), SHUT_RDWR);
  if (hook_reader_.joinable()) hook_reader_.join();
  if (composited_handler_ != 0) g_signal_handler_disconnect(gdk_screen_get_default(), composited_handler_);
  for (auto& [label, page] : pages_) {
    g_signal_handlers_disconnect_by_data(page->window, page.get());
    g_signal_handlers_disconnect_by_data(page->content.get(), page.get());
    if (page->reshape_timer != 0) g_source_remove(page->reshape_timer);
    if (page->uncut_timer != 0) g_source_remove(page->uncut_timer);
    if (page->compositing_script) webkit_user_script_unref(page->compositing_script);
    gtk_widget_destroy(page->window);
  }
  pages_.clear();
  if (tray_check_ != 0) g_source_remove(tray_check_);
  if (tray_) g_object_unref(tray_);
  if (session_bus_) g_object_unref(session_bus_);
  if (notify_ready_) notify_uninit();
}

void GtkShell::serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kAppOrigin) + "/";
  if (!uri.starts_with(prefix)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused: %s", uri.data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto asset = serve_asset(shell->options_.assets, uri.substr(prefix.size() - 1));
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", asset.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = asset->body.size();
  GBytes* bytes = g_bytes_new(asset->body.data(), size);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kAssetContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    log::warn("torvik::platform::window_shell", "new window refused");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string prefix = std::string(kAppOrigin) + "/";
    if (!uri || !std::string_view(uri).starts_with(prefix)) {
      log::warn("torvik::platform::window_shell", "navigation refused: {}", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* page = static_cast<Page*>(data);
  if (event == WEBKIT_LOAD_STARTED) page->bridge_ready = false;
  if (event == WEBKIT_LOAD_FINISHED) page->shell->reshape_anew(*page);
}

namespace {

// A page named by its label, for callbacks that may outlive it.
struct PageRef {
  GtkShell* shell;
  std::string label;
};

// Where `surface` (a page's snapshot) is opaque, as rectangles in the
// window's coordinates: one per run of opaque pixels in a row, rows of equal
// runs joined. Pixels of an antialiased edge are left out: drawn without
// blending they would show darkened.
std::vector<cairo_rectangle_int_t> opaque_rectangles(cairo_surface_t* surface) {
  constexpr unsigned kOpaque = 250;
  std::vector<cairo_rectangle_int_t> rects;
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
    return rects;
  }
  cairo_surface_flush(surface);
  double scale_x = 1;
  double scale_y = 1;
  cairo_surface_get_device_scale(surface, &scale_x, &scale_y);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  if (!data || width <= 0 || height <= 0 || scale_x <= 0 || scale_y <= 0) return rects;
  auto logical = [&](const cairo_rectangle_int_t& run) {
    const int x = static_cast<int>(run.x / scale_x);
    const int y = static_cast<int>(run.y / scale_y);
    return cairo_rectangle_int_t{x, y, static_cast<int>((run.x + run.width) / scale_x + 0.999) - x,
                                 static_cast<int>((run.y + run.height) / scale_y + 0.999) - y};
  };
  std::vector<cairo_rectangle_int_t> previous;  // the runs of the rows above, still growing
  for (int y = 0; y <= height; ++y) {
    std::vector<cairo_rectangle_int_t> runs;
    if (y < height) {
      const auto* row =
          reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < width;) {
        while (x < width && (row[x] >> 24) < kOpaque) ++x;
        const int start = x;
        while (x < width && (row[x] >> 24) >= kOpaque) ++x;
        if (x > start) runs.push_back({start, y, x - start, 1});
      }
    }
    const bool same = runs.size() == previous.size() && std::equal(runs.begin(), runs.end(), previous.begin(),
                                                                   [](const auto& a, const auto& b) {
                                                                     return a.x == b.x && a.width == b.width;
                                                                   });
    if (same && y < height) {
      for (auto& run : previous) ++run.height;
    } else {
      for (const auto& run : previous) rects.push_back(logical(run));
      previous = std::move(runs);
    }
  }
  return rects;
}

}  // namespace

void GtkShell::on_composited_changed(GdkScreen*, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  log::info("torvik::platform::window_shell", "screen compositing {}", shell->composited() ? "on" : "off");
  for (auto& [label, page] : shell->pages_) {
    if (page->transparent) shell->apply_compositing(*page);
  }
}

void GtkShell::on_realize(GtkWidget*, gpointer data) {
  auto* page = static_cast<Page*>(data);
  page->shell->cut_until_reshaped(*page);
}

void GtkShell::on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* page = static_cast<Page*>(data);
  // The shape of the page at its former size would leave see-through parts
  // of the new size uncut.
  if (allocation->width != page->allocated_width || allocation->height != page->allocated_height) {
    page->allocated_width = allocation->width;
    page->allocated_height = allocation->height;
    page->drawn = false;
    page->shell->cut_until_reshaped(*page);
  }
  page->shell->reshape_anew(*page);
}

gboolean GtkShell::on_draw(GtkWidget*, cairo_t*, gpointer data) {
  static_cast<Page*>(data)->drawn = true;
  return FALSE;
}

void GtkShell::resize(Page& page, int width, int height) {
  if (width != page.allocated_width || height != page.allocated_height) cut_until_reshaped(page);
  gtk_widget_set_size_request(page.window, width, height);
  gtk_window_resize(GTK_WINDOW(page.window), width, height);
}

void GtkShell::cut_until_reshaped(Page& page) {
  if (!page.transparent || composited()) return;
  set_shape(page, std::vector<cairo_rectangle_int_t>());
}

void GtkShell::on_map(GtkWidget*, gpointer data) {
  auto* page = static_cast<Page*>(data);
  page->shell->reshape_anew(*page);
}

void GtkShell::reshape_anew(Page& page) {
  page.reshape_tries = 0;
  page.last_look.clear();
  schedule_reshape(page, kReshapeDelayMs);
}

void GtkShell::apply_compositing(Page& page) {
  const bool on = composited();
  const std::string marker =
      std::string("document.documentElement.dataset.compositing = \"") + (on ? "on" : "off") + "\";";
  // Set before the page's own scripts run on every load, and now on the
  // page as it stands.
  if (page.compositing_script) {
    webkit_user_content_manager_remove_script(page.content.get(), page.compositing_script);
    webkit_user_script_unref(page.compositing_script);
  }
  page.compositing_script =
      webkit_user_script_new(marker.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(page.content.get(), page.compositing_script);
  webkit_web_view_evaluate_javascript(page.view, marker.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  if (on) {
    if (page.shape && gtk_widget_get_realized(page.window)) {
      if (page.uncut_timer == 0) {
        page.uncut_timer =
            g_timeout_add_full(G_PRIORITY_DEFAULT, kUncutDelayMs, run_uncut, new PageRef{this, page.label},
                               [](gpointer data) { delete static_cast<PageRef*>(data); });
      }
    } else {
      set_shape(page, std::nullopt);
    }
  } else {
    cut_until_reshaped(page);
    reshape_anew(page);
  }
}

void GtkShell::schedule_reshape(Page& page, guint delay_ms) {
  if (!page.transparent || page.reshape_timer != 0 || composited()) return;
  page.reshape_timer =
      g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run_reshape, new PageRef{this, page.label},
                         [](gpointer data) { delete static_cast<PageRef*>(data); });
}

gboolean GtkShell::run_uncut(gpointer data) {
  auto* ref = static_cast<PageRef*>(data);
  Page* page = ref->shell->find(ref->label);
  if (!page) return G_SOURCE_REMOVE;
  page->uncut_timer = 0;
  if (ref->shell->composited()) ref->shell->set_shape(*page, std::nullopt);
  return G_SOURCE_REMOVE;
}

gboolean GtkShell::run_reshape(gpointer data) {
  auto* ref = static_cast<PageRef*>(data);
  Page* page = ref->shell->find(ref->label);
  if (!page) return G_SOURCE_REMOVE;
  page->reshape_timer = 0;
  if (ref->shell->composited() || !gtk_widget_get_visible(page->window)) return G_SOURCE_REMOVE;
  // What the page paints, on a see-through background: the shape is where
  // it is more than half opaque.
  webkit_web_view_get_snapshot(page->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, on_snapshot,
                               new PageRef{ref->shell, ref->label});
  return G_SOURCE_REMOVE;
}

void GtkShell::on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PageRef> ref(static_cast<PageRef*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::vector<cairo_rectangle_int_t> rects;
  int snapshot_width = 0;
  int snapshot_height = 0;
  if (error) {
    log::debug("torvik::platform::window_shell", "snapshot of {} failed: {}", ref->label, error->message);
    g_error_free(error);
  } else {
    rects = opaque_rectangles(surface);
    double scale_x = 1;
    double scale_y = 1;
    cairo_surface_get_device_scale(surface, &scale_x, &scale_y);
    if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE && scale_x > 0 && scale_y > 0) {
      snapshot_width = static_cast<int>(cairo_image_surface_get_width(surface) / scale_x + 0.5);
      snapshot_height = static_cast<int>(cairo_image_surface_get_height(surface) / scale_y + 0.5);
    }
    cairo_surface_destroy(surface);
  }
  GtkShell* shell = ref->shell;
  Page* page = shell->find(ref->label);
  if (!page || shell->composited()) return;
  // A snapshot of another size than the page's now shows it as it was laid
  // out before a change of size, and a window not drawn since its size
  // changed shows black where the page paints: either counts as a look at a
  // page that paints nothing yet.
  if (!page->drawn || snapshot_width != gtk_widget_get_allocated_width(GTK_WIDGET(page->view)) ||
      snapshot_height != gtk_widget_get_allocated_height(GTK_WIDGET(page->view))) {
    rects.clear();
  }
  auto same = [](const cairo_rectangle_int_t& a, const cairo_rectangle_int_t& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  };
  // The window is cut to where the page paints once two looks in a row
  // agree: the first look after a change may come before the screen shows
  // the page at its new size (black where it paints). A page that paints
  // nothing yet (or whose snapshot failed) keeps its window as it is (cut
  // to nothing at first). The page is looked at again shortly until its
  // shape holds still over a few looks: right after a change of size the
  // page may not have laid itself out anew yet, and a page may restyle or
  // animate into place. One that paints nothing for longer is looked at
  // again now and then while it is shown.
  const bool painted = !rects.empty();
  const bool repeated =
      painted && std::equal(rects.begin(), rects.end(), page->last_look.begin(), page->last_look.end(), same);
  page->last_look = rects;
  if (repeated && (!page->shape ||
                   !std::equal(rects.begin(), rects.end(), page->shape->begin(), page->shape->end(), same))) {
    shell->set_shape(*page, std::move(rects));
  }
  const bool settled = repeated && page->reshape_tries >= kReshapeSettleLooks;
  if (settled) return;
  if (++page->reshape_tries < kReshapeMaxTries) {
    shell->schedule_reshape(*page, kReshapeFollowMs);
  } else if (!painted) {
    shell->schedule_reshape(*page, kReshapeSlowMs);
  }
}

void GtkShell::set_shape(Page& page, std::optional<std::vector<cairo_rectangle_int_t>> rects) {
  // Set on the X window itself: GDK's own shape call was seen to leave a
  // window unshaped after the compositing manager went.
  page.shape = std::move(rects);
  GdkWindow* gdk = gtk_widget_get_window(page.window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  const Window xid = GDK_WINDOW_XID(gdk);
  if (!page.shape) {
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
  } else {
    std::vector<XRectangle> rectangles;
    rectangles.reserve(page.shape->size());
    for (const auto& r : *page.shape) {
      rectangles.push_back({static_cast<short>(r.x), static_cast<short>(r.y),
                            static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)});
    }
    XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rectangles.data(),
                            static_cast<int>(rectangles.size()), ShapeSet, Unsorted);
  }
  gdk_display_flush(gdk_window_get_display(gdk));
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* page = static_cast<Page*>(data);
  if (page->on_close) {
    auto handler = page->on_close;
    handler();
    return TRUE;
  }
  return page->deletable ? FALSE : TRUE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* page = static_cast<Page*>(data);
  GtkShell* shell = page->shell;
  g_signal_handlers_disconnect_by_data(page->content.get(), page);
  if (page->reshape_timer != 0) g_source_remove(page->reshape_timer);
  if (page->uncut_timer != 0) g_source_remove(page->uncut_timer);
  if (page->compositing_script) webkit_user_script_unref(page->compositing_script);
  shell->pages_.erase(page->label);
}

Status GtkShell::do_create_window(const WindowOptions& options) {
  if (find(options.label)) return failf(ErrorCode::AlreadyExists, "window {} already exists", options.label);
  auto page = std::make_unique<Page>();
  page->shell = this;
  page->label = options.label;
  page->deletable = options.deletable;
  page->content.reset(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(page->content.get(), "juvo",
                                                                         nullptr);
  g_signal_connect(page->content.get(), "script-message-with-reply-received", G_CALLBACK(on_message),
                   page.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  page->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                            "user-content-manager", page->content.get(), "settings", settings,
                                            nullptr));
  g_object_unref(settings);
  g_signal_connect(page->view, "decide-policy", G_CALLBACK(on_decide_policy), page.get());
  g_signal_connect(page->view, "load-changed", G_CALLBACK(on_load_changed), page.get());
  gtk_drag_dest_unset(GTK_WIDGET(page->view));

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  page->window = GTK_WIDGET(window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  gtk_window_set_resizable(window, options.resizable);
  if (!options.resizable) gtk_widget_set_size_request(page->window, options.width, options.height);
  gtk_window_set_decorated(window, options.decorated);
  gtk_window_set_keep_above(window, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, options.skip_taskbar);
  gtk_window_set_deletable(window, options.deletable);
  if (options.x && options.y) gtk_window_move(window, *options.x, *options.y);
  if (!options_.icon_path.empty()) gtk_window_set_icon_from_file(window, options_.icon_path.c_str(), nullptr);
  if (options.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(page->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(page->window, visual);
    gtk_widget_set_app_paintable(page->window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(page->view, &clear);
    page->transparent = true;
    if (composited_handler_ == 0) {
      composited_handler_ =
          g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
    }
    g_signal_connect_after(page->window, "realize", G_CALLBACK(on_realize), page.get());
    g_signal_connect_after(page->view, "draw", G_CALLBACK(on_draw), page.get());
    g_signal_connect_after(page->window, "size-allocate", G_CALLBACK(on_size_allocate), page.get());
    g_signal_connect_after(page->window, "map", G_CALLBACK(on_map), page.get());
    apply_compositing(*page);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(page->view));
  g_signal_connect(page->window, "delete-event", G_CALLBACK(on_delete), page.get());
  g_signal_connect(page->window, "destroy", G_CALLBACK(on_destroy), page.get());

  const std::string uri = std::string(kAppOrigin) + options.page;
  webkit_web_view_load_uri(page->view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(page->view));
  if (options.visible) gtk_widget_show_all(page->window);
  pages_.emplace(options.label, std::move(page));
  return {};
}

void GtkShell::drain_emits() {
  std::vector<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(emit_mutex_);
    batch.swap(pending_emits_);
    drain_scheduled_ = false;
  }
  for (auto& [label, page] : pages_) {
    for (const auto& item : batch) page->queue.push(item.second);
  }
  for (auto& [label, page] : pages_) pump(*page);
}

namespace {
struct Delivery {
  GtkShell* shell;
  std::string label;
};
}  // namespace

void GtkShell::pump(Page& page) {
  if (!page.bridge_ready || page.delivering || page.queue.size() == 0) return;
  std::string batch = page.queue.take_batch(kDeliveryBatch);
  page.delivering = true;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "batch", g_variant_new_string(batch.c_str()));
  auto* delivery = new Delivery{this, page.label};
  webkit_web_view_call_async_javascript_function(
      page.view, "return window.__juvoBridge.deliver(batch);", -1, g_variant_dict_end(&args), nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) {
          log::warn("torvik::platform::window_shell", "event delivery to {} failed: {}", d->label,
                    error->message);
          g_error_free(error);
        }
        Page* p = d->shell->find(d->label);
        if (!p) return;
        p->delivering = false;
        d->shell->pump(*p);
      },
      delivery);
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto* page = static_cast<Page*>(data);
  page->shell->handle_message(*page, value, reply);
  return TRUE;
}

namespace {

// The answer goes to the page as its JSON text, which the page's bridge
// parses: a value built here crosses to the page's process as a map whose
// members lose their order on the way.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& answer) {
  JSCValue* value = jsc_value_new_string(context, answer.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

void GtkShell::handle_message(Page& page, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(json_text_of(value));
  } catch (const nlohmann::json::exception&) {
    request = nullptr;
  }
  const std::string kind = request.is_object() && request.contains("kind") && request["kind"].is_string()
                               ? request["kind"].get<std::string>()
                               : std::string();
  std::string answer;
  if (kind == "ready") {
    page.bridge_ready = true;
    answer = answer_ok(nullptr);
    send_reply(reply, context, answer);
    pump(page);
    return;
  }
  if (kind == "listen" || kind == "unlisten") {
    answer = answer_ok(nullptr);
  } else if (kind == "emit" && request.contains("event") && request["event"].is_string()) {
    const std::string event = request["event"].get<std::string>();
    const nlohmann::json payload = request.value("payload", nlohmann::json());
    emit(event, payload);
    std::vector<EventListener> native;
    {
      std::lock_guard lock(listeners_mutex_);
      auto [from, to] = listeners_.equal_range(event);
      for (auto it = from; it != to; ++it) native.push_back(it->second);
    }
    for (auto& l : native) l(event, payload);
    answer = answer_ok(nullptr);
  } else if (kind == "window") {
    answer_window_op(page, request, answer);
  } else if (kind == "invoke" && request.contains("name") && request["name"].is_string()) {
    const std::string name = request["name"].get<std::string>();
    std::optional<CommandSpec> spec;
    {
      std::lock_guard lock(commands_mutex_);
      if (auto it = commands_.find(name); it != commands_.end()) spec = it->second;
    }
    if (!spec) {
      answer = answer_error(fmt::format("unknown command: {}", name));
    } else {
      CommandCall call{page.label, name, request.value("args", nlohmann::json::object())};
      if (!spec->async) {
        auto result = spec->handler(call);
        answer = result ? answer_ok(*result) : answer_error(result.error().message());
      } else {
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
        pool_.submit([handler = spec->handler, call = std::move(call), reply, context] {
          auto result = handler(call);
          std::string text = result ? answer_ok(*result) : answer_error(result.error().message());
          post_to_main([reply, context, text = std::move(text)] {
            send_reply(reply, context, text);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
          });
        });
        return;
      }
    }
  } else {
    answer = answer_error(fmt::format("request not permitted: {}", kind.empty() ? "(none)" : kind));
  }
  send_reply(reply, context, answer);
}

void GtkShell::answer_window_op(Page& page, const nlohmann::json& request, std::string& answer) {
  const std::string op = request.value("op", std::string());
  const nlohmann::json args = request.value("args", nlohmann::json::object());
  GtkWindow* window = GTK_WINDOW(page.window);
  if (op == "set_size") {
    int width = args.value("width", 0);
    int height = args.value("height", 0);
    if (width <= 0 || height <= 0) {
      answer = answer_error("invalid window size");
      return;
    }
    resize(page, width, height);
  } else if (op == "start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(page.window));
    int x = 0;
    int y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  } else if (op == "show") {
    show_page(page);
  } else if (op == "hide") {
    hide_page(page);
  } else if (op == "set_skip_taskbar") {
    gtk_window_set_skip_taskbar_hint(window, args.value("skip", true));
  } else if (op == "set_focus") {
    if (!gtk_widget_get_visible(page.window)) show_page(page);
    gtk_window_present(window);
  } else if (op == "destroy") {
    answer = answer_ok(nullptr);
    GtkWidget* widget = page.window;
    post_to_main([widget] { gtk_widget_destroy(widget); });
    return;
  } else {
    answer = answer_error(fmt::format("request not permitted: window {}", op));
    return;
  }
  answer = answer_ok(nullptr);
}

Status GtkShell::do_create_tray(TrayOptions options) {
  if (tray_) return fail(ErrorCode::AlreadyExists, "tray already exists");
  tray_options_ = std::move(options);
  // The tray library asks for the session bus and for the tray host's name at
  // the same time, and makes its host proxy from its bus connection when the
  // name appears: if the name's answer comes first, the connection is still
  // missing, the proxy is never made and the item never registers, for the
  // life of the item. With the process's bus connection made beforehand, the
  // library's own request for it answers at once, ahead of the name lookup's
  // round trip; the registration check below makes the item anew if the race
  // was lost all the same. Without a session bus the library falls back to its
  // own status icon.
  if (!session_bus_) {
    GError* error = nullptr;
    session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) {
      log::warn("torvik::platform::window_shell", "session bus not available for the tray: {}",
                error->message);
      g_error_free(error);
    }
  }
  JUVO_TRY(build_tray());
  if (session_bus_) tray_check_ = g_timeout_add_seconds(kTrayCheckSeconds, check_tray_registration, this);
  return {};
}

Status GtkShell::build_tray() {
  ++tray_builds_;
  tray_ = app_indicator_new(tray_options_.id.c_str(), tray_options_.icon_path.c_str(),
                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray_) return fail(ErrorCode::Unavailable, "tray item could not be created");
  app_indicator_set_title(tray_, tray_options_.title.c_str());
  GtkWidget* menu = gtk_menu_new();
  tray_items_.clear();
  for (const auto& item : tray_options_.menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    tray_items_.emplace_back(widget, item.id);
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                       auto* shell = static_cast<GtkShell*>(data);
                       for (const auto& [widget, id] : shell->tray_items_) {
                         if (widget == GTK_WIDGET(w) && shell->tray_options_.on_menu)
                           shell->tray_options_.on_menu(id);
                       }
                     }),
                     this);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray_, GTK_MENU(menu));
  for (const auto& [widget, id] : tray_items_) {
    if (id == tray_options_.activate_item) app_indicator_set_secondary_activate_target(tray_, widget);
  }
  app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

bool GtkShell::tray_host_present() const {
  GVariant* reply =
      g_dbus_connection_call_sync(session_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kTrayHostName),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Runs once the item had time to reach the tray host: an item that lost the
// library's start-up race (not connected while a host is there) is made anew,
// a few times at most. A host that appears later is the library's own
// business: by then it has its bus connection.
gboolean GtkShell::check_tray_registration(gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  gboolean connected = FALSE;
  g_object_get(shell->tray_, "connected", &connected, nullptr);
  if (connected || shell->tray_builds_ >= kTrayMaxBuilds || !shell->tray_host_present()) {
    shell->tray_check_ = 0;
    return G_SOURCE_REMOVE;
  }
  log::warn("torvik::platform::window_shell", "tray item did not reach the tray host; making it anew");
  g_object_unref(shell->tray_);
  shell->tray_ = nullptr;
  if (Status built = shell->build_tray(); !built) {
    log::warn("torvik::platform::window_shell", "tray item could not be made anew: {}",
              built.error().to_string());
    shell->tray_check_ = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

Status GtkShell::do_notify(std::string_view title, std::string_view body) {
  if (!notify_ready_) {
    if (!notify_init(options_.product_name.c_str())) {
      return fail(ErrorCode::Unavailable, "notification library could not start");
    }
    notify_ready_ = true;
  }
  GObjectPtr<NotifyNotification> n(
      notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr));
  GError* error = nullptr;
  if (!notify_notification_show(n.get(), &error)) {
    std::string message = error ? error->message : "notification failed";
    if (error) g_error_free(error);
    return fail(ErrorCode::Unavailable, std::move(message));
  }
  return {};
}

namespace {
struct HookCall {
  GtkShell* shell;
  int fd;
  std::mutex* write_mutex;
  nlohmann::json id;  // the request's id, answered with the value
};

// `answer` with the request's id beside it (when the request had one), so
// that a test that stopped waiting for an answer can tell it from the next.
std::string with_request_id(const std::string& answer, const nlohmann::json& id) {
  if (id.is_null()) return answer;
  nlohmann::ordered_json object = nlohmann::ordered_json::parse(answer);
  object["id"] = id;
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
void write_hook_answer(int fd, std::mutex& mutex, const std::string& text) {
  std::lock_guard lock(mutex);
  std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace

void GtkShell::start_test_hook() {
  auto path = env::get(kTestHookVariable);
  if (!path) return;
  env::unset(kTestHookVariable);
  ::unsetenv(std::string(kTestHookVariable).c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!fd.is_open() || path->size() >= sizeof addr.sun_path) {
    log::warn("torvik::platform::window_shell", "test hook socket unusable");
    return;
  }
  std::memcpy(addr.sun_path, path->data(), path->size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    log::warn("torvik::platform::window_shell", "test hook connect failed: {}", std::strerror(errno));
    return;
  }
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
    log::warn("torvik::platform::window_shell", "test hook peer refused");
    return;
  }
  hook_fd_ = std::move(fd);
  hook_reader_ = std::jthread([this, fd = hook_fd_.get()] {
    HookLineReader reader(fd);
    auto write_line = [this, fd](const std::string& text) { write_hook_answer(fd, hook_write_mutex_, text); };
    for (;;) {
      auto line = reader.next();
      if (!line) {
        write_line(answer_error(line.error().message()));
        return;
      }
      if (!*line) return;
      nlohmann::json request;
      try {
        request = nlohmann::json::parse(**line);
      } catch (const nlohmann::json::exception&) {
        write_line(answer_error("request is not JSON"));
        continue;
      }
      if (!request.is_object() || !request.contains("script") || !request["script"].is_string()) {
        write_line(answer_error("request needs a script"));
        continue;
      }
      post_to_main([this, window = request.value("window", std::string("main")),
                    script = request["script"].get<std::string>(), id = request.value("id", nlohmann::json()),
                    fd] { run_hook_script(window, script, id, fd); });
    }
  });
}

void GtkShell::run_hook_script(const std::string& window, const std::string& script, const nlohmann::json& id,
                               int fd) {
  Page* page = find(window);
  if (!page) {
    write_hook_answer(fd, hook_write_mutex_,
                      with_request_id(answer_error(fmt::format("no window {}", window)), id));
    return;
  }
  // The test's script is the expression whose (awaited) value is answered.
  const std::string body = "const __juvo_value = await (" + script + "\n);\nreturn __juvo_value;";
  webkit_web_view_call_async_javascript_function(
      page->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<HookCall> call(static_cast<HookCall*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string answer;
        if (!value) {
          answer = answer_error(error ? error->message : "script failed");
          if (error) g_error_free(error);
        } else {
          nlohmann::json parsed;
          try {
            parsed = nlohmann::json::parse(json_text_of(value));
          } catch (const nlohmann::json::exception&) {
            parsed = nullptr;
          }
          answer = answer_ok(parsed);
          g_object_unref(value);
        }
        write_hook_answer(call->fd, *call->write_mutex, with_request_id(answer, call->id));
      },
      new HookCall{this, fd, &hook_write_mutex_, id});
}

Result<int> GtkShell::run() {
  gdk_set_allowed_backends("x11");
  g_set_prgname(options_.application_id.c_str());
  std::string display_arg;
  std::vector<char*> argv;
  std::string program = options_.product_name;
  argv.push_back(program.data());
  if (auto display = env::get_non_empty("DISPLAY")) {
    display_arg = "--display=" + *display;
    argv.push_back(display_arg.data());
  }
  argv.push_back(nullptr);
  int argc = static_cast<int>(argv.size()) - 1;
  char** args = argv.data();
  if (!gtk_init_check(&argc, &args)) {
    return fail(ErrorCode::Unavailable, "cannot open the display");
  }
  // The window class (WM_CLASS) is the application id as it stands.
  gdk_set_program_class(options_.application_id.c_str());

  context_.reset(webkit_web_context_new());
  webkit_web_context_register_uri_scheme(context_.get(), kScheme, serve_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  if (options_.setup) JUVO_TRY(options_.setup(*this));
  start_test_hook();
  if (!exit_requested_.load()) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  return exit_code_.load();
}

}  // namespace

Result<int> run_window_shell(ShellOptions options) {
  GtkShell shell(std::move(options));
  return shell.run();
}

}  // namespace torvik::platform
