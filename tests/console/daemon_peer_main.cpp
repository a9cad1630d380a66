// A daemon or a client of the daemon tests, in a process of its own, so
// that a test can stop and resume the daemon (SIGSTOP, SIGCONT) and run many
// clients at once. Each question that runs is noted in the record file as
// one line, "daemon <question>" when the daemon ran it and "self <question>"
// when its client answered it itself.
//
//   daemon_peer serve <dir> <record file>
//     serves at <dir>/juvo_daemon.sock until its standard input ends, then
//     stops as the idle stop does (running tasks finish first).
//   daemon_peer ask <dir> <record file> <take wait in ms> <question>
//     asks from its working folder as juvo's own client does; a question the
//     daemon did not take is answered here. Prints "ok" when the daemon
//     answered, "self" otherwise.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include "console/daemon.h"

namespace {

namespace fs = std::filesystem;
using torvik::console::DaemonPaths;

// Appends one line to the record file in one write.
void note(const fs::path& record, const std::string& line) {
  const int fd = ::open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::exit(3);
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(3);
  ::close(fd);
}

int serve(const DaemonPaths& paths, const fs::path& record) {
  std::stop_source stop;
  std::jthread input([&stop] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    stop.request_stop();
  });
  torvik::console::DaemonService service([&record](const std::string& question) -> torvik::Result<std::string> {
    note(record, "daemon " + question);
    return "answer to " + question;
  });
  const torvik::console::DaemonTimings timings{std::chrono::hours(1), std::chrono::milliseconds(20)};
  auto served = torvik::console::serve_daemon(paths, service, std::nullopt, timings, stop.get_token());
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().to_string().c_str());
    return 1;
  }
  return 0;
}

int ask(const DaemonPaths& paths, const fs::path& record, long take_wait_ms, const std::string& question) {
  auto reply = torvik::console::ask_daemon(paths, question, torvik::console::daemon_client_folder(),
                                           std::chrono::milliseconds(take_wait_ms));
  if (reply) {
    std::puts("ok");
    return reply->ok ? 0 : 1;
  }
  note(record, "self " + question);
  std::puts("self");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  const DaemonPaths paths{dir / "juvo_daemon.sock", dir / "juvo_daemon.lock"};
  if (mode == "serve") return serve(paths, argv[3]);
  if (mode == "ask" && argc == 6) return ask(paths, argv[3], std::strtol(argv[4], nullptr, 10), argv[5]);
  return 2;
}
