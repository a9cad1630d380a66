#include "platform/key_state.h"

#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/x11_connection.h"
#include "platform/terminal.h"
#include "platform/unique_fd.h"
#include "utils/text.h"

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

// What was read of the keys typed after that Escape: they belong to the next
// prompt.
std::mutex g_typed_mutex;
std::string g_typed_after_escape;

// A terminal writes the whole sequence of a key (an arrow, a function key,
// Alt with a key: ESC and the key's character) at once, so it is read in one
// piece. An ESC that ends what one read got, with nothing more within this
// time, is the Escape key itself: a key typed after it, even a few
// milliseconds later, is a key of its own.
constexpr int kSequenceGapMilliseconds = 5;

// Waits until `wake` becomes readable.
void wait_for_wake(int wake) {
  pollfd fd{wake, POLLIN, 0};
  while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
}

// Reads and drops the keys typed on terminal `fd` until `wake` becomes
// readable or the terminal ends. On an Escape it sets g_terminal_escape,
// keeps the bytes read after it in g_typed_after_escape and reads no more:
// what is typed from then on stays in the terminal for the next prompt.
void read_terminal_keys(int fd, int wake) {
  if (g_terminal_escape.load()) {  // a watch going on after a pause
    wait_for_wake(wake);
    return;
  }
  const auto escape_typed = [&](const unsigned char* after, std::size_t count) {
    {
      std::lock_guard lock(g_typed_mutex);
      g_typed_after_escape.append(reinterpret_cast<const char*>(after), count);
    }
    g_terminal_escape.store(true);
    wait_for_wake(wake);
  };
  enum class Sequence { Text, Escape, Csi, Ss3 } sequence = Sequence::Text;
  unsigned char buffer[256];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, sequence == Sequence::Escape ? kSequenceGapMilliseconds : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (ready == 0) {  // a lone ESC
      escape_typed(buffer, 0);
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) return;  // hung up
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) {
      const unsigned char byte = buffer[i];
      switch (sequence) {
        case Sequence::Text:
          if (byte == 0x1B) sequence = Sequence::Escape;
          break;
        case Sequence::Escape:
          if (byte == '[') {
            sequence = Sequence::Csi;
          } else if (byte == 'O') {
            sequence = Sequence::Ss3;
          } else if (byte == 0x1B) {
            // Escape, then the start of the next key.
            escape_typed(buffer + i, static_cast<std::size_t>(got - i));
            return;
          } else {
            // Alt with a key is ESC and one character, alone in what the
            // terminal writes. More after that character, but the start of
            // another key, is Escape and typing that a late read got
            // together with it.
            const int continuation = text::utf8_lead(byte).continuation;
            const ssize_t next = i + 1 + std::max(continuation, 0);
            if (next < got && buffer[next] != 0x1B) {
              escape_typed(buffer + i, static_cast<std::size_t>(got - i));
              return;
            }
            i = std::min(next, got) - 1;
            sequence = Sequence::Text;
          }
          break;
        case Sequence::Csi:
          if (byte >= 0x40 && byte <= 0x7E) sequence = Sequence::Text;
          break;
        case Sequence::Ss3:
          sequence = Sequence::Text;
          break;
      }
    }
  }
}

}  // namespace

struct TerminalEscapeWatch::State {
  explicit State(std::FILE* stream) : restore_on_signal(stream), fd(::fileno(stream)) {}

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

}  // namespace

bool is_escape_key_down() {
  if (g_terminal_escape.load()) return true;
  if (KeyStateSource* s = g_installed.load()) return s->is_escape_down();
  return system_source().is_escape_down();
}

void set_key_state_source(KeyStateSource* source) { g_installed.store(source); }

std::string take_keys_typed_after_escape() {
  std::lock_guard lock(g_typed_mutex);
  return std::exchange(g_typed_after_escape, std::string());
}

TerminalEscapeWatch::TerminalEscapeWatch(std::FILE* stream) {
  if (!is_terminal(stream)) return;
  std::lock_guard lock(g_watch_mutex);
  if (g_watch != nullptr) return;
  auto state = std::make_unique<State>(stream);
  if (::tcgetattr(state->fd, &state->saved) != 0) return;
  state->keys = state->saved;
  state->keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  state->keys.c_lflag |= ISIG;
  state->keys.c_cc[VMIN] = 1;
  state->keys.c_cc[VTIME] = 0;
  if (::tcsetattr(state->fd, TCSANOW, &state->keys) != 0) return;
  g_terminal_escape.store(false);
  if (!state->start_reader()) {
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
    ::tcsetattr(g_watch->fd, TCSANOW, &g_watch->saved);
  }
  watch_number_ = g_watch_number;
}

TerminalEscapeWatchPause::~TerminalEscapeWatchPause() {
  std::lock_guard lock(g_watch_mutex);
  if (g_watch == nullptr || watch_number_ != g_watch_number) return;
  if (--g_watch->pauses > 0) return;
  ::tcsetattr(g_watch->fd, TCSANOW, &g_watch->keys);
  (void)g_watch->start_reader();
}

}  // namespace torvik::platform
