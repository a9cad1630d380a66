// End-to-end runs of the real juvo program: one-shot questions against a
// loopback chat service, the daemon that the first of them leaves running,
// and the subcommands.

#include "console/async_main.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/agent_definitions.h"
#include "config/paths.h"
#include "console/juvo_process.h"
#include "console/scripted_replies.h"
#include "platform/local_socket.h"
#include "scheduler/clock.h"
#include "scheduler/task_store.h"
#include "support/fake_chat_server.h"
#include "support/loopback_server.h"

namespace torvik::console {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeChatServer;
using testing::poll_until;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class OneShotTest : public ::testing::Test {
 protected:
  void SetUp() override { juvo.write_config(fake.base_url()); }

  // How many requests the chat service received whose body mentions `text`.
  std::size_t requests_mentioning(const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.body.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  FakeChatServer fake;
  testing::JuvoHome juvo;
};

// Half a character alone in a reply (a "\ud83d" escape with no second half),
// or a raw byte that is not UTF-8, reads as U+FFFD whether the agent streams
// or not, and whether a service
// asked to stream answers with events or with one plain reply: the task
// ends with the answer, as the streamed path always did.
TEST_F(OneShotTest, AHalfCharacterAloneReadsAsTheReplacementCharacter) {
  const std::string plain = R"({"choices":[{"message":{"role":"assistant","content":"笑\ud83d了"},)"
                            R"("finish_reason":"stop"}]})";
  struct Case {
    const char* name;
    bool stream_enabled;
    FakeAnswer answer;
  };
  // A raw byte that is not UTF-8 where the half character stood.
  std::string raw_byte = plain;
  raw_byte.replace(raw_byte.find("\\ud83d"), 6, "\xFF");
  const Case cases[] = {
      {"an agent that does not stream", false, FakeAnswer::json(200, plain)},
      {"a streaming agent answered with events", true,
       FakeAnswer::sse({R"({"choices":[{"delta":{"content":"笑\ud83d了"}}]})", "[DONE]"})},
      {"a streaming agent answered with one plain reply", true, FakeAnswer::json(200, plain)},
      {"a raw byte, to an agent that does not stream", false, FakeAnswer::json(200, raw_byte)},
      {"a raw byte, in events", true,
       FakeAnswer::sse({"{\"choices\":[{\"delta\":{\"content\":\"笑\xFF了\"}}]}", "[DONE]"})},
      {"a raw byte, to a streaming agent answered with one plain reply", true,
       FakeAnswer::json(200, raw_byte)},
  };
  std::string definition(agents::builtin_default_agent_markdown());
  const std::string streams = "stream_enabled: true";
  ASSERT_NE(definition.find(streams), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = definition;
    text.replace(text.find(streams), streams.size(),
                 c.stream_enabled ? "stream_enabled: true" : "stream_enabled: false");
    testing::write_file(juvo.base() / "custom_agents" / "default-agent.md", text);
    fake.push_chat(c.answer);
    auto outcome = juvo.run({"-q", std::string("笑话 ") + c.name, "--no-daemon"});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("笑\xEF\xBF\xBD了")) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out + outcome.err, Not(HasSubstr("JSON响应解析失败"))) << outcome.out << outcome.err;
  }
}

TEST_F(OneShotTest, DirectQuestionPrintsTheAnswerAndWritesTheSession) {
  fake.push_chat(FakeAnswer::chat_reply("forty-two"));
  // juvo inherits a umask that lets others read what it creates.
  testing::ScopedUmask umask(022);
  auto outcome = juvo.run({"-q", "what is the answer?", "--no-daemon"});
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("forty-two"));
  EXPECT_EQ(requests_mentioning("what is the answer?"), 1u);

  auto files = testing::session_files(juvo.base() / "projects");
  ASSERT_EQ(files.size(), 1u);
  std::string session = testing::read_file(files[0]);
  EXPECT_THAT(session, HasSubstr("what is the answer?"));
  EXPECT_THAT(session, HasSubstr("forty-two"));
  // The conversation is the user's alone, as the log is.
  EXPECT_EQ(testing::permission_bits(files[0]), 0600u);
  EXPECT_EQ(testing::permission_bits(files[0].parent_path()), 0700u);
  EXPECT_EQ(testing::permission_bits(juvo.base() / "projects"), 0700u);
  EXPECT_EQ(testing::permission_bits(juvo.base() / "temp"), 0700u);
  // No daemon was started.
  EXPECT_FALSE(fs::exists(juvo.base() / "juvo_daemon.sock"));
}

TEST_F(OneShotTest, FailedDirectQuestionIsAStartUpError) {
  fake.push_chat(FakeAnswer::text(401, "{\"error\":{\"message\":\"bad key\"}}"));
  auto outcome = juvo.run({"-q", "anyone there?", "--no-daemon"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.out, HasSubstr("❌ 初始化失败: "));
}

// juvo carries libcurl and loads OpenSSL on its first HTTPS request: the TLS
// handshake runs, and a certificate that no trusted authority issued ends it
// before a request is sent.
TEST(OneShotTlsTest, ServiceWithAnUntrustedCertificateIsRefused) {
  testing::LoopbackServer service(testing::LoopbackServer::Scheme::Https);
  testing::JuvoHome juvo;
  juvo.write_config(service.url("/v1"));
  auto outcome = juvo.run({"-q", "anyone there?", "--no-daemon"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.out, HasSubstr("SSL certificate problem"));
  EXPECT_EQ(service.request_count(), 0u);
}

// Connects as user 65534 to the socket at `path`, asks "intruder" and reads
// the reply; exits 0 when the connection was refused or closed without a
// byte of answer, 1 when an answer came.
int ask_as_nobody(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(0);
    if (::send(fd, "intruder\n", 9, MSG_NOSIGNAL) != 9) ::_exit(0);
    ::shutdown(fd, SHUT_WR);
    char buf[64];
    ssize_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) total += n;
    ::_exit(total == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(OneShotTest, SecondQuestionIsAnsweredByTheDaemonOfTheFirst) {
  fake.push_chat(FakeAnswer::chat_reply("first answer"));
  fake.push_chat(FakeAnswer::chat_reply("second answer"));

  platform::ChildProcess daemon = juvo.start({"-q", "first question"});
  auto daemon_out = daemon.take_stdout();
  // The first invocation answers its own question, then stays as the daemon.
  std::string line;
  bool answered = false;
  while (!answered) {
    auto more = daemon_out->read_line(line);
    ASSERT_TRUE(more.has_value() && *more) << "daemon ended before answering";
    answered = line.find("first answer") != std::string::npos;
  }
  std::string rest;
  std::thread drain([&] { (void)daemon_out->read_to_end(rest); });

  auto second = juvo.run({"-q", "second question"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("second answer"));
  // Only the reply: the client set nothing up (no banner, no log lines).
  EXPECT_THAT(second.out, Not(HasSubstr("YelkMgr")));
  EXPECT_EQ(requests_mentioning("second question"), 1u);
  // Both questions went into the daemon's one session.
  auto files = testing::session_files(juvo.base() / "projects");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(testing::read_file(files[0]), HasSubstr("second answer"));
  // A client of another program writes its line and waits for the answer.
  fake.push_chat(FakeAnswer::chat_reply("line answer"));
  EXPECT_EQ(testing::ask_on_socket(juvo.base() / "juvo_daemon.sock", "line question\n", false),
            "ok\nline answer\n");
  EXPECT_EQ(requests_mentioning("line question"), 1u);
  // The second invocation did not become a daemon: the first still runs.
  auto still = daemon.try_wait();
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());

  // Another user is kept out by the socket's mode, and with the mode opened
  // up the daemon closes on them without running anything.
  fs::path socket = juvo.base() / "juvo_daemon.sock";
  ASSERT_TRUE(fs::is_socket(socket));
  for (fs::path dir = socket.parent_path(); dir != juvo.home().parent_path().parent_path();
       dir = dir.parent_path()) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add, ec);
  }
  if (::geteuid() == 0) {
    EXPECT_EQ(ask_as_nobody(socket), 0);
    fs::permissions(socket, fs::perms::all);
    EXPECT_EQ(ask_as_nobody(socket), 0);
    EXPECT_EQ(requests_mentioning("intruder"), 0u);
    // The daemon still serves its own user.
    auto third = juvo.run({"-q", "third question"});
    EXPECT_EQ(third.status, 0) << third.err;
  }

  (void)daemon.kill_tree();
  (void)daemon.wait();
  drain.join();
}

// "question <qN>": the tag of a question, found again in its answer.
std::string tag(int n) { return "<q" + std::to_string(n) + ">"; }

// The model answers every request with the newest user text, so an answer
// tells which question was the newest when it was asked. Many clients at
// once each get the answer to their own question; the daemon's terminal shows
// each answer once, its own question's included; and all the questions went
// into one conversation.
TEST_F(OneShotTest, DaemonAnswersEachOfManyClientsAtOnceAboutItsOwnQuestion) {
  fake.push_chat(FakeAnswer::echo("echo: "));
  testing::StartedJuvo daemon(juvo, {"-q", "own question <own>"});
  ASSERT_TRUE(daemon.out().wait_for("echo: own question <own>")) << daemon.out().text();

  constexpr int kClients = 50;
  std::vector<std::future<testing::JuvoOutcome>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      return juvo.run({"-q", "question " + tag(i)});
    }));
  }
  for (int i = 0; i < kClients; ++i) {
    testing::JuvoOutcome outcome = clients[i].get();
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("echo: question " + tag(i))) << outcome.out;
    EXPECT_EQ(testing::count_of(outcome.out, "<q"), 1u) << outcome.out;
  }
  const std::string shown = daemon.out().text();
  EXPECT_EQ(testing::count_of(shown, "echo: own question <own>"), 1u) << shown;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(testing::count_of(shown, "echo: question " + tag(i)), 1u) << i;
  }
  auto files = testing::session_files(juvo.base() / "projects");
  ASSERT_EQ(files.size(), 1u);
  const std::string session = testing::read_file(files[0]);
  EXPECT_THAT(session, HasSubstr("<own>"));
  for (int i = 0; i < kClients; ++i) EXPECT_THAT(session, HasSubstr("echo: question " + tag(i)));
  EXPECT_TRUE(daemon.ended() == std::nullopt) << "the daemon still runs";
}

// Two one-shot questions started at the same instant with no daemon: one
// stays as the daemon, the other prints its own answer and ends; both are
// answered. Several rounds, as the race goes either way.
TEST_F(OneShotTest, TwoQuestionsStartedTogetherAreBothAnswered) {
  fake.push_chat(FakeAnswer::echo("echo: "));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string first = "first " + tag(2 * round);
    const std::string second = "second " + tag(2 * round + 1);
    testing::StartedJuvo a(juvo, {"-q", first});
    testing::StartedJuvo b(juvo, {"-q", second});
    ASSERT_TRUE(a.out().wait_for("echo: " + first)) << a.out().text();
    ASSERT_TRUE(b.out().wait_for("echo: " + second)) << b.out().text();
    // One of them ends: the one that was not the daemon.
    testing::StartedJuvo* client = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (client == nullptr && std::chrono::steady_clock::now() < deadline) {
      if (a.ended()) client = &a;
      if (b.ended()) client = &b;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->ended(), 0);
    ASSERT_TRUE(client->out().wait_end());
    EXPECT_THAT(client->out().text(), Not(HasSubstr("初始化失败")));
    testing::StartedJuvo& daemon = client == &a ? b : a;
    EXPECT_EQ(daemon.ended(), std::nullopt);
  }
}

// Clients of other programs: one that writes two lines and waits has both
// lines asked; one that closes its end entirely in the middle of a line has
// nothing asked.
TEST_F(OneShotTest, DaemonAsksWholeQuestionsAndNothingOfClientsThatLeft) {
  fake.push_chat(FakeAnswer::echo("echo: "));
  testing::StartedJuvo daemon(juvo, {"-q", "own question"});
  ASSERT_TRUE(daemon.out().wait_for("echo: own question")) << daemon.out().text();
  const fs::path socket = juvo.base() / "juvo_daemon.sock";

  EXPECT_THAT(testing::ask_on_socket(socket, "upper <two-lines>\n\nlower\n", false),
              HasSubstr("echo: upper <two-lines>\n\nlower"));
  {
    auto conn = platform::connect_local_socket(socket);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(platform::send_all(*conn, "cut off <half-line>").has_value());
  }
  auto later = juvo.run({"-q", "later question"});
  EXPECT_EQ(later.status, 0) << later.out << later.err;
  EXPECT_THAT(later.out, HasSubstr("echo: later question"));
  EXPECT_EQ(requests_mentioning("<half-line>"), 0u);
  EXPECT_EQ(requests_mentioning("lower"), requests_mentioning("<two-lines>"));
}

// The content of the last tool message the service received: the output of
// the newest tool call.
std::string last_tool_output(const FakeChatServer& fake) {
  auto requests = fake.requests();
  return requests.empty() ? std::string() : testing::last_message_content(requests.back(), "tool");
}

// A question runs in the folder it was asked from, whichever folder the
// daemon started in: a juvo in another folder (by cd or --cwd) answers it
// without the daemon, which stays for its own folder; a client that sends
// text alone is answered in the daemon's folder, as it always was.
TEST_F(OneShotTest, QuestionsRunInTheFolderTheyAreAskedFrom) {
  const fs::path project_a = juvo.work() / "projA";
  const fs::path project_b = juvo.work() / "projB";
  fs::create_directories(project_a);
  fs::create_directories(project_b);
  // Each question runs "pwd" with the shell tool, then answers "done <n>".
  for (int i = 0; i < 7; ++i) {
    fake.push_chat(testing::shell_call("pwd"));
    fake.push_chat(testing::final_answer("done " + std::to_string(i)));
  }
  testing::StartedJuvo daemon(juvo, project_a, {"-q", "question 0"});
  ASSERT_TRUE(daemon.out().wait_for("done 0")) << daemon.out().text();
  EXPECT_THAT(last_tool_output(fake), HasSubstr(project_a.string()));

  struct Case {
    std::string name;
    fs::path folder;                // where juvo starts
    std::vector<std::string> args;  // before "-q <question>"
    fs::path runs_in;
    bool by_daemon;
  };
  const std::vector<Case> cases = {
      {"cd into the other folder", project_b, {}, project_b, false},
      {"--cwd names the other folder", project_a, {"--cwd", project_b.string()}, project_b, false},
      {"the daemon's own folder", project_a, {}, project_a, true},
      {"--cwd without the daemon", project_a, {"--no-daemon", "--cwd", project_b.string()}, project_b, false},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = std::to_string(n++);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-q", "question " + number});
    testing::JuvoOutcome outcome = juvo.run_in(c.folder, args);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("done " + number));
    const std::string output = last_tool_output(fake);
    EXPECT_THAT(output, HasSubstr(c.runs_in.string()));
    EXPECT_THAT(output, Not(HasSubstr((c.runs_in == project_a ? project_b : project_a).string())));
    // The daemon's answer is the reply alone; a juvo that answered itself
    // started up in full.
    EXPECT_EQ(outcome.out.find("YelkMgr") == std::string::npos, c.by_daemon) << outcome.out;
    EXPECT_EQ(daemon.ended(), std::nullopt) << "the daemon stays for its folder";
  }
  // Text alone, from another program: the daemon's folder.
  EXPECT_THAT(testing::ask_on_socket(juvo.base() / "juvo_daemon.sock", "question 5\n", false),
              HasSubstr("done 5"));
  EXPECT_THAT(last_tool_output(fake), HasSubstr(project_a.string()));

  auto missing = juvo.run_in(project_a, {"--cwd", (juvo.work() / "missing").string(), "-q", "question 6"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out + missing.err, HasSubstr("无法进入工作目录 " + (juvo.work() / "missing").string()));
}

// A user's script that calls `juvo -q`, run by the shell tool in a task of
// the daemon: the daemon tells by the caller's process (one its task
// started) that the question must not wait behind that task, whatever the
// environment holds, and that juvo answers it itself: with the mark of the
// process that started it, with its environment cleared (`env -i`), or
// with the mark taken out (`env -u`). A juvo started by no task in the same
// folder still goes to the daemon.
TEST_F(OneShotTest, AQuestionFromATaskOfTheDaemonIsAnsweredByItsOwnJuvo) {
  fake.push_chat(testing::final_answer("done 0"));
  testing::StartedJuvo daemon(juvo, {"-q", "question 0"});
  ASSERT_TRUE(daemon.out().wait_for("done 0")) << daemon.out().text();

  const std::string binary = "'" + testing::juvo_binary().string() + "'";
  struct Case {
    const char* name;
    std::string command;  // before " -q '<question>'"
  };
  const Case cases[] = {
      {"with the mark of its starter", binary},
      {"its environment cleared", "env -i HOME=\"$HOME\" PATH=\"$PATH\" NO_COLOR=1 " + binary},
      {"the mark taken out", "env -u JUVO_STARTED_BY " + binary},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = std::to_string(++n);
    const std::string inner = c.command + " -q 'inner question " + number + "'";
    fake.push_chat(testing::shell_call(inner));
    fake.push_chat(testing::final_answer("inner answer " + number));
    fake.push_chat(testing::final_answer("outer answer " + number));
    testing::JuvoOutcome outer =
        juvo.run({"-q", "outer question " + number}, {}, "", std::chrono::seconds(60));
    EXPECT_EQ(outer.status, 0) << outer.out << outer.err;
    EXPECT_THAT(outer.out, HasSubstr("outer answer " + number));
    // The inner juvo started up in full (its own banner) and answered.
    const std::string output = last_tool_output(fake);
    EXPECT_THAT(output, HasSubstr("inner answer " + number));
    EXPECT_THAT(output, HasSubstr("YelkMgr"));
    // Its own request, and the outer task's next.
    EXPECT_EQ(requests_mentioning("inner question " + number), 2u);
    EXPECT_EQ(daemon.ended(), std::nullopt);
  }

  fake.push_chat(testing::final_answer("later answer"));
  testing::JuvoOutcome later = juvo.run({"-q", "later question"});
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_THAT(later.out, HasSubstr("later answer"));
  EXPECT_THAT(later.out, Not(HasSubstr("YelkMgr")));
}

// A scheduled run going on when the juvo that took it ends. A console whose
// input ends finishes it first, and the run records its real outcome, once;
// a console the user quits ("exit", and "exit" again to cut the wait short)
// before the run made a tool call gives the due time back, recorded neither
// as run nor failed, and a console idle meanwhile runs it. A
// one-shot question (--no-daemon, or asked from a process juvo started)
// takes no scheduled run at all: the due task is left to a juvo that stays.
TEST_F(OneShotTest, AScheduledRunIsFinishedOrHandedOnWhenItsJuvoEnds) {
  const fs::path config = juvo.base() / "config.toml";
  testing::write_file(config,
                      testing::read_file(config) + "\n[scheduler]\nenabled = true\npoll_interval_secs = 1\n");
  const fs::path tasks = juvo.base() / "scheduled_tasks.json";
  enum class End { InputEnds, Quits, OneShot, NestedOneShot };
  struct Case {
    const char* name;
    End end;
    bool idle_second;  // a console idle while the run goes on
  };
  const Case cases[] = {
      {"input ends, alone", End::InputEnds, false},
      {"input ends, an idle second console", End::InputEnds, true},
      {"quits, an idle second console", End::Quits, true},
      {"--no-daemon -q", End::OneShot, false},
      {"-q from a process juvo started", End::NestedOneShot, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "t" + std::to_string(++n);
    const std::string prompt = "scheduled prompt " + id;
    scheduler::ScheduledTask task;
    task.id = id;
    task.name = "任务" + id;
    task.cron = "0 0 1 1 *";
    task.prompt = prompt;
    // Due already (within the minute): any scheduler's first tick takes it.
    task.next_run_at = scheduler::unix_seconds(scheduler::system_clock()->now()) - 5;
    ASSERT_TRUE(scheduler::save_tasks(tasks, {task}));
    auto ran = [&] {
      auto listed = scheduler::tasks_from_json(testing::read_file(tasks));
      return listed && !listed->empty() && (*listed)[0].last_run_at.has_value();
    };
    auto finished_record = [&] {
      return testing::read_file(scheduler::task_runs_path(tasks)).find("\"finished\": true") !=
             std::string::npos;
    };

    if (c.end == End::OneShot || c.end == End::NestedOneShot) {
      fake.push_chat(FakeAnswer::echo("回声 "));
      const std::vector<std::string> extra = c.end == End::NestedOneShot
                                                 ? std::vector<std::string>{"JUVO_STARTED_BY=1"}
                                                 : std::vector<std::string>{};
      std::vector<std::string> args = {"-q", "question " + id};
      if (c.end == End::OneShot) args.push_back("--no-daemon");
      testing::JuvoOutcome outcome = juvo.run(args, extra);
      EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
      EXPECT_THAT(outcome.out, HasSubstr("回声 question " + id));
      EXPECT_EQ(requests_mentioning(prompt), 0u);
      EXPECT_FALSE(ran());
      // A console that stays runs it, once.
      fake.push_chat(FakeAnswer::echo("回声 "));
      testing::StartedJuvo console(juvo, {});
      ASSERT_TRUE(poll_until([&] { return ran(); })) << console.out().text();
      console.child().take_stdin().reset();
      ASSERT_TRUE(console.out().wait_end()) << console.out().text();
      EXPECT_EQ(requests_mentioning(prompt), 1u);
      continue;
    }

    // The run's model call is held until released.
    fake.push_chat(FakeAnswer::echo("回声 ").hold());
    const std::size_t before = fake.requests().size();
    testing::StartedJuvo first(juvo, {});
    ASSERT_TRUE(fake.wait_for_requests(before + 1)) << first.out().text();
    ASSERT_EQ(requests_mentioning(prompt), 1u);
    std::unique_ptr<testing::StartedJuvo> second;
    if (c.idle_second) {
      second = std::make_unique<testing::StartedJuvo>(juvo, std::vector<std::string>{});
      ASSERT_TRUE(second->out().wait_for("YelkMgr")) << second->out().text();
    }
    auto input = first.child().take_stdin();
    ASSERT_TRUE(input.has_value());
    if (c.end == End::InputEnds) {
      input.reset();
      ASSERT_TRUE(first.out().wait_for("计划任务仍在执行，完成后退出")) << first.out().text();
      EXPECT_EQ(first.ended(), std::nullopt);
      EXPECT_FALSE(ran());
      fake.release_held();
      ASSERT_TRUE(first.out().wait_end()) << first.out().text();
      ASSERT_TRUE(poll_until([&] { return first.ended().has_value(); }));
      EXPECT_EQ(first.ended(), 0);
      EXPECT_TRUE(ran());
      EXPECT_TRUE(finished_record());
      // Its real outcome, in the run's own session.
      std::string sessions;
      for (const fs::path& file : testing::session_files(juvo.base() / "sessions" / "scheduled"))
        sessions += testing::read_file(file);
      EXPECT_THAT(sessions, HasSubstr("回声 " + prompt));
    } else {
      // The answer of the idle console's run, once it takes the due time.
      fake.push_chat(FakeAnswer::echo("回声 "));
      // "exit" waits for the run, as the end of the input does; a second
      // one cuts it short.
      ASSERT_TRUE(input->write_all("exit\n"));
      ASSERT_TRUE(first.out().wait_for("计划任务仍在执行，完成后退出")) << first.out().text();
      EXPECT_EQ(first.ended(), std::nullopt);
      ASSERT_TRUE(input->write_all("exit\n"));
      input.reset();
      ASSERT_TRUE(first.out().wait_end()) << first.out().text();
      // The idle console runs it.
      ASSERT_TRUE(poll_until([&] { return ran() && finished_record(); }))
          << testing::read_file(scheduler::task_runs_path(tasks));
      EXPECT_EQ(requests_mentioning(prompt), 2u);
      fake.release_held();
    }
    if (second) {
      second->child().take_stdin().reset();
      ASSERT_TRUE(second->out().wait_end()) << second->out().text();
    }
    EXPECT_EQ(requests_mentioning(prompt), c.end == End::InputEnds ? 1u : 2u);
    std::string log;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(juvo.base() / "logs", ec)) {
      if (entry.is_regular_file()) log += testing::read_file(entry.path());
    }
    // Not recorded as failed (the agent itself may say its call was cut).
    EXPECT_THAT(log, Not(HasSubstr("定时任务执行失败")));
    EXPECT_THAT(log, Not(HasSubstr("计划任务执行失败")));
    if (c.end == End::Quits) {
      EXPECT_THAT(log, HasSubstr("的本次执行已中止并交还"));
    }
  }
}

// A juvo whose working folder cannot be named (removed once entered, or
// deeper than a path that a request carries) asks no daemon: it answers its
// question itself exactly as --no-daemon does there, and the daemon of
// another folder neither runs the question nor ends.
TEST_F(OneShotTest, AQuestionFromAFolderThatCannotBeNamedIsAnsweredWithoutTheDaemon) {
  const fs::path project_a = juvo.work() / "projA";
  fs::create_directories(project_a);
  for (int i = 0; i < 3; ++i) {
    fake.push_chat(testing::shell_call("pwd"));
    fake.push_chat(testing::final_answer("done"));
  }
  testing::StartedJuvo daemon(juvo, project_a, {"-q", "question 0"});
  ASSERT_TRUE(daemon.out().wait_for("done")) << daemon.out().text();

  // 22 steps of 201 bytes below work(): past 4,096 bytes, each entered alone.
  const std::string step(200, 'd');
  std::string deep = "mkdir -p deep && cd deep";
  for (int i = 0; i < 22; ++i) deep += " && mkdir -p " + step + " && cd -P " + step;
  struct Case {
    std::string name;
    std::string enter;
  };
  // (Below that deep a folder juvo cannot start up: it has no session file
  // name there. It fails the same way with and without the daemon.)
  const std::vector<Case> cases = {
      {"a removed folder", "mkdir gone && cd gone && rmdir ../gone"},
      {"a path over 4,096 bytes", deep},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = std::to_string(n++);
    testing::JuvoOutcome outcome = juvo.run_after(c.enter, {"-q", "question " + number});
    testing::JuvoOutcome alone = juvo.run_after(c.enter, {"-q", "question " + number, "--no-daemon"});
    EXPECT_EQ(outcome.status, alone.status) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out.find("done") == std::string::npos, alone.out.find("done") == std::string::npos)
        << outcome.out << "\n"
        << alone.out;
    // Started up itself, and no command of it ran in the daemon's folder.
    EXPECT_THAT(outcome.out, HasSubstr("YelkMgr"));
    EXPECT_THAT(last_tool_output(fake), Not(HasSubstr(project_a.string())));
    EXPECT_EQ(daemon.ended(), std::nullopt) << "the daemon stays for its folder";
  }
  std::string conversation;
  const fs::path folder = juvo.base() / "projects" / config::session_folder_name(project_a.string());
  for (const fs::path& file : testing::session_files(folder)) conversation += testing::read_file(file);
  EXPECT_THAT(conversation, HasSubstr("question 0"));
  EXPECT_THAT(conversation, Not(HasSubstr("question 1")));
  EXPECT_THAT(conversation, Not(HasSubstr("question 2")));
  // A tree that deep is beyond what removing by path reaches.
  EXPECT_EQ(juvo.run_after("rm -rf deep", {"--version"}).status, 0);
}

// Many questions at once from two folders, one of them the daemon's: each
// gets its own answer, and each went into the conversation of the folder it
// was asked from.
TEST_F(OneShotTest, ManyQuestionsFromTwoFoldersAtOnceEachStayInTheirFolder) {
  fake.push_chat(FakeAnswer::echo("echo: "));
  const fs::path project_a = juvo.work() / "projA";
  const fs::path project_b = juvo.work() / "projB";
  fs::create_directories(project_a);
  fs::create_directories(project_b);
  testing::StartedJuvo daemon(juvo, project_a, {"-q", "own question <own>"});
  ASSERT_TRUE(daemon.out().wait_for("echo: own question <own>")) << daemon.out().text();

  constexpr int kClients = 16;
  auto folder_of = [&](int i) { return i % 2 == 0 ? project_a : project_b; };
  std::vector<std::future<testing::JuvoOutcome>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      return juvo.run_in(folder_of(i), {"-q", "question " + tag(i)});
    }));
  }
  for (int i = 0; i < kClients; ++i) {
    testing::JuvoOutcome outcome = clients[i].get();
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("echo: question " + tag(i))) << outcome.out;
  }
  std::map<fs::path, std::string> sessions;
  for (const fs::path& project : {project_a, project_b}) {
    const fs::path folder = juvo.base() / "projects" / config::session_folder_name(project.string());
    for (const fs::path& file : testing::session_files(folder)) sessions[project] += testing::read_file(file);
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_THAT(sessions[folder_of(i)], HasSubstr("question " + tag(i))) << i;
    EXPECT_THAT(sessions[folder_of(i + 1)], Not(HasSubstr("question " + tag(i)))) << i;
  }
  EXPECT_EQ(daemon.ended(), std::nullopt);
}

TEST_F(OneShotTest, VoiceTakesPrecedenceAndTheConsoleFollows) {
  // Without recognition keys voice mode cannot start: its failure is
  // dropped, the console starts and ends with its input; the question is
  // never asked.
  auto outcome = juvo.run({"--voice", "-q", "never asked", "--interface", "tui"}, {}, "exit\n");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("📝 切换到纯文本输入模式..."));
  EXPECT_THAT(outcome.out, HasSubstr("🤖 YelkMgr V2 Interactive Mode"));
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(OneShotTest, ConsolesChosenByInterface) {
  auto plain = juvo.run({"--interface", "web", "--log-target", "console"}, {}, "exit\n");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(plain.out, HasSubstr("⚠️ Web服务器模式临时不可用"));
  EXPECT_THAT(plain.out, HasSubstr("🤖 YelkMgr V2 Interactive Mode"));
  // No arguments: the interactive console, which ends with its input.
  auto interactive = juvo.run({});
  EXPECT_EQ(interactive.status, 0) << interactive.err;
  EXPECT_EQ(fake.requests().size(), 0u);
}

class SubcommandTest : public ::testing::Test {
 protected:
  void SetUp() override { juvo.write_config("http://127.0.0.1:9/v1"); }
  testing::JuvoHome juvo;
};

TEST_F(SubcommandTest, SandboxPolicyLifecycle) {
  fs::path dir = juvo.work() / "shared";
  fs::create_directories(dir);
  struct Step {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;
  };
  const std::vector<Step> steps = {
      {{"sandbox", "list"}, 0, {"No sandbox policies configured."}},
      {{"sandbox", "create", "p", "--network"}, 0, {"Policy 'p' created."}},
      {{"sandbox", "add-path", "p", dir.string(), "--access", "ro"},
       0,
       {"Path '" + dir.string() + "' added to policy 'p' with ro access (inherit=true)."}},
      {{"sandbox", "set-default", "p"}, 0, {"Default policy set to 'p'."}},
      {{"sandbox", "show", "p"},
       0,
       {"Policy: p", "  Network: enabled", "  Allowed paths:", "    - " + dir.string() + " (ro, inherit)"}},
      {{"sandbox", "list"}, 0, {"Sandbox policies:", "  * p (default)"}},
      {{"sandbox", "delete", "p"}, 0, {"Policy 'p' deleted."}},
      {{"sandbox", "show", "p"}, 0, {"Policy 'p' not found."}},
  };
  for (const Step& step : steps) {
    auto outcome = juvo.run(step.args);
    std::string shown = ::testing::PrintToString(step.args);
    EXPECT_EQ(outcome.status, step.status) << shown << outcome.err;
    for (const std::string& line : step.out) EXPECT_THAT(outcome.out, HasSubstr(line)) << shown;
  }
  auto unknown = juvo.run({"sandbox", "set-default", "nobody"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("Error: Policy 'nobody' does not exist"));
}

TEST_F(SubcommandTest, McpVerbsEndToEndWithoutTheDaemon) {
  // The registry request goes to a closed loopback proxy and fails at once:
  // the built-in list serves. No node, npm or python on PATH.
  fs::create_directories(juvo.work() / "bin");
  const std::vector<std::string> env = {"https_proxy=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9",
                                        "PATH=" + (juvo.work() / "bin").string()};
  struct Step {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;
    std::string err;
  };
  const std::vector<Step> steps = {
      {{"mcp", "list"},
       0,
       {"📦 Available MCP packages:\n  - excel-mcp: Excel MCP", "  - powerpoint-mcp:", "  - word-mcp:"},
       ""},
      {{"mcp", "search", "CHART"},
       0,
       {"🔍 Searching for: CHART", "  - excel-mcp: Excel MCP", "  - powerpoint-mcp:"},
       ""},
      {{"mcp", "install", "x"}, 1, {"📥 Installing package: x"}, "包 x 不存在"},
      {{"mcp", "install", "word-mcp"}, 1, {}, "Required command 'node' not found"},
      {{"mcp", "status"}, 0, {"📊 MCP server status:", "No servers running"}, ""},
      {{"mcp", "stop", "excel-mcp"}, 0, {"✅ Server stopped"}, ""},
      {{"mcp", "uninstall", ".."}, 1, {}, "Package .. is not installed"},
  };
  for (const Step& step : steps) {
    auto outcome = juvo.run(step.args, env);
    std::string shown = ::testing::PrintToString(step.args);
    EXPECT_EQ(outcome.status, step.status) << shown << outcome.err;
    for (const std::string& line : step.out)
      EXPECT_THAT(outcome.out, HasSubstr(line)) << shown << outcome.out;
    if (!step.err.empty()) {
      EXPECT_THAT(outcome.err, HasSubstr(step.err)) << shown;
    }
  }
  EXPECT_TRUE(
      fs::is_directory(juvo.home() / "AppData" / "Roaming" / "torvik" / "mcp-packages" / "installed"));
  EXPECT_FALSE(fs::exists(juvo.base() / "juvo_daemon.sock"));
}

}  // namespace
}  // namespace torvik::console
