#include "console/daemon.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/juvo_process.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace torvik::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uid_t kNobody = 65534;

// A task runner that records its questions and answers from a table:
// "fail" fails, "empty" answers nothing, "wait" blocks until released, any
// other question is echoed.
class RecordingRunner {
 public:
  DaemonTaskRunner runner() {
    return [this](const std::string& q) -> Result<std::string> {
      std::unique_lock lock(mutex_);
      questions_.push_back(q);
      cv_.notify_all();
      if (q == "fail") return fail("boom");
      if (q == "empty") return std::string();
      if (q == "wait") cv_.wait(lock, [&] { return released_; });
      return "answer to " + q;
    };
  }
  std::vector<std::string> questions() {
    std::lock_guard lock(mutex_);
    return questions_;
  }
  void wait_for_question(const std::string& q) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return std::find(questions_.begin(), questions_.end(), q) != questions_.end(); });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> questions_;
  bool released_ = false;
};

// A daemon serving on its own thread.
class RunningDaemon {
 public:
  RunningDaemon(DaemonPaths paths, DaemonService service, DaemonTimings timings,
                std::optional<std::string> question = std::nullopt)
      : paths_(std::move(paths)), service_(std::move(service)) {
    done_ = std::async(std::launch::async, [this, timings, question] {
      return serve_daemon(paths_, service_, question, timings, stop_.get_token());
    });
  }
  ~RunningDaemon() {
    stop_.request_stop();
    if (done_.valid()) done_.wait();
  }
  // Waits until the socket takes connections.
  void wait_listening() {
    for (;;) {
      if (platform::connect_local_socket(paths_.socket)) return;
      ASSERT_NE(done_.wait_for(5ms), std::future_status::ready) << "daemon ended before listening";
    }
  }
  bool finished() { return done_.wait_for(0s) == std::future_status::ready; }
  Status result() { return done_.get(); }

 private:
  DaemonPaths paths_;
  DaemonService service_;
  std::stop_source stop_;
  std::future<Status> done_;
};

DaemonPaths paths_in(const fs::path& dir) { return {dir / "juvo_daemon.sock", dir / "juvo_daemon.lock"}; }

// Quick timings, for daemons that must not get as far as serving.
constexpr DaemonTimings kQuick{200ms, 20ms};
// Timings under which a daemon stays up for the whole test.
constexpr DaemonTimings kLong{60s, 20ms};

TEST(DaemonTest, AnswersClientsAndRemovesItsSocketWhenItStops) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  RecordingRunner runner;
  {
    RunningDaemon daemon(paths, runner.runner(), kLong, "own question");
    daemon.wait_listening();
    runner.wait_for_question("own question");

    struct Case {
      std::string question;
      bool ok;
      std::string text;
    };
    const std::vector<Case> cases = {
        {"hello", true, "answer to hello\n"},
        {"  two\nlines  \n", true, "answer to two\nlines\n"},
        {"fail", false, "❌ 任务执行失败: boom\n"},
        {"empty", true, "✅ 任务已完成\n"},
        {"中文问题", true, "answer to 中文问题\n"},
        {" \t ", true, ""},
        {"", true, ""},
    };
    // As text alone (another program) and as juvo's own client, which
    // sends the question after "go".
    for (const std::optional<fs::path>& folder : {std::optional<fs::path>(), std::optional(home.work())}) {
      for (const Case& c : cases) {
        auto reply = ask_daemon(paths, c.question, folder);
        ASSERT_TRUE(reply.has_value()) << c.question;
        EXPECT_EQ(reply->ok, c.ok) << c.question;
        EXPECT_EQ(reply->text, c.text) << c.question;
      }
    }
    // Line breaks inside a question reach the task; blank questions run
    // nothing.
    EXPECT_THAT(runner.questions(),
                ElementsAre("own question", "hello", "two\nlines", "fail", "empty", "中文问题", "hello",
                            "two\nlines", "fail", "empty", "中文问题"));
  }
  EXPECT_FALSE(fs::exists(paths.socket));
  EXPECT_FALSE(ask_daemon(paths, "late").has_value());
}

// Clients of other programs: one that writes its question and waits for the
// answer without closing its side (what it wrote is the question, several
// lines included, once nothing more comes), one that closes its side after
// several lines (the whole text is the question), and one that closes its
// side without any line break.
TEST(DaemonTest, AQuestionEndsAtTheEndOfTheStreamOrAfterAQuietTimeWhenTheClientWaits) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  RecordingRunner runner;
  RunningDaemon daemon(paths, runner.runner(), kLong);
  daemon.wait_listening();

  struct Case {
    std::string request;
    bool half_close;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"question\n", false, "ok\nanswer to question\n"},
      {"  spaced \r\n", false, "ok\nanswer to spaced\n"},
      {"first\nsecond\nthird\n", false, "ok\nanswer to first\nsecond\nthird\n"},
      {"a\n\nb\n", false, "ok\nanswer to a\n\nb\n"},
      {"one\ntwo", false, "ok\nanswer to one\ntwo\n"},
      {"first\nsecond", true, "ok\nanswer to first\nsecond\n"},
      {"no line break", true, "ok\nanswer to no line break\n"},
      {"\n", false, "ok\n"},
      {"fail\n", false, "error\n❌ 任务执行失败: boom\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::ask_on_socket(paths.socket, c.request, c.half_close), c.reply) << c.request;
  }
  EXPECT_THAT(runner.questions(), ElementsAre("question", "spaced", "first\nsecond\nthird", "a\n\nb",
                                              "one\ntwo", "first\nsecond", "no line break", "fail"));

  // The size limit holds for a line that has not ended yet.
  std::string longest(kMaxQuestionBytes, 'a');
  EXPECT_EQ(testing::ask_on_socket(paths.socket, longest + "\n", false), "ok\nanswer to " + longest + "\n");
  EXPECT_EQ(testing::ask_on_socket(paths.socket, longest + "a", false),
            "error\nquestion longer than 1048576 bytes refused\n");
  runner.release();
}

TEST(DaemonTest, OneDaemonPerLockAndAStaleSocketIsTakenOver) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  {
    // A socket file left behind by a daemon that died.
    auto stale = platform::listen_local_socket(paths.socket);
    ASSERT_TRUE(stale.has_value());
  }
  EXPECT_FALSE(ask_daemon(paths, "anyone?").has_value());

  RecordingRunner runner;
  RunningDaemon daemon(paths, runner.runner(), kLong);
  daemon.wait_listening();
  RecordingRunner second_runner;
  Status second = serve_daemon(paths, second_runner.runner(), "never run", kQuick);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), ErrorCode::AlreadyExists);
  EXPECT_THAT(second_runner.questions(), IsEmpty());
  // The first daemon still serves.
  auto reply = ask_daemon(paths, "still there");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->text, "answer to still there\n");
  runner.release();
}

// Waits until `capture` holds `count` lines containing `part`; false when
// they did not come within 30 s.
bool wait_for_log(const testing::LogCapture& capture, std::string_view part, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (capture.matching(part).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Two one-shot questions at the same instant: the one that finds the lock
// taken hands its question to the daemon that took it, once that listens.
TEST(DaemonTest, AQuestionThatFindsTheLockTakenGoesToTheDaemonHoldingIt) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  testing::LogCapture log("juvo::daemon_mode");
  RecordingRunner runner;
  // The process that lost the race builds no application.
  std::atomic<int> runners_made{0};
  DaemonRunnerMaker loser = [&]() -> Result<DaemonService> {
    ++runners_made;
    return fail("no runner for the loser");
  };
  {
    auto held = platform::FileLock::try_acquire(paths.lock);
    ASSERT_TRUE(held.has_value());
    // Nobody ever listens: the lock's error once the wait is over.
    auto alone = serve_daemon_or_hand_over(paths, loser, "alone", kQuick, {}, 100ms);
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error().code(), ErrorCode::AlreadyExists);
    EXPECT_EQ(alone.error().message(),
              "another daemon is already running (lock held: " + paths.lock.string() + ")");
  }
  // The lock's holder is still busy with its own question: the one handed
  // over waits in the socket's queue until it serves.
  RunningDaemon daemon(paths, runner.runner(), kLong, "wait");
  runner.wait_for_question("wait");
  std::future<Result<int>> handed =
      std::async(std::launch::async, [&] { return serve_daemon_or_hand_over(paths, loser, "late", kQuick); });
  ASSERT_TRUE(wait_for_log(log, "handing the question over", 2));
  runner.release();
  auto late = handed.get();
  ASSERT_TRUE(late.has_value()) << late.error().to_string();
  EXPECT_EQ(*late, 0);
  // A failed task is the handed-over question's exit status too.
  auto failed = serve_daemon_or_hand_over(paths, loser, "fail", kQuick);
  ASSERT_TRUE(failed.has_value()) << failed.error().to_string();
  EXPECT_EQ(*failed, 1);
  EXPECT_THAT(runner.questions(), ElementsAre("wait", "late", "fail"));
  EXPECT_EQ(runners_made.load(), 0);
}

// The daemon answers for the folder it works in (the test's working
// folder): juvo's own client asking from there, or a client that sends text
// alone, is answered; one asking from another folder gets the daemon's
// folder back and nothing runs. Such questions do not keep the daemon alive.
TEST(DaemonTest, QuestionsFromAnotherFolderAreLeftToTheirClient) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  const fs::path other = home.root() / "other";
  RecordingRunner runner;
  RunningDaemon daemon(paths, runner.runner(), {400ms, 10ms});
  daemon.wait_listening();

  struct Case {
    std::string question;
    std::optional<fs::path> folder;
    std::optional<DaemonDeclined> declined;
  };
  const std::vector<Case> cases = {
      {"from here", home.work(), std::nullopt},
      {"from elsewhere", other, DaemonDeclined::Elsewhere},
      {"text alone", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    auto reply = ask_daemon(paths, c.question, c.folder);
    if (c.declined) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), *c.declined);
    } else {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->text, "answer to " + c.question + "\n");
    }
  }
  EXPECT_THAT(runner.questions(), ElementsAre("from here", "text alone"));
  // A folder preamble that is never closed is refused.
  EXPECT_EQ(testing::ask_on_socket(paths.socket, std::string("\0/no/end", 8), true),
            "error\nmalformed request: the folder is not closed\n");

  // Asked from elsewhere again and again, it still stops once idle.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!daemon.finished() && std::chrono::steady_clock::now() < deadline) {
    (void)ask_daemon(paths, "from elsewhere", other);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(daemon.finished());
  EXPECT_THAT(runner.questions(), ElementsAre("from here", "text alone"));
}

// A daemon whose application left something unstarted opens its answers to
// juvo's own clients with a notice. Once a new daemon would do better, the
// next question from its folder ends it: that question and those read after
// it are answered "restart" and not run, and the question's process takes
// the lock once the old daemon has let it go and serves with a new service.
TEST(DaemonTest, ADaemonThatANewOneWouldOutdoEndsAtTheNextQuestionOfItsFolder) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  RecordingRunner old_runner;
  std::atomic<bool> outdated{false};
  DaemonService service(old_runner.runner());
  service.notice = "NOTICE";
  service.outdated = [&] { return outdated.load(); };
  RunningDaemon daemon(paths, service, kLong);
  daemon.wait_listening();

  auto own = ask_daemon(paths, "first", home.work());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->text, "NOTICE\nanswer to first\n");
  auto raw = ask_daemon(paths, "second");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->text, "answer to second\n");

  // The daemon learns it is outdone while a task runs: another program's
  // question is still answered by it, and the first own question at its
  // turn ends it.
  testing::LogCapture log("juvo::daemon_mode");
  auto running = std::async(std::launch::async, [&] { return ask_daemon(paths, "wait"); });
  old_runner.wait_for_question("wait");
  outdated = true;
  auto raw_while_outdated =
      std::async(std::launch::async, [&] { return ask_daemon(paths, "raw, outdated"); });
  ASSERT_TRUE(wait_for_log(log, "Received question: raw, outdated", 1));
  RecordingRunner new_runner;
  std::atomic<int> services_made{0};
  DaemonRunnerMaker maker = [&]() -> Result<DaemonService> {
    ++services_made;
    return DaemonService(new_runner.runner());
  };
  auto restarted = std::async(std::launch::async, [&] {
    return serve_daemon_or_hand_over(paths, maker, "third", {300ms, 10ms}, {}, 30s);
  });
  ASSERT_TRUE(wait_for_log(log, "Received question: third", 1));
  old_runner.release();
  ASSERT_TRUE(running.get().has_value());
  ASSERT_TRUE(raw_while_outdated.get().has_value());
  auto status = restarted.get();
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(daemon.result().has_value());
  EXPECT_EQ(services_made.load(), 1);
  EXPECT_THAT(new_runner.questions(), ElementsAre("third"));
  EXPECT_THAT(old_runner.questions(), ElementsAre("first", "second", "wait", "raw, outdated"));
}

// Many clients at once: each task runs alone, after the one before it has
// ended, and each client gets the answer to its own question.
TEST(DaemonTest, TasksRunOneAtATimeAndEachClientGetsItsOwnAnswer) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  DaemonTaskRunner runner = [&](const std::string& q) -> Result<std::string> {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Some work, during which another task would start if they overlapped.
    std::this_thread::sleep_for(2ms);
    --running;
    return "answer to " + q;
  };
  RunningDaemon daemon(paths, runner, kLong);
  daemon.wait_listening();

  constexpr int kClients = 30;
  std::vector<std::future<std::expected<DaemonReply, DaemonDeclined>>> replies;
  for (int i = 0; i < kClients; ++i) {
    replies.push_back(
        std::async(std::launch::async, [&, i] { return ask_daemon(paths, "q" + std::to_string(i)); }));
  }
  for (int i = 0; i < kClients; ++i) {
    auto reply = replies[i].get();
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(reply->text, "answer to q" + std::to_string(i) + "\n");
  }
  EXPECT_EQ(most.load(), 1);
}

// A client that closes its end entirely has no task run, whether it left in
// the middle of a line or after whole lines, and whether it left while its
// question was read or while it waited for its turn; a client that only ends
// its writing side in the middle of a line is answered.
TEST(DaemonTest, AClientThatWentAwayStartsNoTask) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  RecordingRunner runner;
  {
    RunningDaemon daemon(paths, runner.runner(), kLong);
    daemon.wait_listening();
    // A task that holds the daemon, so that the later questions wait.
    auto waiting = std::async(std::launch::async, [&] { return ask_daemon(paths, "wait"); });
    runner.wait_for_question("wait");

    for (std::string_view request : {"cut off in mid-line", "whole line\n", "two\nlines\n"}) {
      auto conn = platform::connect_local_socket(paths.socket);
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE(platform::send_all(*conn, request).has_value());
      conn->reset();
    }
    auto half_closed = std::async(
        std::launch::async, [&] { return testing::ask_on_socket(paths.socket, "ended in mid-line", true); });
    runner.release();
    EXPECT_EQ(half_closed.get(), "ok\nanswer to ended in mid-line\n");
    auto reply = waiting.get();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->text, "answer to wait\n");
  }
  EXPECT_THAT(runner.questions(), ElementsAre("wait", "ended in mid-line"));
}

TEST(DaemonTest, SocketPathTooLong) {
  testing::TempHome home;
  fs::path dir = home.root() / std::string(100, 'd');
  fs::create_directories(dir);
  DaemonPaths paths = paths_in(dir);
  RecordingRunner runner;
  Status served = serve_daemon(paths, runner.runner(), "q", kQuick);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().message(), "daemon socket path too long: " + paths.socket.string());
  EXPECT_THAT(runner.questions(), IsEmpty());
  EXPECT_FALSE(ask_daemon(paths, "q").has_value());
}

TEST(DaemonTest, QuestionSizeLimit) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  RecordingRunner runner;
  RunningDaemon daemon(paths, runner.runner(), kLong);
  daemon.wait_listening();

  // As text alone and as juvo's own client.
  for (const std::optional<fs::path>& folder : {std::optional<fs::path>(), std::optional(home.work())}) {
    auto longest = ask_daemon(paths, std::string(kMaxQuestionBytes, 'a'), folder);
    ASSERT_TRUE(longest.has_value());
    EXPECT_TRUE(longest->ok);
    auto too_long = ask_daemon(paths, std::string(kMaxQuestionBytes + 1, 'a'), folder);
    ASSERT_TRUE(too_long.has_value());
    EXPECT_FALSE(too_long->ok);
    EXPECT_EQ(too_long->text, "question longer than 1048576 bytes refused\n");
  }
  ASSERT_EQ(runner.questions().size(), 2u);
  EXPECT_EQ(runner.questions()[0].size(), kMaxQuestionBytes);
  EXPECT_EQ(runner.questions()[1].size(), kMaxQuestionBytes);
  runner.release();
}

// juvo's own client waits only a short while for the daemon to take its
// question: a daemon that holds its socket but takes nothing (its start
// stuck) declines it, and the question is left to the client. Another
// program's text-only question waits as it always did. A question the daemon
// has taken waits as long as its task takes, past that short while.
TEST(DaemonTest, AQuestionTheDaemonDoesNotTakeIsLeftToItsClient) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  {
    // Bound and listening, never accepting.
    auto stuck = platform::listen_local_socket(paths.socket);
    ASSERT_TRUE(stuck.has_value());
    auto own = ask_daemon(paths, "q", home.work(), 100ms);
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error(), DaemonDeclined::Unresponsive);
  }
  fs::remove(paths.socket);

  RecordingRunner runner;
  RunningDaemon daemon(paths, runner.runner(), kLong);
  daemon.wait_listening();
  const auto take_wait = 100ms;
  auto own =
      std::async(std::launch::async, [&] { return ask_daemon(paths, "wait", home.work(), take_wait); });
  runner.wait_for_question("wait");
  // The daemon said "taken" before the task began; the task outlasts the
  // client's short wait.
  std::this_thread::sleep_for(take_wait * 3);
  auto raw = std::async(std::launch::async, [&] { return ask_daemon(paths, "raw"); });
  runner.release();
  auto answered = own.get();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->text, "answer to wait\n");
  auto raw_answer = raw.get();
  ASSERT_TRUE(raw_answer.has_value());
  EXPECT_EQ(raw_answer->text, "answer to raw\n");
  // Text alone gets no "taken" line: the answer is what it always was.
  EXPECT_EQ(testing::ask_on_socket(paths.socket, "plain\n", false), "ok\nanswer to plain\n");
}

// A daemon_peer process (daemon_peer_main.cpp) started with `args` in
// `folder`; killed when it goes, if it still runs.
class Peer {
 public:
  Peer(const fs::path& folder, std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = DAEMON_PEER;
    options.args = std::move(args);
    options.cwd = folder;
    options.stdout_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Inherit;
    auto started = platform::ChildProcess::spawn(options);
    EXPECT_TRUE(started.has_value());
    if (started) child_.emplace(std::move(*started));
  }
  ~Peer() {
    if (!child_) return;
    ::kill(static_cast<pid_t>(child_->pid()), SIGCONT);
    (void)child_->kill_tree();
    (void)child_->wait();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return child_ ? static_cast<pid_t>(child_->pid()) : -1; }
  // Its exit status once it ended within `limit`; nullopt when it did not.
  std::optional<int> ended_within(std::chrono::seconds limit) {
    if (!child_) return std::nullopt;
    auto waited = child_->wait(std::chrono::steady_clock::now() + limit);
    if (!waited || waited->kind != platform::WaitResult::Kind::Exited) return std::nullopt;
    return waited->status.code_or_minus_one();
  }
  // Ends its standard input: a serving peer stops.
  void close_input() {
    if (child_) child_->take_stdin().reset();
  }

 private:
  std::optional<platform::ChildProcess> child_;
};

// How often each question ran, by the daemon and by its client, from the
// peers' record file.
std::map<std::string, std::pair<int, int>> runs_in(const fs::path& record) {
  std::map<std::string, std::pair<int, int>> runs;
  std::istringstream lines(testing::read_file(record));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("daemon ")) ++runs[line.substr(7)].first;
    if (line.starts_with("self ")) ++runs[line.substr(5)].second;
  }
  return runs;
}

// A daemon in a process of its own, serving at paths_in(`dir`), from the
// test's working folder; waits until it takes connections.
std::unique_ptr<Peer> start_peer_daemon(const fs::path& folder, const fs::path& dir, const fs::path& record) {
  auto daemon =
      std::make_unique<Peer>(folder, std::vector<std::string>{"serve", dir.string(), record.string()});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!platform::connect_local_socket(paths_in(dir).socket)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the daemon peer did not listen";
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  return daemon;
}

// juvo's own client gives up on a daemon that has not taken its question
// within its wait, and answers the question itself. The daemon, stopped
// when the client asks and resumed at each millisecond around that limit
// (and well before and after it), runs the question only when the client
// still waited: every question runs exactly once, by the daemon or by its
// client, whatever the moment.
TEST(DaemonTest, AQuestionRunsOnceWhateverMomentTheDaemonResumesAroundTheClientsLimit) {
  testing::TempHome home;
  const fs::path record = home.root() / "record";
  auto daemon = start_peer_daemon(home.work(), home.root(), record);
  const auto take_wait = 300ms;
  std::vector<std::chrono::milliseconds> offsets = {-250ms, 250ms};
  for (int ms = -15; ms <= 30; ++ms) offsets.emplace_back(ms);
  std::map<std::string, std::chrono::milliseconds> asked;
  for (const auto offset : offsets) {
    const std::string question = fmt::format("q{}", offset.count());
    SCOPED_TRACE(question);
    asked[question] = offset;
    ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);
    const auto asked_at = std::chrono::steady_clock::now();
    Peer client(home.work(),
                {"ask", home.root().string(), record.string(), std::to_string(take_wait.count()), question});
    std::this_thread::sleep_until(asked_at + take_wait + offset);
    ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);
    EXPECT_EQ(client.ended_within(60s), 0);
  }
  // The daemon's stop waits for every connection it accepted: whatever it
  // would run has run by then.
  daemon->close_input();
  EXPECT_EQ(daemon->ended_within(60s), 0);
  const auto runs = runs_in(record);
  int by_daemon = 0;
  for (const auto& [question, offset] : asked) {
    const auto it = runs.find(question);
    const std::pair<int, int> ran = it == runs.end() ? std::pair<int, int>{0, 0} : it->second;
    EXPECT_EQ(ran.first + ran.second, 1) << question << " ran " << ran.first << " time(s) in the daemon and "
                                         << ran.second << " time(s) in its client";
    by_daemon += ran.first;
  }
  std::cout << "[ daemon ran " << by_daemon << " of " << asked.size()
            << " questions; their clients the rest ]\n";
}

// More clients at once than the socket's queue holds, with the daemon
// stopped: none waits in its connection beyond its wait; each answers its
// question itself, and the daemon, resumed, runs none of them.
TEST(DaemonTest, ManyClientsOfAStoppedDaemonEachAnswerThemselvesWithinTheirWait) {
  testing::TempHome home;
  const fs::path record = home.root() / "record";
  auto daemon = start_peer_daemon(home.work(), home.root(), record);
  ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);
  std::vector<std::unique_ptr<Peer>> clients;
  for (int i = 0; i < 90; ++i) {
    clients.push_back(std::make_unique<Peer>(
        home.work(), std::vector<std::string>{"ask", home.root().string(), record.string(), "300",
                                              fmt::format("c{}", i)}));
  }
  for (auto& client : clients) EXPECT_EQ(client->ended_within(60s), 0);
  ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);
  daemon->close_input();
  EXPECT_EQ(daemon->ended_within(60s), 0);
  const auto runs = runs_in(record);
  for (int i = 0; i < 90; ++i) {
    const auto it = runs.find(fmt::format("c{}", i));
    ASSERT_NE(it, runs.end()) << i;
    EXPECT_EQ(it->second, (std::pair<int, int>{0, 1})) << i;
  }
}

// A daemon of another build is told from this one by its first line: juvo's
// own client answers the question itself, whatever such a daemon says. And
// juvo's own client of an earlier build (which gives up without telling
// the daemon) is sent off as one from another folder: nothing runs here.
TEST(DaemonTest, DaemonsAndClientsOfAnotherBuildAreToldApart) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  struct Case {
    const char* name;
    std::string answer;  // what the other daemon writes once it has read
    DaemonDeclined declined;
  };
  const Case cases[] = {
      {"takes it at once", "taken\nok\nanswer\n", DaemonDeclined::OtherBuild},
      {"answers without taking", "ok\nanswer\n", DaemonDeclined::OtherBuild},
      {"sends it elsewhere", "elsewhere\n/some/folder\n", DaemonDeclined::OtherBuild},
      {"closes without a word", "", DaemonDeclined::Unreachable},
      // The previous build finds no length line after the folder.
      {"refuses the head", "juvo-daemon/2\nerror\nmalformed request: no question length\n",
       DaemonDeclined::OtherBuild},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = platform::listen_local_socket(paths.socket);
    ASSERT_TRUE(listener.has_value());
    std::thread other([&] {
      auto conn = platform::accept_local_connection(*listener, 30s);
      if (!conn || !*conn) return;
      char buffer[4096];
      (void)platform::receive_some(**conn, buffer, sizeof buffer);
      (void)platform::send_all(**conn, c.answer);
    });
    auto reply = ask_daemon(paths, "q", home.work(), 5s);
    other.join();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.declined);
    listener->reset();
    fs::remove(paths.socket);
  }

  RecordingRunner runner;
  RunningDaemon daemon(paths, runner.runner(), kLong);
  daemon.wait_listening();
  const std::string nul(1, '\0');
  const std::string earlier_request = nul + home.work().string() + nul + "q\n";
  EXPECT_EQ(testing::ask_on_socket(paths.socket, earlier_request, true),
            "elsewhere\n" + home.work().string() + "\n");
  // The previous build's client: its head and question in one, the length
  // and a line break after the folder. Its first line is not that build's.
  const std::string previous_request = nul + "juvo-daemon/2" + nul + home.work().string() + nul + "1\nq";
  for (bool half_close : {true, false}) {
    EXPECT_EQ(testing::ask_on_socket(paths.socket, previous_request, half_close),
              "juvo-daemon/3\nelsewhere\n" + home.work().string() + "\n");
  }
  auto answered = ask_daemon(paths, "now", home.work());
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->text, "answer to now\n");
  EXPECT_THAT(runner.questions(), ElementsAre("now"));
}

// A daemon of a build that reads text alone takes what came as a question
// once a line break came and nothing followed for a while, or once the
// client ended its sending side. juvo's own client sends such a daemon no
// line break and keeps its sending side open until "go", which such a
// daemon never asks for: whatever the question (line breaks in it, the
// longest), it waits without a question, and the client answers the
// question itself once its wait is over, closing its end entirely.
TEST(DaemonTest, ADaemonThatReadsTextAloneNeverTakesTheRequestForAQuestion) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  const std::vector<std::string> questions = {"q", "two\nlines\n", "\n", std::string(kMaxQuestionBytes, 'a')};
  for (const std::string& question : questions) {
    SCOPED_TRACE(question.substr(0, 20));
    auto listener = platform::listen_local_socket(paths.socket);
    ASSERT_TRUE(listener.has_value());
    // What the text reader got, and whether the client had ended only its
    // sending side when the stream ended (it would have run the question).
    std::string received;
    bool half_closed = false;
    std::thread text_reader([&] {
      auto conn = platform::accept_local_connection(*listener, 30s);
      if (!conn || !*conn) return;
      char buffer[4096];
      for (;;) {
        auto n = platform::receive_some(**conn, buffer, sizeof buffer);
        if (!n || *n == 0) break;
        received.append(buffer, *n);
      }
      half_closed = !platform::peer_closed(**conn);
    });
    auto reply = ask_daemon(paths, question, home.work(), 300ms);
    text_reader.join();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), DaemonDeclined::Unresponsive);
    EXPECT_EQ(received.find('\n'), std::string::npos);
    EXPECT_FALSE(half_closed);
    // The head names the folder; the question is not in it.
    EXPECT_NE(received.find(home.work().string()), std::string::npos);
    if (question.size() > 2) {
      EXPECT_EQ(received.find(question), std::string::npos);
    }
    listener->reset();
    fs::remove(paths.socket);
  }
}

TEST(DaemonTest, IdleStopWaitsForRunningTasksAndDropsSilentClients) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  RecordingRunner runner;
  RunningDaemon daemon(paths, runner.runner(), {300ms, 10ms});
  daemon.wait_listening();

  auto waiting = std::async(std::launch::async, [&] { return ask_daemon(paths, "wait"); });
  runner.wait_for_question("wait");
  // A client that connects and never sends its question.
  auto silent = platform::connect_local_socket(paths.socket);
  ASSERT_TRUE(silent.has_value());
  // Several idle limits pass while the task runs: the daemon stays.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(daemon.finished());
  runner.release();

  auto reply = waiting.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->text, "answer to wait\n");
  EXPECT_TRUE(daemon.result().has_value());
  // The silent client is closed without an answer.
  char buf[16];
  auto n = platform::receive_some(*silent, buf, sizeof(buf));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_THAT(runner.questions(), ElementsAre("wait"));
}

// Forks a child that becomes user 65534 and runs `body` with raw system
// calls only (the parent has threads); returns its exit status.
int run_as_nobody(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

// Connects to `addr`, asks "q" and reads the whole reply: 0 when the daemon
// closed the connection without a byte, 1 when it answered, 2 when the
// connection could not be made.
int ask_raw(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return 2;
  if (::send(fd, "q\n", 2, MSG_NOSIGNAL) != 2) return 0;
  ::shutdown(fd, SHUT_WR);
  char buf[64];
  ssize_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) total += n;
  return total == 0 ? 0 : 1;
}

// The daemon's own work (a scheduled run going on) counts as activity: the
// daemon outlives the idle limit many times over while it goes on, and
// stops once it has ended and the limit has passed. Its scheduler starts
// only once it serves, after its own question.
TEST(DaemonTest, ItsOwnWorkKeepsTheDaemonAliveUntilItEnds) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  RecordingRunner runner;
  std::atomic<bool> busy{true};
  std::atomic<int> checks{0};
  std::atomic<int> serving{0};
  DaemonService service(runner.runner());
  service.serving = [&] {
    EXPECT_THAT(runner.questions(), ElementsAre("own question"));
    ++serving;
  };
  service.busy = [&] {
    ++checks;
    return busy.load();
  };
  RunningDaemon daemon(paths, service, {100ms, 5ms}, "own question");
  daemon.wait_listening();
  // Ten idle limits' worth of checks while the work goes on.
  while (checks.load() < 200 && !daemon.finished()) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(daemon.finished());
  EXPECT_EQ(serving.load(), 1);
  busy = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!daemon.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(daemon.finished());
  EXPECT_TRUE(daemon.result().has_value());
}

// A question from a process the daemon started (here the daemon runs in
// this test process, so each child of it is one) is never queued behind the
// daemon's tasks, whatever its environment holds: juvo's own client is told
// to answer it itself, another program's gets an error. A process the
// daemon did not start (a peer daemon's sibling) is served as ever.
TEST(DaemonTest, AQuestionFromAProcessTheDaemonStartedIsLeftToItsClient) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  RecordingRunner runner;
  RunningDaemon daemon(paths, runner.runner(), {1h, 20ms});
  daemon.wait_listening();
  const fs::path record = home.root() / "record";
  {
    // juvo's own client, its environment emptied.
    platform::SpawnOptions options;
    options.program = DAEMON_PEER;
    options.args = {"ask", home.root().string(), record.string(), "5000", "nested"};
    options.cwd = home.work();
    options.environment = std::vector<std::string>{};
    options.stdout_mode = platform::StdioMode::Null;
    auto child = platform::ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    auto waited = child->wait(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->status.code_or_minus_one(), 0);
  }
  EXPECT_EQ(testing::read_file(record), "self nested\n");
  // Another program, its text alone.
  const sockaddr_un addr = address_of(paths.socket);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(2);
    if (::send(fd, "q\n", 2, MSG_NOSIGNAL) != 2) ::_exit(2);
    ::shutdown(fd, SHUT_WR);
    char buf[256];
    ssize_t total = 0;
    for (ssize_t n;
         total < static_cast<ssize_t>(sizeof buf) && (n = ::read(fd, buf + total, sizeof buf - total)) > 0;)
      total += n;
    ::_exit(total >= 6 && std::memcmp(buf, "error\n", 6) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(runner.questions(), IsEmpty());
  // The same question from this process itself (not a child of it): run.
  EXPECT_EQ(testing::ask_on_socket(paths.socket, "plain\n", false), "ok\nanswer to plain\n");
}

TEST(DaemonTest, PeersOfAnotherUserAreRefusedOnBothSides) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
  testing::TempHome home;
  fs::path dir = home.root() / "open";
  fs::create_directories(dir);
  fs::permissions(home.root(), fs::perms::all);
  fs::permissions(dir, fs::perms::all);
  DaemonPaths paths = paths_in(dir);

  RecordingRunner runner;
  {
    RunningDaemon daemon(paths, runner.runner(), kLong);
    daemon.wait_listening();
    sockaddr_un addr = address_of(paths.socket);
    // The socket file keeps the other user out...
    EXPECT_EQ(run_as_nobody([&] { return ask_raw(addr); }), 2);
    // ...and with its mode opened up the daemon itself closes on them.
    fs::permissions(paths.socket, fs::perms::all);
    EXPECT_EQ(run_as_nobody([&] { return ask_raw(addr); }), 0);
    EXPECT_THAT(runner.questions(), IsEmpty());
    EXPECT_TRUE(ask_daemon(paths, "mine").has_value());
    runner.release();
  }

  // A socket served by another user is no daemon of ours.
  fs::remove(paths.socket);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  sockaddr_un addr = address_of(paths.socket);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(101);
    if (::chmod(addr.sun_path, 0666) != 0 || ::listen(fd, 4) != 0) ::_exit(103);
    if (::write(ready[1], "r", 1) != 1) ::_exit(102);
    int conn = ::accept(fd, nullptr, nullptr);
    char buf[64];
    while (::read(conn, buf, sizeof(buf)) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_FALSE(ask_daemon(paths, "to a stranger").has_value());
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Runs `body` in a forked child that has entered new namespaces (`flags`
// for unshare, a user namespace among them); with a new process-id
// namespace, in the child's own child, the namespace's first process.
// Returns body's result, 100 and up when a step failed.
int run_in_namespaces(int flags, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(flags) != 0) ::_exit(100);
    if ((flags & CLONE_NEWPID) == 0) ::_exit(body());
    pid_t inner = ::fork();
    if (inner == 0) ::_exit(body());
    int status = 0;
    if (inner < 0 || ::waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) ::_exit(101);
    ::_exit(WEXITSTATUS(status));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DaemonTest, PeersInsideASandboxAreRefused) {
  testing::TempHome home;
  DaemonPaths paths = paths_in(home.root());
  RecordingRunner runner;
  RunningDaemon daemon(paths, runner.runner(), kLong);
  daemon.wait_listening();
  const sockaddr_un addr = address_of(paths.socket);
  struct Case {
    const char* name;
    int flags;
  };
  // The namespaces a sandbox worker has of its own.
  const Case cases[] = {
      {"network namespace", CLONE_NEWUSER | CLONE_NEWNET},
      {"process-id namespace", CLONE_NEWUSER | CLONE_NEWPID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int outcome = run_in_namespaces(c.flags, [&] { return ask_raw(addr); });
    if (outcome == 100) GTEST_SKIP() << "this system refuses new namespaces";
    EXPECT_EQ(outcome, 0) << "the daemon closes without an answer";
  }
  EXPECT_THAT(runner.questions(), IsEmpty());
  EXPECT_TRUE(ask_daemon(paths, "mine").has_value()) << "a peer in the daemon's namespaces is served";
}

TEST(DaemonTest, OutcomeTexts) {
  EXPECT_EQ(daemon_outcome_text(std::string("hi")), "hi\n");
  EXPECT_EQ(daemon_outcome_text(std::string()), "✅ 任务已完成\n");
  EXPECT_EQ(daemon_outcome_text(fail("bad")), "❌ 任务执行失败: bad\n");
}

}  // namespace
}  // namespace torvik::console
