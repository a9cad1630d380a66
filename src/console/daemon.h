#pragma once

// The daemon: one long-lived process that answers the one-shot questions
// (`juvo -q`) of its user, so that later questions do not pay for start-up.
//
// A one-shot invocation first asks a running daemon (send_question_to_daemon).
// When none answers, it builds the application, answers its own question and
// then stays as the daemon (run_daemon_server) until it has been idle for the
// idle limit.
//
// Transport: a Unix stream socket <base>/juvo_daemon.sock, mode 0600. The
// daemon holds an exclusive lock on <base>/juvo_daemon.lock for its whole
// life; only the holder removes a stale socket file and binds, so there is at
// most one daemon per base directory. Both ends check that the peer runs as
// the same user.
//
// Exchange, one question per connection: the client writes the question and
// "\n"; the daemon reads up to the end of the stream, or, once a line break
// has come, until nothing more came for a short quiet time (a client that
// writes and waits), at most kMaxQuestionBytes without the final "\n". A
// client that closes its end entirely before its task starts has no task
// run. The daemon runs the tasks one at a time in the order their questions
// arrived (they share one conversation) while each connection stays open,
// writes one line "ok" or "error" followed by the outcome text, and closes.
//
// juvo's own client (below) opens its request with a head that names its
// folder and its question's length, and every answer to it opens with a
// line naming the daemon's build. The daemon writes the line "taken" as
// soon as it has read a head it will serve, and runs the question only once
// the client has answered "go" and sent it: so a question runs once, by the
// daemon or by its client. The head holds no line break and the client
// keeps its sending side open until "go", so that a daemon of a build that
// reads text alone never takes the head for a question: it waits, and the
// client answers the question itself once its wait is over. A client that
// has not heard "taken" within kDaemonTakeWait (its connection and its
// sending included) closes without "go", says so and answers the question
// itself; the daemon drops it. A question confirmed waits as long as its
// task takes. A daemon of another build (whose first line is not this
// build's) runs nothing for such a client, which answers the question
// itself; a client of an earlier build (which gives up without telling) is
// answered as one asking from another folder, so that it answers the
// question itself.
//
// The application a daemon runs questions with belongs to the folder it
// started in (the MCP servers of that folder's configuration, its
// config.json, the session's project folder, the tools' working
// directory), so it answers only questions asked from that folder. juvo's
// own client names its working folder in its head (which opens with a NUL
// byte: no text question does). Asked from another
// folder, the daemon runs nothing and answers "elsewhere" and its folder:
// the client answers the question itself, without a daemon; such a question
// does not keep the daemon alive. A client that sends only text (another
// program) is answered in the daemon's folder, as it always was. juvo's own
// client that cannot name its folder (removed since it started in it, or a
// path longer than kMaxFolderBytes) asks no daemon and becomes none: it
// answers its question itself, as `--no-daemon` does.
//
// A daemon that left MCP servers unstarted for want of the user's approval
// opens every answer to juvo's own clients with the warning that says so
// and how to approve them. Once they are approved, the next question from
// its folder is answered "restart": the daemon stops taking connections,
// answers what it has read so far the same way (another program's question
// gets "error" and asks again later), and ends; that question's juvo becomes
// the new daemon, which starts the servers.
//
// Of two one-shot questions started at the same instant with no daemon, the
// one that takes the lock builds the application and becomes the daemon; the
// other hands its question to it (serve_daemon_or_hand_over).
//
// Log lines use the target `juvo::daemon_mode`; the daemon's messages are
// English.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "utils/result.h"

namespace torvik::console {

struct AgentApp;

// The socket and lock file of one daemon.
struct DaemonPaths {
  std::filesystem::path socket;
  std::filesystem::path lock;
};

// <base>/juvo_daemon.sock and <base>/juvo_daemon.lock (the base directory's
// error passes through).
Result<DaemonPaths> default_daemon_paths();

// The longest question the daemon reads, in bytes without its "\n".
inline constexpr std::size_t kMaxQuestionBytes = 1024 * 1024;

// The longest working folder juvo's own client sends, in bytes.
inline constexpr std::size_t kMaxFolderBytes = 4096;

// This process's working folder as juvo's own client names it to a daemon;
// nullopt when it cannot be read (the folder was removed) or is longer than
// kMaxFolderBytes: such a process answers its question without a daemon.
std::optional<std::filesystem::path> daemon_client_folder();

// What a daemon answered: its status line ("ok" true, "error" false) and the
// outcome text that followed it.
struct DaemonReply {
  bool ok = false;
  std::string text;
};

// Why no daemon took a question.
enum class DaemonDeclined {
  Unreachable,   // no daemon there, or none that may be used
  Elsewhere,     // the daemon works in another folder
  Restarting,    // the daemon is ending so that a new one starts
  Unresponsive,  // the daemon did not take the question in time
  OtherBuild,    // the daemon is of another build of juvo: it runs nothing for this client
};

// How long juvo's own client waits for the daemon to take its question.
inline constexpr std::chrono::milliseconds kDaemonTakeWait = std::chrono::seconds(5);

// Hands `question` to the daemon at `paths`, as asked from `folder` (juvo's
// own client; nullopt: text alone, as another program sends it). Declined
// Unreachable when no daemon took it: no socket, nothing listening, a socket
// path that does not fit, a server running as another user, a failed
// write of the question, or, for juvo's own client, a connection that ended
// before the daemon took the question; Elsewhere and Restarting when the daemon answered
// so; Unresponsive, for juvo's own client, when the daemon neither took the
// question ("taken") nor answered within `take_wait` (it is still starting,
// or stuck, or more clients came at once than its queue holds); OtherBuild
// when the daemon is of another build. In each of these the daemon runs
// nothing. Otherwise waits (without a time limit) until the daemon closes
// the connection and returns its reply; a connection that ends without a
// status line, or a failed read, is an error reply saying so.
std::expected<DaemonReply, DaemonDeclined> ask_daemon(const DaemonPaths& paths, std::string_view question,
                                                      const std::optional<std::filesystem::path>& folder = {},
                                                      std::chrono::milliseconds take_wait = kDaemonTakeWait);

// The process's client step: asks the daemon of the base directory from
// this process's working folder. Declined when the daemon did not take the
// question (nothing is shown then), and Elsewhere, with no daemon asked,
// when this process cannot name its folder. Otherwise prints the reply text trimmed
// (when not empty) through the display and returns the exit status: 0 for
// "ok", 1 for "error".
std::expected<int, DaemonDeclined> send_question_to_daemon(std::string_view question);

// Runs one task and yields its answer text or error.
using DaemonTaskRunner = std::function<Result<std::string>(const std::string& question)>;

// What a daemon serves with: the task runner, and what it knows of the
// application it runs them with.
struct DaemonService {
  DaemonService() = default;
  DaemonService(DaemonTaskRunner runner) : run_task(std::move(runner)) {}  // NOLINT: a runner alone serves

  DaemonTaskRunner run_task;
  // The text every answer to juvo's own clients opens with (MCP servers
  // left unstarted); empty: none.
  std::string notice;
  // True once a new daemon would start what this one could not (those
  // servers approved since): the next question from the daemon's folder
  // then ends this daemon. Null: never.
  std::function<bool()> outdated;
  // Called once the daemon has answered its own question and starts
  // serving (its scheduler starts then). Null: nothing.
  std::function<void()> serving;
  // True while work of the daemon's own runs (a scheduled run): it counts
  // as activity, so the daemon does not stop meanwhile. Null: never.
  std::function<bool()> busy;
};

struct DaemonTimings {
  // The daemon stops once no connection was accepted and no task ran for
  // longer than this.
  std::chrono::milliseconds idle_limit = std::chrono::seconds(300);
  // How often the idle time is checked.
  std::chrono::milliseconds check_period = std::chrono::seconds(30);
};

// The daemon at `paths`: takes the lock (fails when another daemon holds it,
// before the question runs), binds the socket (a path that does not fit
// fails with "daemon socket path too long: <path>"), answers `question` when
// given, then serves connections until idle (the service's own work counts
// as activity). A question from a process that this daemon started,
// directly or through others (a command one of its tasks runs), is never
// queued behind the task waiting for it: juvo's own client is answered as
// one asking from another folder (it answers the question itself), another
// program's gets an error. Of each task's outcome the
// daemon's console shows only a failure: the agent shows the answer itself
// while it runs. Running tasks count as activity and are waited for before
// it returns; connections that have not yet sent their question are closed
// unanswered. A failed accept is logged and the
// wait goes on. A request on `stop` ends serving as the idle stop does.
// Returns success after the stop; an error when the lock or the socket cannot
// be had.
Status serve_daemon(const DaemonPaths& paths, const DaemonService& service,
                    std::optional<std::string> question, const DaemonTimings& timings = {},
                    std::stop_token stop = {});

// How long a one-shot question that found the lock held keeps trying to
// reach the daemon that holds it.
inline constexpr std::chrono::milliseconds kDaemonHandOverWait = std::chrono::seconds(5);

// Makes what a daemon that is about to serve runs its tasks with (the
// application is built only then).
using DaemonRunnerMaker = std::function<Result<DaemonService>()>;

// The daemon of a one-shot question asked from this process's working
// folder that found none to take it: takes the lock, makes the service and
// serves as serve_daemon does with `question`; 0 once it stopped. While
// another process holds the lock (its question started at the same instant
// and took it first, or a daemon is ending for a new one to start), the
// question goes to that daemon as send_question_to_daemon sends it, and the
// lock is tried again, for up to `hand_over_wait`; a reply is printed as
// send_question_to_daemon prints it and the result is that exit status. A
// daemon that works in another folder leaves the question to this process:
// it makes the service and runs the question once, showing a failure, and
// the result is 0, or 1 for a failed task. The lock error when no daemon
// took the question in time; the runner maker's and serve_daemon's other
// errors unchanged.
Result<int> serve_daemon_or_hand_over(const DaemonPaths& paths, const DaemonRunnerMaker& make_runner,
                                      const std::string& question, const DaemonTimings& timings = {},
                                      std::stop_token stop = {},
                                      std::chrono::milliseconds hand_over_wait = kDaemonHandOverWait);

// Builds the application (build_app with the process's command line and
// configuration).
using AppMaker = std::function<Result<std::shared_ptr<const AgentApp>>()>;

// serve_daemon_or_hand_over at the default paths, running each question
// through a task executor of the application that `make_app` builds.
Result<int> run_daemon_server(const AppMaker& make_app, const std::string& question);

// The outcome text of one task: the answer (or "✅ 任务已完成" when it is
// empty) or "❌ 任务执行失败: <error>", with a trailing "\n".
std::string daemon_outcome_text(const Result<std::string>& outcome);

}  // namespace torvik::console
