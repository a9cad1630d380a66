#include "console/daemon.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "config/paths.h"
#include "console/app_builder.h"
#include "console/task_executor.h"
#include "display/registry.h"
#include "platform/local_socket.h"
#include "sandbox/mcp_config_approval.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::console {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "juvo::daemon_mode";
constexpr std::size_t kChunk = 64 * 1024;
// After a failed accept the loop pauses this long, so that a lasting failure
// (no descriptors left) does not spin.
constexpr std::chrono::milliseconds kAcceptRetryPause(50);
// The longest wait for a connection between two tests of the stop request.
constexpr std::chrono::milliseconds kStopTick(50);

// The reply of a connection that ended without a status line.
constexpr std::string_view kNoAnswer = "daemon closed the connection without an answer";

// How long the reader waits for more bytes once a line break has come.
// juvo's own client writes its whole question at once and then closes its
// writing side; a client of another program that writes its question (one
// line or several, in one write or a few) and waits for the answer sends
// nothing more, and what it sent is the question.
constexpr std::chrono::milliseconds kQuietTime(100);

// The pause between two tries of a question handed over to a daemon that is
// starting.
constexpr std::chrono::milliseconds kHandOverRetry(20);

// The bytes the reader takes at most of a request of text alone: the
// longest question, its line break and the folder preamble of juvo's own
// client of an earlier build.
constexpr std::size_t kMaxRequestBytes = kMaxQuestionBytes + 1 + kMaxFolderBytes + 2;

// How long a daemon that ends for a new one waits for the connections it
// accepted to send their questions, so that each gets its answer.
constexpr std::chrono::milliseconds kRestartGrace(1000);

// The daemon's answers to juvo's own clients that it did not serve.
constexpr std::string_view kElsewhereStatus = "elsewhere";
constexpr std::string_view kRestartStatus = "restart";
// The line that tells juvo's own client its question was taken, and the
// client's answer that it still waits: only then does the question run.
constexpr std::string_view kTakenLine = "taken";
constexpr std::string_view kGoLine = "go";

// juvo's own client opens its request with a head: kRequestOpening, its
// folder, a NUL byte, kRequestVersion, the question's length in decimal
// digits and a NUL byte. The head holds no line break, and the client ends
// its sending side only after "go", sending the question after it: a daemon
// of a build that reads text alone (it takes what came as a question once a
// line break came and nothing followed, or once the sending side ended)
// waits without running anything, and drops what it read when the client,
// past its wait, closes. The opening is the one of the previous build's
// client, which sent the length and a line break after the folder: a daemon
// of that build finds no length there and refuses the request at once with
// an answer that opens with its own build line, so the client tells it
// apart without waiting. A daemon of an earlier build still reads the text
// between the first two NUL bytes as the folder the question was asked
// from: not its own, it runs nothing.
constexpr std::string_view kRequestOpening{"\0juvo-daemon/2\0", 15};
constexpr std::string_view kRequestVersion{"juvo-daemon/3\0", 14};
// The first line of every answer to such a request: the client tells this
// daemon from one of another build by it.
constexpr std::string_view kProtocolLine = "juvo-daemon/3";
// The longest length field of a request.
constexpr std::size_t kMaxLengthDigits = 8;

// What a connection asked. `framed`: a request that opens with
// kRequestOpening (juvo's own client); `earlier` when its head is the
// previous build's. The head of this build's client gives the folder and
// the question's `length`: the question itself follows its "go", and what
// the client sent after its head so far is in `rest`. Text alone (another
// program, or juvo's own client of an earlier build with its folder ahead):
// the question, and the folder or nullopt.
struct Request {
  std::optional<std::string> folder;
  std::string question;
  bool framed = false;
  bool earlier = false;
  std::size_t length = 0;
  std::string rest;
};

// The framed request in `data` (which opens with kRequestOpening) once its
// head has come whole, nullopt before; an InvalidArgument error for a
// malformed head or a question longer than kMaxQuestionBytes. The previous
// build's head is whole once what follows the folder is not this build's.
Result<std::optional<Request>> framed_request(std::string_view data) {
  const std::size_t folder_at = kRequestOpening.size();
  const std::size_t folder_end = data.find('\0', folder_at);
  if (folder_end == std::string_view::npos) {
    if (data.size() - folder_at > kMaxFolderBytes)
      return fail(ErrorCode::InvalidArgument, "malformed request: the folder is not closed");
    return std::optional<Request>();
  }
  if (folder_end - folder_at > kMaxFolderBytes)
    return fail(ErrorCode::InvalidArgument, "malformed request: the folder is not closed");
  Request request;
  request.framed = true;
  request.folder = std::string(data.substr(folder_at, folder_end - folder_at));
  const std::string_view after = data.substr(folder_end + 1);
  if (!kRequestVersion.starts_with(after.substr(0, kRequestVersion.size()))) {
    request.earlier = true;
    return std::optional<Request>(std::move(request));
  }
  if (after.size() < kRequestVersion.size()) return std::optional<Request>();
  const std::size_t digits_at = folder_end + 1 + kRequestVersion.size();
  const std::size_t digits_end = data.find('\0', digits_at);
  if (digits_end == std::string_view::npos) {
    if (data.size() - digits_at > kMaxLengthDigits)
      return fail(ErrorCode::InvalidArgument, "malformed request: no question length");
    return std::optional<Request>();
  }
  const std::string_view digits = data.substr(digits_at, digits_end - digits_at);
  if (digits.empty() || digits.size() > kMaxLengthDigits ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return fail(ErrorCode::InvalidArgument, "malformed request: no question length");
  for (char c : digits) request.length = request.length * 10 + static_cast<std::size_t>(c - '0');
  if (request.length > kMaxQuestionBytes)
    return failf(ErrorCode::InvalidArgument, "question longer than {} bytes refused", kMaxQuestionBytes);
  request.rest = std::string(data.substr(digits_end + 1));
  return std::optional<Request>(std::move(request));
}

// Reads the request of one connection. A framed request (juvo's own client)
// ends with its head. Any other: everything up to the end of the stream when
// the client ends its writing side, or, once a line break has come,
// everything received when nothing more comes within kQuietTime; one final
// line break is not part of it. Nullopt when the client went away: the
// connection ended before any byte came or before a framed head was whole,
// or the client closed its end entirely (a question it cut off is not run).
// An InvalidArgument error when the question holds more than
// kMaxQuestionBytes, or the request's head is malformed; `framed` tells
// whether the request was one of juvo's own client.
Result<std::optional<Request>> read_request(const platform::UniqueFd& fd, bool& framed) {
  std::string data;
  bool received = false;
  bool line_seen = false;
  bool ended = false;
  framed = false;
  char buffer[kChunk];
  // The limit counts the question without the line break that may end it,
  // and the folder preamble apart.
  auto within_limit = [&] {
    if (data.starts_with('\0')) return data.size() <= kMaxRequestBytes;
    return data.size() <= kMaxQuestionBytes || (data.size() == kMaxQuestionBytes + 1 && data.back() == '\n');
  };
  for (;;) {
    if (!framed && data.size() >= kRequestOpening.size() && data.starts_with(kRequestOpening)) framed = true;
    if (framed) {
      JUVO_ASSIGN_OR_RETURN(std::optional<Request> request, framed_request(data));
      if (request) return request;
    } else {
      if (!within_limit()) break;
      if (line_seen && !platform::wait_readable(fd, kQuietTime)) break;
    }
    JUVO_ASSIGN_OR_RETURN(std::size_t n, platform::receive_some(fd, buffer, sizeof(buffer)));
    if (n == 0) {
      ended = true;
      if (framed || kRequestOpening.starts_with(data)) return std::optional<Request>();
      break;
    }
    received = true;
    const std::size_t searched = data.size();
    data.append(buffer, n);
    line_seen = line_seen || data.find('\n', searched) != std::string::npos;
  }
  const bool over = !within_limit();
  if (!received || (ended && platform::peer_closed(fd))) return std::optional<Request>();
  if (data.ends_with('\n')) data.pop_back();
  Request request;
  if (data.starts_with('\0')) {
    const std::size_t end = data.find('\0', 1);
    if (end == std::string::npos || end - 1 > kMaxFolderBytes) {
      return fail(ErrorCode::InvalidArgument, "malformed request: the folder is not closed");
    }
    request.folder = data.substr(1, end - 1);
    data.erase(0, end + 1);
  }
  if (over || data.size() > kMaxQuestionBytes) {
    return failf(ErrorCode::InvalidArgument, "question longer than {} bytes refused", kMaxQuestionBytes);
  }
  request.question = std::move(data);
  return std::optional<Request>(std::move(request));
}

// Waits for juvo's own client to say "go" after "taken" and send its
// question of `length` bytes (`rest`: what it sent after its head so far).
// Nullopt when it closed or sent anything else first: it gave up waiting
// and answers the question itself.
std::optional<std::string> client_says_go(const platform::UniqueFd& fd, std::string rest,
                                          std::size_t length) {
  const std::string go = std::string(kGoLine) + "\n";
  char buffer[kChunk];
  for (;;) {
    const std::size_t common = std::min(rest.size(), go.size());
    if (rest.compare(0, common, go, 0, common) != 0) return std::nullopt;
    if (rest.size() >= go.size() + length) break;
    auto n = platform::receive_some(fd, buffer, sizeof(buffer));
    if (!n || *n == 0) return std::nullopt;
    rest.append(buffer, *n);
  }
  if (rest.size() != go.size() + length) return std::nullopt;
  return rest.substr(go.size());
}

// What the daemon's own console shows of a task's outcome: the agent has
// shown the answer itself while it ran, so only a failure is printed.
void show_outcome(const Result<std::string>& outcome) {
  if (!outcome) {
    display::display_print_line(
        text::visible_controls(text::trim_unicode_white_space(daemon_outcome_text(outcome))));
  }
}

// The server's shared state: activity for the idle stop, the connections
// being served and whether the daemon is ending for a new one.
class DaemonState {
 public:
  DaemonState(const DaemonService& service, std::string folder)
      : service_(service), folder_(std::move(folder)) {}

  // Serves `fd`, accepted just now, on a thread of its own. The accept
  // counts as activity until the connection turns out to come from another
  // folder.
  void serve(platform::UniqueFd fd, bool nested) {
    auto conn = std::make_unique<Connection>();
    conn->fd = std::move(fd);
    conn->nested = nested;
    Connection* raw = conn.get();
    std::lock_guard lock(mutex_);
    conn->activity_before = last_activity_;
    last_activity_ = conn->accepted_at = Clock::now();
    conn->thread = std::thread([this, raw] { handle_client(*raw); });
    connections_.push_back(std::move(conn));
  }

  // True when no task runs and nothing happened for longer than `limit`.
  bool idle_longer_than(std::chrono::milliseconds limit) {
    // The daemon's own work (a scheduled run) is activity while it goes on.
    const bool busy = service_.busy && service_.busy();
    std::lock_guard lock(mutex_);
    if (busy) last_activity_ = Clock::now();
    return running_tasks_ == 0 && Clock::now() - last_activity_ > limit;
  }

  // True once the daemon ends so that a new one starts.
  bool restarting() const { return restarting_; }

  // Joins the threads of connections that have ended.
  void reap_finished() {
    std::list<std::unique_ptr<Connection>> done;
    {
      std::lock_guard lock(mutex_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->finished) {
          done.push_back(std::move(*it));
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : done) c->thread.join();
  }

  // Closes the connections still waiting for their question and waits for
  // every running task to finish and answer. A daemon that ends for a new
  // one first gives them a moment to send their question, which is then
  // answered "restart".
  void stop_and_wait() {
    std::list<std::unique_ptr<Connection>> all;
    {
      std::lock_guard lock(mutex_);
      all = std::move(connections_);
    }
    if (restarting_) {
      const auto deadline = Clock::now() + kRestartGrace;
      auto reading = [&] {
        return std::any_of(all.begin(), all.end(), [](const auto& c) {
          std::lock_guard lock(c->mutex);
          return c->reading;
        });
      };
      while (reading() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& c : all) {
      std::lock_guard lock(c->mutex);
      if (c->reading && c->fd.is_open()) {
        c->abandoned = true;
        platform::shutdown_read(c->fd);
      }
    }
    for (auto& c : all) c->thread.join();
  }

 private:
  struct Connection {
    std::mutex mutex;  // guards fd and reading against stop_and_wait
    platform::UniqueFd fd;
    bool reading = true;
    bool abandoned = false;  // closed by the stop before its question was read
    bool nested = false;     // its process was started by this daemon
    std::atomic<bool> finished{false};
    std::thread thread;
    // The daemon's last activity before this accept, and the accept's.
    Clock::time_point activity_before;
    Clock::time_point accepted_at;
  };

  void handle_client(Connection& conn) {
    serve_connection(conn);
    {
      std::lock_guard lock(conn.mutex);
      // What the client sent after its question is dropped before the close,
      // which would otherwise end the client's reading with a reset.
      platform::discard_unread(conn.fd);
      conn.fd.reset();
    }
    conn.finished = true;
  }

  void serve_connection(Connection& conn) {
    bool framed = false;
    auto request = read_request(conn.fd, framed);
    // The answers to juvo's own client of this build open with the line
    // that tells this daemon's build.
    const std::string opening = framed ? std::string(kProtocolLine) + "\n" : std::string();
    {
      std::lock_guard lock(conn.mutex);
      if (conn.abandoned) return;
      if (!request || !*request || !framed) conn.reading = false;
    }
    if (!request) {
      if (request.error().is(ErrorCode::InvalidArgument)) {
        log::warn(kTarget, "Refused client question: {}", request.error().to_string());
        reply(conn, opening + "error\n" + request.error().message() + "\n");
      } else {
        log::error(kTarget, "Error handling client: {}", request.error().to_string());
      }
      return;
    }
    if (!*request) return;  // the client left without asking
    const std::optional<std::string>& folder = (*request)->folder;
    // juvo's own client of an earlier build gives up after a while without
    // telling the daemon, and answers the question itself: it is sent off as
    // one from another folder is, and answers the question without a daemon.
    const bool own_client = framed && !(*request)->earlier;
    if (conn.nested && !own_client) {
      // A program one of this daemon's tasks started, asking it: queued,
      // the question would wait for the task that waits for it.
      log::warn(kTarget, "Refused a question from a process this daemon started");
      reply(conn, opening + "error\nthe daemon does not answer a question from a process it started\n");
      return;
    }
    if (conn.nested) {
      // juvo asked from a command this daemon runs (whatever its
      // environment says): it answers the question itself, as asked from
      // another folder.
      log::info(kTarget, "Question from a process this daemon started: left to its own juvo");
      reply(conn, fmt::format("{}{}\n{}\n", opening, kElsewhereStatus, text::utf8_lossy(folder_)));
      return;
    }
    if (folder && (*folder != folder_ || !own_client)) {
      // Asked from another folder: answered there, without this daemon, and
      // no reason to keep this one.
      forget_activity(conn);
      log::debug(kTarget, "Question asked from another folder or by another build: {}",
                 text::utf8_lossy(*folder));
      reply(conn, fmt::format("{}{}\n{}\n", opening, kElsewhereStatus, text::utf8_lossy(folder_)));
      return;
    }
    std::string question = std::move((*request)->question);
    if (own_client) {
      if ((*request)->length == 0) {
        reply(conn, opening + "ok\n");
        return;
      }
      // juvo's own client learns that its question was taken, and sends the
      // question only once it has answered that it still waits: one that
      // gave up meanwhile (it answers the question itself) closes instead,
      // and nothing runs.
      reply(conn, opening + std::string(kTakenLine) + "\n");
      std::optional<std::string> sent =
          client_says_go(conn.fd, std::move((*request)->rest), (*request)->length);
      {
        std::lock_guard lock(conn.mutex);
        conn.reading = false;
        if (conn.abandoned) return;
      }
      if (!sent) {
        log::debug(kTarget, "Client gave up before it confirmed its question");
        return;
      }
      question = std::move(*sent);
    }
    std::string text = text::trim_unicode_white_space(text::utf8_lossy(question));
    if (text.empty()) {
      // juvo's own client heard the build line with "taken".
      reply(conn, "ok\n");
      return;
    }
    log::debug(kTarget, "Received question: {}", text);
    std::optional<Turn> turn = run_in_turn(conn, text, own_client);
    if (!turn) return;
    if (turn->restart) {
      reply(conn, own_client ? fmt::format("{}\nthe daemon ends for a new one\n", kRestartStatus)
                             : std::string("error\nthe daemon is restarting; ask again\n"));
      return;
    }
    show_outcome(turn->outcome);
    std::string answer = turn->outcome ? "ok\n" : "error\n";
    if (own_client && !service_.notice.empty()) answer += service_.notice + "\n";
    answer += daemon_outcome_text(turn->outcome);
    reply(conn, answer);
  }

  // What came of a question's turn: its task's outcome, or the daemon ends
  // for a new one and the task did not run.
  struct Turn {
    bool restart = false;
    Result<std::string> outcome = std::string();
  };

  // Runs the task of `question` once the tasks of the questions that came
  // before it have ended: the tasks share one conversation, and each must
  // end with its own question as the newest. A question waiting for its turn
  // counts as a running task. Nullopt, without running it, when the client
  // has gone away by its turn. At the turn of juvo's own client, a daemon
  // that a new one would now outdo ends instead (and every later turn with
  // it), the task not run.
  std::optional<Turn> run_in_turn(const Connection& conn, const std::string& question, bool own_client) {
    std::unique_lock lock(mutex_);
    ++running_tasks_;
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ticket_ == ticket || restarting_; });
    const bool had_turn = serving_ticket_ == ticket;
    lock.unlock();
    std::optional<Turn> turn;
    if (restarting_) {
      turn = Turn{true};
    } else if (platform::peer_closed(conn.fd)) {
      log::debug(kTarget, "Client left before its question ran: {}", question);
    } else if (own_client && service_.outdated && service_.outdated()) {
      log::info(kTarget, "MCP servers this daemon left unstarted are approved now: ending for a new daemon");
      display::display_print_line(
          "Daemon stopped: the MCP servers it left unstarted are approved now, and the next question's "
          "juvo starts them as the new daemon");
      restarting_ = true;
      turn = Turn{true};
    } else {
      turn = Turn{false, service_.run_task(question)};
    }
    lock.lock();
    --running_tasks_;
    last_activity_ = Clock::now();
    if (had_turn) ++serving_ticket_;
    turn_.notify_all();
    return turn;
  }

  // Takes back the activity that accepting `conn` counted, unless something
  // happened since.
  void forget_activity(const Connection& conn) {
    std::lock_guard lock(mutex_);
    if (last_activity_ == conn.accepted_at) last_activity_ = conn.activity_before;
  }

  static void reply(Connection& conn, const std::string& data) {
    if (auto sent = platform::send_all(conn.fd, data); !sent) {
      log::warn(kTarget, "Failed to send reply to client: {}", sent.error().to_string());
    }
  }

  const DaemonService& service_;
  const std::string folder_;  // the daemon's working folder
  std::atomic<bool> restarting_{false};
  std::mutex mutex_;
  Clock::time_point last_activity_ = Clock::now();
  int running_tasks_ = 0;
  // Tasks run one at a time in the order their questions arrived: each
  // takes the next ticket and waits until it is served.
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ticket_ = 0;
  std::list<std::unique_ptr<Connection>> connections_;
};

// Accepts until the daemon has been idle for the idle limit or `stop` is
// requested.
void accept_loop(const platform::UniqueFd& listener, DaemonState& state, const DaemonTimings& timings,
                 const std::stop_token& stop) {
  const std::uint32_t own_uid = platform::current_user_id();
  auto next_check = Clock::now() + timings.check_period;
  for (;;) {
    if (stop.stop_requested()) {
      log::info(kTarget, "Daemon stop requested, shutting down");
      return;
    }
    if (state.restarting()) {
      log::info(kTarget, "Daemon shutting down for a new daemon");
      return;
    }
    auto now = Clock::now();
    if (now >= next_check) {
      state.reap_finished();
      if (state.idle_longer_than(timings.idle_limit)) {
        log::info(kTarget, "Daemon timeout reached, shutting down");
        log::info(kTarget, "Daemon shutting down due to inactivity");
        return;
      }
      next_check = now + timings.check_period;
      continue;
    }
    auto wait = std::min(kStopTick, std::chrono::duration_cast<std::chrono::milliseconds>(next_check - now) +
                                        std::chrono::milliseconds(1));
    auto accepted = platform::accept_local_connection(listener, wait);
    if (!accepted) {
      log::error(kTarget, "Failed to accept connection: {}", accepted.error().to_string());
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    if (!accepted->has_value()) continue;
    platform::UniqueFd conn = std::move(**accepted);
    auto uid = platform::peer_user_id(conn);
    if (!uid || *uid != own_uid) {
      log::warn(kTarget, "Refused connection from another user ({})",
                uid ? std::to_string(*uid) : uid.error().to_string());
      continue;
    }
    // A process inside a sandbox worker has namespaces of its own: it must
    // not have a question run here, outside its sandbox.
    auto same_namespaces = platform::peer_shares_namespaces(conn);
    if (!same_namespaces || !*same_namespaces) {
      log::warn(kTarget, "Refused connection from a sandboxed process ({})",
                same_namespaces ? "other namespaces" : same_namespaces.error().to_string());
      continue;
    }
    // A process this daemon started (a command of one of its tasks, or of
    // a scheduled run) is told apart by its ancestry, not its environment.
    auto nested = platform::peer_descends_from_this_process(conn);
    if (!nested) log::debug(kTarget, "Could not read the client's ancestry: {}", nested.error().to_string());
    state.serve(std::move(conn), nested.value_or(false));
  }
}

}  // namespace

std::optional<fs::path> daemon_client_folder() {
  std::error_code ec;
  fs::path folder = fs::current_path(ec);
  if (ec || folder.empty() || folder.native().size() > kMaxFolderBytes) return std::nullopt;
  return folder;
}

Result<DaemonPaths> default_daemon_paths() {
  JUVO_ASSIGN_OR_RETURN(fs::path base, config::base_dir());
  return DaemonPaths{base / "juvo_daemon.sock", base / "juvo_daemon.lock"};
}

std::string daemon_outcome_text(const Result<std::string>& outcome) {
  if (!outcome) return "❌ 任务执行失败: " + outcome.error().to_string() + "\n";
  if (outcome->empty()) return "✅ 任务已完成\n";
  return *outcome + "\n";
}

std::expected<DaemonReply, DaemonDeclined> ask_daemon(const DaemonPaths& paths, std::string_view question,
                                                      const std::optional<fs::path>& folder,
                                                      std::chrono::milliseconds take_wait) {
  log::debug(kTarget, "Checking for existing daemon at {}", paths.socket.string());
  // juvo's own client waits for the daemon only so long, its connection
  // and its question's sending included.
  const auto deadline = Clock::now() + take_wait;
  auto left = [&]() -> std::optional<std::chrono::milliseconds> {
    if (!folder) return std::nullopt;
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  auto unresponsive = [&] {
    log::warn(kTarget, "The daemon did not take the question within {} ms", take_wait.count());
    return std::unexpected(DaemonDeclined::Unresponsive);
  };
  auto conn = platform::connect_local_socket(paths.socket, left());
  if (!conn) {
    if (conn.error().is(ErrorCode::Timeout)) return unresponsive();
    log::debug(kTarget, "Failed to connect to daemon socket, will start new daemon");
    return std::unexpected(DaemonDeclined::Unreachable);
  }
  auto uid = platform::peer_user_id(*conn);
  if (!uid || *uid != platform::current_user_id()) {
    log::debug(kTarget, "Daemon socket is served by another user, will start new daemon");
    return std::unexpected(DaemonDeclined::Unreachable);
  }
  log::info(kTarget, "Found existing daemon, sending question");
  std::string request;
  if (folder) {
    // The head alone: the question follows "go".
    request += kRequestOpening;
    request += folder->native();
    request += '\0';
    request += kRequestVersion;
    request += std::to_string(question.size());
    request += '\0';
  } else {
    request += question;
    request += '\n';
  }
  if (auto sent = platform::send_all(*conn, request, left()); !sent) {
    if (sent.error().is(ErrorCode::Timeout)) return unresponsive();
    return std::unexpected(DaemonDeclined::Unreachable);
  }
  // Another program's question ends here: the daemon reads until here.
  if (!folder) platform::shutdown_write(*conn);

  std::string data;
  char buffer[kChunk];
  bool ended = false;
  // Reads what the daemon sent next into `data`, setting `ended` at its
  // end; answers how the question ends on an error, or on a reset before
  // any byte came (the daemon never read the whole question: it closed
  // while the connection waited to be accepted, so nothing ran).
  auto read_more = [&]() -> std::optional<std::expected<DaemonReply, DaemonDeclined>> {
    auto n = platform::receive_some(*conn, buffer, sizeof(buffer));
    if (!n) {
      if (data.empty() && n.error().os_errno() == ECONNRESET)
        return std::unexpected(DaemonDeclined::Unreachable);
      log::warn(kTarget, "Failed to read response from daemon: {}", n.error().to_string());
      return DaemonReply{false, "Failed to read response from daemon: " + n.error().to_string()};
    }
    if (*n == 0) {
      ended = true;
    } else {
      data.append(buffer, *n);
    }
    return std::nullopt;
  };
  if (folder) {
    // The daemon's build line, then "taken" once it has read the head (or
    // its answer at once). Nothing runs before this client says "go" and
    // sends the question: one that has not heard "taken" in time closes
    // without it and the question is its own to answer.
    const std::string opening = std::string(kProtocolLine) + "\n";
    auto status_line_end = [&] { return data.size() > opening.size() ? data.find('\n', opening.size()) : 0; };
    while (!ended && (data.size() <= opening.size() || status_line_end() == std::string::npos)) {
      if (data.size() >= opening.size() && !data.starts_with(opening)) break;
      // Past the deadline, what has come already still counts.
      const auto wait = *left();
      if (!platform::wait_readable(*conn, wait)) return unresponsive();
      // Nothing runs without this client's "go": a failed read here leaves
      // the question to it.
      if (read_more()) return std::unexpected(DaemonDeclined::Unreachable);
    }
    if (!data.starts_with(opening)) {
      if (data.empty()) {
        // Closed unanswered (a daemon that stops): nothing ran.
        log::debug(kTarget, "The daemon closed the connection before taking the question");
        return std::unexpected(DaemonDeclined::Unreachable);
      }
      log::info(kTarget, "The daemon socket is served by another build of juvo, answering without it");
      return std::unexpected(DaemonDeclined::OtherBuild);
    }
    data.erase(0, opening.size());
    if (data.starts_with(std::string(kTakenLine) + "\n")) {
      data.erase(0, kTakenLine.size() + 1);
      // From here the question is the daemon's to run, and this client
      // waits as long as it takes. The daemon runs it only once it has read
      // all of it: a failed sending leaves it to this client.
      if (!platform::send_all(*conn, std::string(kGoLine) + "\n" + std::string(question)))
        return std::unexpected(DaemonDeclined::Unreachable);
      platform::shutdown_write(*conn);
    } else if (data.empty()) {
      log::debug(kTarget, "The daemon closed the connection before taking the question");
      return std::unexpected(DaemonDeclined::Unreachable);
    }
  }
  while (!ended) {
    if (auto failed = read_more()) return *failed;
  }
  std::size_t eol = data.find('\n');
  std::string_view status =
      eol == std::string::npos ? std::string_view() : std::string_view(data).substr(0, eol);
  if (folder && status == kElsewhereStatus) return std::unexpected(DaemonDeclined::Elsewhere);
  if (folder && status == kRestartStatus) return std::unexpected(DaemonDeclined::Restarting);
  if (status != "ok" && status != "error") return DaemonReply{false, std::string(kNoAnswer)};
  return DaemonReply{status == "ok", text::utf8_lossy(std::string_view(data).substr(eol + 1))};
}

namespace {

// Prints the reply text trimmed (when not empty), its control characters
// made visible (it is the model's answer), and returns the exit status of
// the client: 0 for "ok", 1 for "error".
int show_reply(const DaemonReply& reply) {
  std::string text = text::trim_unicode_white_space(reply.text);
  if (!text.empty()) display::display_print_line(text::visible_controls(text));
  return reply.ok ? 0 : 1;
}

// Says that the daemon did not take the question.
void show_unresponsive() {
  display::display_print_line(
      fmt::format("The daemon did not take the question within {} seconds; answering without it",
                  std::chrono::duration_cast<std::chrono::seconds>(kDaemonTakeWait).count()));
}

// The socket path checked and the daemon's lock taken: AlreadyExists while
// another daemon holds it.
Result<platform::FileLock> take_daemon_lock(const DaemonPaths& paths) {
  if (!platform::socket_path_fits(paths.socket)) {
    return failf(ErrorCode::InvalidArgument, "daemon socket path too long: {}", paths.socket.string());
  }
  auto lock = platform::FileLock::try_acquire(paths.lock);
  if (!lock) {
    if (lock.error().is(ErrorCode::AlreadyExists)) {
      return failf(ErrorCode::AlreadyExists, "another daemon is already running (lock held: {})",
                   paths.lock.string());
    }
    return std::unexpected(std::move(lock).error());
  }
  return std::move(*lock);
}

// Binds the daemon's socket once the lock is held. Clients that connect
// from then on wait in the socket's queue until the daemon serves them.
Result<platform::UniqueFd> listen_holding_lock(const DaemonPaths& paths) {
  JUVO_ASSIGN_OR_RETURN(platform::UniqueFd listener, platform::listen_local_socket(paths.socket));
  log::info(kTarget, "Daemon listening on {}", paths.socket.string());
  return listener;
}

// The question asked from this process's working folder. A process that
// cannot name its folder asks no daemon: the question is answered here, as
// a question asked from another folder is.
std::expected<DaemonReply, DaemonDeclined> ask_daemon_from_here(const DaemonPaths& paths,
                                                                std::string_view question) {
  std::optional<fs::path> folder = daemon_client_folder();
  if (!folder) return std::unexpected(DaemonDeclined::Elsewhere);
  return ask_daemon(paths, question, folder);
}

// serve_daemon once the lock is held and the socket bound.
Status serve_holding_lock(const DaemonPaths& paths, platform::UniqueFd listener, const DaemonService& service,
                          const std::optional<std::string>& question, const DaemonTimings& timings,
                          const std::stop_token& stop) {
  if (question) show_outcome(service.run_task(*question));
  if (service.serving) service.serving();

  DaemonState state(service, daemon_client_folder().value_or(fs::path()).native());
  accept_loop(listener, state, timings, stop);
  // No new client from here on: the socket file goes while the lock is
  // still held, then the running tasks finish and answer.
  listener.reset();
  std::error_code ignored;
  fs::remove(paths.socket, ignored);
  state.stop_and_wait();
  log::info(kTarget, "Daemon stopped");
  return {};
}

}  // namespace

std::expected<int, DaemonDeclined> send_question_to_daemon(std::string_view question) {
  auto paths = default_daemon_paths();
  if (!paths) return std::unexpected(DaemonDeclined::Unreachable);
  auto reply = ask_daemon_from_here(*paths, question);
  if (!reply) {
    if (reply.error() == DaemonDeclined::Unresponsive) show_unresponsive();
    return std::unexpected(reply.error());
  }
  return show_reply(*reply);
}

Status serve_daemon(const DaemonPaths& paths, const DaemonService& service,
                    std::optional<std::string> question, const DaemonTimings& timings, std::stop_token stop) {
  log::info(kTarget, "Starting daemon mode at {}", paths.socket.string());
  JUVO_ASSIGN_OR_RETURN(platform::FileLock lock, take_daemon_lock(paths));
  JUVO_ASSIGN_OR_RETURN(platform::UniqueFd listener, listen_holding_lock(paths));
  return serve_holding_lock(paths, std::move(listener), service, question, timings, stop);
}

Result<int> serve_daemon_or_hand_over(const DaemonPaths& paths, const DaemonRunnerMaker& make_runner,
                                      const std::string& question, const DaemonTimings& timings,
                                      std::stop_token stop, std::chrono::milliseconds hand_over_wait) {
  log::info(kTarget, "Starting daemon mode at {}", paths.socket.string());
  auto lock = take_daemon_lock(paths);
  if (!lock && lock.error().is(ErrorCode::AlreadyExists)) {
    // Another one-shot question took the lock first (its daemon binds its
    // socket right after taking the lock), or a daemon is ending for a new
    // one: the question goes to the daemon that serves, or this process
    // takes the lock once it is free.
    log::info(kTarget, "Another daemon holds the lock, handing the question over");
    const auto deadline = Clock::now() + hand_over_wait;
    for (;;) {
      auto reply = ask_daemon_from_here(paths, question);
      if (reply) return show_reply(*reply);
      if (reply.error() == DaemonDeclined::Elsewhere || reply.error() == DaemonDeclined::Unresponsive ||
          reply.error() == DaemonDeclined::OtherBuild) {
        // The daemon works in another folder, or does not take questions:
        // this question is answered here, once, with an application of this
        // folder.
        if (reply.error() == DaemonDeclined::Unresponsive) show_unresponsive();
        log::info(kTarget,
                  "The daemon works in another folder or does not answer, answering here without it");
        JUVO_ASSIGN_OR_RETURN(DaemonService service, make_runner());
        Result<std::string> outcome = service.run_task(question);
        show_outcome(outcome);
        return outcome ? 0 : 1;
      }
      if (auto retried = take_daemon_lock(paths); retried || !retried.error().is(ErrorCode::AlreadyExists)) {
        lock = std::move(retried);
        break;
      }
      if (Clock::now() >= deadline || stop.stop_requested()) return std::unexpected(std::move(lock).error());
      std::this_thread::sleep_for(kHandOverRetry);
    }
  }
  if (!lock) return std::unexpected(std::move(lock).error());
  // The socket is bound before the application is built (which may take a
  // while, MCP servers starting), so that a question handed over meanwhile
  // waits in its queue rather than giving up.
  JUVO_ASSIGN_OR_RETURN(platform::UniqueFd listener, listen_holding_lock(paths));
  auto service = make_runner();
  if (!service) {
    std::error_code ignored;
    fs::remove(paths.socket, ignored);
    return std::unexpected(std::move(service).error());
  }
  JUVO_TRY(serve_holding_lock(paths, std::move(listener), *service, question, timings, stop));
  return 0;
}

Result<int> run_daemon_server(const AppMaker& make_app, const std::string& question) {
  JUVO_ASSIGN_OR_RETURN(DaemonPaths paths, default_daemon_paths());
  // Kept past the daemon's end (its lock let go, its socket removed), so
  // that a scheduled run going on then ends before the process does.
  std::shared_ptr<const AgentApp> built;
  DaemonRunnerMaker make_runner = [&]() -> Result<DaemonService> {
    JUVO_ASSIGN_OR_RETURN(std::shared_ptr<const AgentApp> app, make_app());
    built = app;
    DaemonService service;
    // A question answered here once, without a daemon, takes no scheduled
    // run: the scheduler starts only once the daemon serves.
    service.serving = [app] { start_app_scheduler(*app); };
    service.busy = [app] { return scheduled_runs_going(*app); };
    if (app->mcp_unstarted) {
      service.notice = app->mcp_unstarted->warning;
      service.outdated = [file = app->mcp_unstarted->config_file] {
        return sandbox::mcp_config_starts_unasked(file);
      };
    }
    auto executor = std::make_shared<const TaskExecutor>(std::move(app));
    service.run_task = [executor](const std::string& text) { return executor->run_task(text); };
    return service;
  };
  Result<int> status = serve_daemon_or_hand_over(paths, make_runner, question);
  if (built) finish_scheduled_runs(*built);
  return status;
}

}  // namespace torvik::console
