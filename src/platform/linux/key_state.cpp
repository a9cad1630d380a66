#include "platform/key_state.h"

#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/x11_connection.h"
#include "platform/terminal.h"
#include "platform/unique_fd.h"

namespace torvik::platform {
namespace {

// The X11 keymap of the display named by DISPLAY in the environment map,
// opened on first use. Xlib calls on the one connection are serialised; a
// lost X server leaves the key up until a new server answers.
class X11KeyState final : public KeyStateSource {
 public:
  bool is_escape_down() override {
    std::lock_guard lock(conn_.mutex());
    Display* display = conn_.display();
    if (display == nullptr) return false;
    if (display != opened_) {
      opened_ = display;
      escape_code_ = XKeysymToKeycode(display, XK_Escape);
    }
    if (escape_code_ == 0) return false;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    if (conn_.lost()) return false;
    return (static_cast<unsigned char>(keys[escape_code_ / 8]) >> (escape_code_ % 8)) & 1U;
  }

 private:
  x11::Connection conn_;
  Display* opened_ = nullptr;  // the connection escape_code_ was read from
  unsigned escape_code_ = 0;
};

std::atomic<KeyStateSource*> g_installed{nullptr};

KeyStateSource& system_source() {
  static X11KeyState source;
  return source;
}

// Set once Escape was typed on the terminal of the running watch.
std::atomic<bool> g_terminal_escape{false};

// How long the byte after an ESC may take to come and still belong to the
// same key. A terminal writes the whole sequence of a key (an arrow ESC [ A,
// F1 ESC O P, Alt+x ESC x) at once, yet over a slow link (ssh, a loaded
// machine) its bytes arrive up to some 50 ms apart; nobody types a key this
// soon after pressing Escape. An ESC with nothing after it for this long is
// the Escape key; a task sees it at its next poll of the key.
constexpr int kEscapeWaitMilliseconds = 100;

// The longest control sequence read as one key; a longer one ends as text.
constexpr int kMaxSequenceBytes = 32;

// The keys typed on a terminal, byte by byte: tells the Escape key apart
// from the sequences that begin with its byte (arrows, function keys, Alt
// with a key, Alt with an arrow as ESC ESC [ A), and passes over text
// pasted between the bracketed-paste marks ESC [200~ and ESC [201~ (its
// ESC bytes are text, not keys).
class KeyBytes {
 public:
  // Takes the next byte.
  void feed(unsigned char byte) {
    switch (state_) {
      case State::Text:
        if (byte == kEsc) state_ = State::Esc;
        return;
      case State::Esc:
      case State::EscEsc:
        if (byte == '[') {
          begin(State::Csi);
        } else if (byte == 'O') {
          begin(State::Ss3);
        } else if (byte == kEsc) {
          state_ = State::EscEsc;  // Alt with the key of a sequence, or Escape again and again
        } else {
          state_ = State::Text;  // Alt with a key
        }
        return;
      case State::Csi:
        if (byte >= 0x20 && byte <= 0x3F && ++length_ <= kMaxSequenceBytes) {
          if (parameters_.size() < 8) parameters_.push_back(static_cast<char>(byte));
        } else if (byte >= 0x40 && byte <= 0x7E) {
          state_ = parameters_ == "200" && byte == '~' ? State::Paste : State::Text;
          paste_end_matched_ = 0;
        } else {
          restart(byte);
        }
        return;
      case State::Ss3:
        // F1 to F4 with a modifier may carry parameters: ESC O 1 ; 5 P.
        if (((byte >= '0' && byte <= '9') || byte == ';') && ++length_ <= kMaxSequenceBytes) return;
        if (byte >= 0x40 && byte <= 0x7E) {
          state_ = State::Text;
        } else {
          restart(byte);
        }
        return;
      case State::Paste:
        if (byte == static_cast<unsigned char>(kPasteEnd[paste_end_matched_])) {
          if (++paste_end_matched_ == kPasteEnd.size()) state_ = State::Text;
        } else {
          paste_end_matched_ = byte == kEsc ? 1 : 0;
        }
        return;
    }
  }

  // The bytes so far end in an ESC (or two) that nothing followed yet: the
  // Escape key, unless a byte comes within kEscapeWaitMilliseconds.
  bool escape_pending() const { return state_ == State::Esc || state_ == State::EscEsc; }
  // A key's sequence or a paste has begun and not ended.
  bool in_sequence() const { return state_ != State::Text; }

 private:
  enum class State { Text, Esc, EscEsc, Csi, Ss3, Paste };
  static constexpr unsigned char kEsc = 0x1B;
  static constexpr std::string_view kPasteEnd = "\x1b[201~";

  void begin(State state) {
    state_ = state;
    length_ = 0;
    parameters_.clear();
  }
  // A byte that cannot go on the sequence ends it and is read as typed.
  void restart(unsigned char byte) { state_ = byte == kEsc ? State::Esc : State::Text; }

  State state_ = State::Text;
  int length_ = 0;
  std::string parameters_;
  std::size_t paste_end_matched_ = 0;
};

// Waits until `wake` becomes readable.
void wait_for_wake(int wake) {
  pollfd fd{wake, POLLIN, 0};
  while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
}

// Reads and drops the keys typed on terminal `fd` until `wake` becomes
// readable or the terminal ends; a key or paste that has begun by then is
// read to its end (while its bytes keep coming), so that none of it is left
// for the next prompt. On an Escape it sets g_terminal_escape and reads no
// more: what is typed from then on stays in the terminal for the next
// prompt.
void read_terminal_keys(int fd, int wake) {
  if (g_terminal_escape.load()) {  // a watch going on after a pause
    wait_for_wake(wake);
    return;
  }
  KeyBytes keys;
  bool ending = false;  // woken: only the key begun is read on
  unsigned char buffer[256];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int timeout = keys.escape_pending() || ending ? kEscapeWaitMilliseconds : -1;
    const int ready = ::poll(fds, ending ? 1 : 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!ending && fds[1].revents != 0) {
      if (!keys.in_sequence()) return;
      ending = true;
      continue;
    }
    if (ready == 0) {
      if (keys.escape_pending()) {
        g_terminal_escape.store(true);
        if (!ending) wait_for_wake(wake);
      }
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) return;  // hung up
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) keys.feed(buffer[i]);
    if (ending && !keys.in_sequence()) return;
  }
}

}  // namespace

struct TerminalEscapeWatch::State {
  State(std::FILE* stream, std::FILE* out) : restore_on_signal(stream), fd(::fileno(stream)), out(out) {}

  // Starts the thread that reads the keys; false when it cannot.
  bool start_reader() {
    wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!wake.is_open()) return false;
    try {
      reader = std::jthread([fd = fd, wake_fd = wake.get()] { read_terminal_keys(fd, wake_fd); });
    } catch (const std::system_error&) {
      wake.reset();
      return false;
    }
    return true;
  }

  void stop_reader() {
    if (!reader.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
    reader.join();
    wake.reset();
  }

  // Put first: the mode it saved is the one to restore on a signal.
  ScopedSignalsRestoreTerminal restore_on_signal;
  int fd;
  std::FILE* out;  // the terminal's output, or null
  std::optional<ScopedBracketedPaste> paste;
  termios saved{};
  termios keys{};
  UniqueFd wake;  // written to end the reader's wait
  std::jthread reader;
  int pauses = 0;
};

namespace {

// The running watch, its number among the watches so far, and every change
// of its reader and terminal mode are guarded by one mutex.
std::mutex g_watch_mutex;
TerminalEscapeWatch::State* g_watch = nullptr;
std::uint64_t g_watch_number = 0;

// Synthesized Escape presses alive now, and a count bumped as each begins and
// ends: a keymap reading that any of them overlapped is juvo's own key.
std::atomic<int> g_own_escapes_alive{0};
std::atomic<std::uint64_t> g_own_escape_changes{0};

}  // namespace

OwnEscapePress::OwnEscapePress() {
  g_own_escapes_alive.fetch_add(1);
  g_own_escape_changes.fetch_add(1);
}

OwnEscapePress::~OwnEscapePress() {
  g_own_escape_changes.fetch_add(1);
  g_own_escapes_alive.fetch_sub(1);
}

bool is_escape_key_down() {
  if (g_terminal_escape.load()) return true;
  const std::uint64_t changes = g_own_escape_changes.load();
  KeyStateSource* installed = g_installed.load();
  const bool down = installed != nullptr ? installed->is_escape_down() : system_source().is_escape_down();
  return down && g_own_escapes_alive.load() == 0 && g_own_escape_changes.load() == changes;
}

void set_key_state_source(KeyStateSource* source) { g_installed.store(source); }

TerminalEscapeWatch::TerminalEscapeWatch(std::FILE* stream, std::FILE* out) {
  if (!is_terminal(stream)) return;
  std::lock_guard lock(g_watch_mutex);
  if (g_watch != nullptr) return;
  auto state = std::make_unique<State>(stream, out);
  if (::tcgetattr(state->fd, &state->saved) != 0) return;
  state->keys = state->saved;
  state->keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  state->keys.c_lflag |= ISIG;
  state->keys.c_cc[VMIN] = 1;
  state->keys.c_cc[VTIME] = 0;
  if (::tcsetattr(state->fd, TCSANOW, &state->keys) != 0) return;
  g_terminal_escape.store(false);
  if (out != nullptr) state->paste.emplace(out);
  if (!state->start_reader()) {
    state->paste.reset();
    ::tcsetattr(state->fd, TCSANOW, &state->saved);
    return;
  }
  g_watch = state.get();
  ++g_watch_number;
  state_ = std::move(state);
}

TerminalEscapeWatch::~TerminalEscapeWatch() {
  if (!state_) return;
  std::lock_guard lock(g_watch_mutex);
  state_->stop_reader();
  // The keys typed during the task are dropped, but those typed after an
  // Escape are the next prompt's.
  if (!g_terminal_escape.load()) ::tcflush(state_->fd, TCIFLUSH);
  state_->paste.reset();
  ::tcsetattr(state_->fd, TCSANOW, &state_->saved);
  g_terminal_escape.store(false);
  g_watch = nullptr;
  ++g_watch_number;
}

TerminalEscapeWatchPause::TerminalEscapeWatchPause() {
  std::lock_guard lock(g_watch_mutex);
  if (g_watch == nullptr) return;
  if (g_watch->pauses++ == 0) {
    g_watch->stop_reader();
    g_watch->paste.reset();
    ::tcsetattr(g_watch->fd, TCSANOW, &g_watch->saved);
  }
  watch_number_ = g_watch_number;
}

TerminalEscapeWatchPause::~TerminalEscapeWatchPause() {
  std::lock_guard lock(g_watch_mutex);
  if (g_watch == nullptr || watch_number_ != g_watch_number) return;
  if (--g_watch->pauses > 0) return;
  ::tcsetattr(g_watch->fd, TCSANOW, &g_watch->keys);
  if (g_watch->out != nullptr) g_watch->paste.emplace(g_watch->out);
  (void)g_watch->start_reader();
}

}  // namespace torvik::platform
