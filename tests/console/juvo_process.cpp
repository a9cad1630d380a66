#include "console/juvo_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/environment.h"
#include "platform/local_socket.h"

namespace torvik::testing {

namespace fs = std::filesystem;

fs::path juvo_binary() { return JUVO_BINARY_PATH; }

bool poll_until(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

JuvoHome::JuvoHome() = default;

fs::path JuvoHome::base() const { return home() / "AppData" / "Local" / "juvo"; }

void JuvoHome::write_config(const std::string& base_url) const {
  write_file(base() / "config.toml",
             "model_name = \"test-model\"\n"
             "model_provider = \"openai\"\n"
             "api_key = \"sk-test\"\n"
             "base_url = \"" +
                 base_url + "\"\n");
}

std::vector<std::string> JuvoHome::environment(const std::vector<std::string>& extra) const {
  std::map<std::string, std::string> env = platform::env::snapshot();
  for (const char* name : {"JUVO_LOG", "TORVIK_SANDBOX_WORKER", "JUVO_BACKTRACE", "QUESTION_MODE",
                           "ENHANCED_MODE", "JUVO_STARTED_BY"}) {
    env.erase(name);
  }
  std::vector<std::string> entries = {"HOME=" + home().string(), "NO_COLOR=1"};
  entries.insert(entries.end(), extra.begin(), extra.end());
  for (const std::string& entry : entries) {
    auto eq = entry.find('=');
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

platform::ChildProcess JuvoHome::start(const std::vector<std::string>& args,
                                       const std::vector<std::string>& extra_env) const {
  return start_in(work(), args, extra_env);
}

platform::ChildProcess JuvoHome::start_in(const fs::path& folder, const std::vector<std::string>& args,
                                          const std::vector<std::string>& extra_env) const {
  platform::SpawnOptions options;
  options.program = juvo_binary().string();
  options.args = args;
  options.cwd = folder;
  options.environment = environment(extra_env);
  auto child = platform::ChildProcess::spawn(options);
  if (!child) throw std::runtime_error("cannot start juvo: " + child.error().message);
  return std::move(*child);
}

JuvoOutcome JuvoHome::run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                          const std::string& input, std::chrono::seconds limit) const {
  return run_in(work(), args, extra_env, input, limit);
}

namespace {

// Feeds `input` to `child`, collects its output and waits for its end
// (killed after `limit`).
JuvoOutcome finish(platform::ChildProcess child, const std::string& input, std::chrono::seconds limit) {
  JuvoOutcome outcome;
  auto in = child.take_stdin();
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  std::thread out_reader([&] { (void)out->read_to_end(outcome.out); });
  std::thread err_reader([&] { (void)err->read_to_end(outcome.err); });
  (void)in->write_all(input);
  in->close();
  auto waited = child.wait(std::chrono::steady_clock::now() + limit);
  if (!waited || waited->kind != platform::WaitResult::Kind::Exited) (void)child.kill_tree();
  out_reader.join();
  err_reader.join();
  if (waited && waited->kind == platform::WaitResult::Kind::Exited)
    outcome.status = waited->status.code_or_minus_one();
  return outcome;
}

}  // namespace

JuvoOutcome JuvoHome::run_in(const fs::path& folder, const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env, const std::string& input,
                             std::chrono::seconds limit) const {
  return finish(start_in(folder, args, extra_env), input, limit);
}

JuvoOutcome JuvoHome::run_after(const std::string& enter, const std::vector<std::string>& args,
                                std::chrono::seconds limit) const {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", enter + " && exec \"$0\" \"$@\"", juvo_binary().string()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.cwd = work();
  options.environment = environment();
  auto child = platform::ChildProcess::spawn(options);
  if (!child) throw std::runtime_error("cannot start sh: " + child.error().message);
  return finish(std::move(*child), "", limit);
}

OutputCollector::OutputCollector(platform::PipeReader reader)
    : reader_(std::move(reader)), thread_([this] {
        char buffer[4096];
        for (;;) {
          auto n = reader_.read(buffer, sizeof(buffer));
          std::lock_guard lock(mutex_);
          if (!n || *n == 0) {
            ended_ = true;
            changed_.notify_all();
            return;
          }
          text_.append(buffer, *n);
          changed_.notify_all();
        }
      }) {}

OutputCollector::~OutputCollector() { thread_.join(); }

std::string OutputCollector::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

bool OutputCollector::wait_for(std::string_view part, std::size_t times, std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return ended_ || count_of(text_, part) >= times; });
  return count_of(text_, part) >= times;
}

bool OutputCollector::wait_end(std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return ended_; });
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); !part.empty() && at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

std::string ask_on_socket(const fs::path& path, std::string_view request, bool half_close) {
  auto conn = platform::connect_local_socket(path);
  if (!conn) return "<no connection>";
  if (!platform::send_all(*conn, request)) return "<send failed>";
  if (half_close) platform::shutdown_write(*conn);
  std::string reply;
  for (;;) {
    pollfd p{conn->get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return "<no reply>";
    char buf[4096];
    ssize_t n = ::recv(conn->get(), buf, sizeof(buf), 0);
    if (n < 0) return std::string("<read error: ") + std::strerror(errno) + ">";
    if (n == 0) return reply;
    reply.append(buf, static_cast<std::size_t>(n));
  }
}

ChildEnvironment::ChildEnvironment(const std::vector<std::string>& entries)
    : saved_(platform::env::snapshot()) {
  std::map<std::string, std::string> map;
  for (const auto& entry : entries) {
    const auto eq = entry.find('=');
    map[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  platform::env::replace_all(std::move(map));
}

ChildEnvironment::~ChildEnvironment() { platform::env::replace_all(saved_); }

void ChildEnvironment::set(const std::string& name, const std::string& value) {
  platform::env::set(name, value);
}

void ChildEnvironment::unset(const std::string& name) { platform::env::unset(name); }

std::vector<fs::path> session_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  return files;
}

std::vector<int> processes_with_argument(std::string_view text) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain system calls: the process may end while its file is
    // read, and the read then fails with ESRCH (a stream would throw).
    std::string line;
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
      line.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t start = 0;
    while (start < line.size()) {
      std::size_t end = line.find('\0', start);
      if (end == std::string::npos) end = line.size();
      if (std::string_view(line).substr(start, end - start).find(text) != std::string_view::npos) {
        found.push_back(std::stoi(name));
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

bool wait_for_processes(std::string_view text, bool running, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (processes_with_argument(text).empty() == running) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace torvik::testing
