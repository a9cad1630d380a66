#include "platform/clipboard.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/linux/x11_connection.h"
#include "utils/text.h"

namespace torvik::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReadLimit = 1s;

// UTF-8 as Latin-1; characters beyond it become '?'.
std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    std::optional<char32_t> c = text::next_code_point(utf8, pos);
    if (!c) {
      ++pos;
      out += '?';
      continue;
    }
    out += *c <= 0xFF ? static_cast<char>(*c) : '?';
  }
  return out;
}

// Waits for an event of `type` on `window`, up to `deadline`.
bool wait_event(Display* d, Window window, int type, XEvent& event, Clock::time_point deadline) {
  while (true) {
    if (XCheckTypedWindowEvent(d, window, type, &event)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 20)));
  }
}

Window make_hidden_window(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  return w;
}

// Owns the CLIPBOARD selection while juvo's text is on it: a connection of
// its own and a thread that answers other programs' requests.
class SelectionOwner {
 public:
  ~SelectionOwner() { stop(); }

  Status take(std::string text) {
    std::unique_lock lock(conn_.mutex());
    if (thread_.joinable() && (conn_.lost() || conn_.display() != display_)) {
      lock.unlock();
      stop();
      lock.lock();
    }
    Display* d = conn_.display();
    if (d == nullptr) return fail(ErrorCode::Unavailable, "no X display");
    if (display_ != d) {
      display_ = d;
      window_ = make_hidden_window(d);
    }
    Atom clipboard = conn_.atom("CLIPBOARD");
    text_ = std::move(text);
    XSetSelectionOwner(d, clipboard, window_, CurrentTime);
    bool owning = XGetSelectionOwner(d, clipboard) == window_;
    if (conn_.lost()) return fail(ErrorCode::Unavailable, "the X server was lost");
    if (!owning) return fail(ErrorCode::Refused, "another program kept the clipboard");
    owning_ = true;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    return {};
  }

  // Our window and text while we think we own the selection (the server
  // may already have given it to another program).
  std::optional<std::pair<Window, std::string>> owned_text() {
    std::lock_guard lock(conn_.mutex());
    if (!owning_ || conn_.lost()) return std::nullopt;
    return std::pair(window_, text_);
  }

  void release() {
    std::lock_guard lock(conn_.mutex());
    owning_ = false;
    text_.clear();
  }

 private:
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    thread_ = {};
  }

  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      int fd = -1;
      {
        std::lock_guard lock(conn_.mutex());
        if (conn_.lost() || display_ == nullptr) return;
        fd = ConnectionNumber(display_);
        while (XPending(display_) > 0 && !conn_.lost()) {
          XEvent event;
          XNextEvent(display_, &event);
          handle(event);
        }
        if (conn_.lost()) return;
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
  }

  // Caller holds the mutex.
  void handle(const XEvent& event) {
    if (event.type == SelectionClear) {
      owning_ = false;
      text_.clear();
      return;
    }
    if (event.type != SelectionRequest) return;
    const XSelectionRequestEvent& req = event.xselectionrequest;
    Atom targets = conn_.atom("TARGETS");
    Atom utf8 = conn_.atom("UTF8_STRING");
    // Obsolete clients name no property: the target is the property then.
    Atom property = req.property != None ? req.property : req.target;
    bool served = false;
    if (owning_) {
      x11::ErrorTrap trap(display_);
      if (req.target == targets) {
        Atom list[] = {targets, utf8, XA_STRING};
        XChangeProperty(display_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 3);
        served = true;
      } else if (req.target == utf8 || req.target == XA_STRING) {
        std::string bytes = req.target == utf8 ? text_ : utf8_to_latin1(text_);
        XChangeProperty(display_, req.requestor, property, req.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        served = true;
      }
      // A requestor that vanished meanwhile is no failure of ours.
      served = !trap.sync() && served;
    }
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.property = served ? property : None;
    reply.xselection.time = req.time;
    x11::ErrorTrap trap(display_);
    XSendEvent(display_, req.requestor, False, NoEventMask, &reply);
    (void)trap.sync();
  }

  x11::Connection conn_;
  Display* display_ = nullptr;  // the connection window_ belongs to
  Window window_ = None;
  std::string text_;
  bool owning_ = false;
  std::jthread thread_;
};

class X11Clipboard final : public Clipboard {
 public:
  Result<std::optional<std::string>> get_text() override {
    auto own = owner_.owned_text();
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return no_display();
    Atom clipboard = conn_.atom("CLIPBOARD");
    Window owner = XGetSelectionOwner(d, clipboard);
    if (conn_.lost()) return no_display();
    if (owner == None) return std::optional<std::string>();
    // Our own text is answered without asking our owner thread.
    if (own && own->first == owner) return std::optional<std::string>(std::move(own->second));
    if (display_ != d) {
      display_ = d;
      window_ = make_hidden_window(d);
    }
    Clock::time_point deadline = Clock::now() + kReadLimit;
    for (Atom target : {conn_.atom("UTF8_STRING"), XA_STRING}) {
      JUVO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, convert(d, clipboard, target, deadline));
      if (bytes)
        return std::optional<std::string>(target == XA_STRING ? x11::latin1_to_utf8(*bytes)
                                                              : text::utf8_lossy(*bytes));
    }
    return std::optional<std::string>();
  }

  Status set_text(std::string_view text) override { return owner_.take(std::string(text)); }

  Status clear() override {
    owner_.release();
    std::lock_guard lock(conn_.mutex());
    Display* d = conn_.display();
    if (d == nullptr) return no_display();
    XSetSelectionOwner(d, conn_.atom("CLIPBOARD"), None, CurrentTime);
    XSync(d, False);
    if (conn_.lost()) return no_display();
    return {};
  }

 private:
  static std::unexpected<Error> no_display() { return fail(ErrorCode::Unavailable, "no X display"); }

  // The selection converted to `target`; nullopt when the owner refuses it.
  Result<std::optional<std::string>> convert(Display* d, Atom selection, Atom target,
                                             Clock::time_point deadline) {
    Atom property = conn_.atom("JUVO_CLIPBOARD");
    XEvent event;
    while (XCheckTypedWindowEvent(d, window_, SelectionNotify, &event) ||
           XCheckTypedWindowEvent(d, window_, PropertyNotify, &event)) {
    }
    XDeleteProperty(d, window_, property);
    XConvertSelection(d, selection, target, property, window_, CurrentTime);
    XFlush(d);
    bool answered = false;
    while (wait_event(d, window_, SelectionNotify, event, deadline)) {
      if (event.xselection.selection == selection && event.xselection.target == target) {
        answered = true;
        break;
      }
    }
    if (conn_.lost()) return no_display();
    if (!answered) return fail(ErrorCode::Timeout, "the clipboard's owner did not answer");
    if (event.xselection.property == None) return std::optional<std::string>();

    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, window_, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                       &after, &data);
    std::string out;
    if (data != nullptr) {
      if (type != conn_.atom("INCR")) out.assign(reinterpret_cast<const char*>(data), count * (format / 8));
      XFree(data);
    }
    if (type != conn_.atom("INCR")) return std::optional<std::string>(std::move(out));

    // A large text comes in pieces, each announced by a new property value;
    // an empty piece ends it. The pieces start once the owner has seen our
    // deletion of the INCR property; what was queued before it is old.
    XFlush(d);
    bool deleted = false;
    while (true) {
      if (!wait_event(d, window_, PropertyNotify, event, deadline)) {
        if (conn_.lost()) return no_display();
        return fail(ErrorCode::Timeout, "the clipboard's owner did not answer");
      }
      if (event.xproperty.atom != property) continue;
      if (!deleted) {
        deleted = event.xproperty.state == PropertyDelete;
        continue;
      }
      if (event.xproperty.state != PropertyNewValue) continue;
      data = nullptr;
      XGetWindowProperty(d, window_, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                         &after, &data);
      std::size_t bytes = data != nullptr ? count * (format / 8) : 0;
      if (data != nullptr) {
        out.append(reinterpret_cast<const char*>(data), bytes);
        XFree(data);
      }
      XFlush(d);
      if (bytes == 0) return std::optional<std::string>(std::move(out));
    }
  }

  x11::Connection conn_;
  Display* display_ = nullptr;  // the connection window_ belongs to
  Window window_ = None;
  SelectionOwner owner_;
};

std::atomic<Clipboard*> g_installed{nullptr};

}  // namespace

Clipboard& clipboard() {
  if (Clipboard* installed = g_installed.load()) return *installed;
  static X11Clipboard system;
  return system;
}

void set_clipboard(Clipboard* clipboard) { g_installed.store(clipboard); }

}  // namespace torvik::platform
