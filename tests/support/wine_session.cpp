#include "support/wine_session.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/environment.h"
#include "platform/process.h"

namespace torvik::testing {
namespace {

namespace fs = std::filesystem;
using platform::ChildProcess;
using platform::SpawnOptions;
using platform::StdioMode;

std::string setting(const char* name) { return platform::env::get(name).value_or(""); }

std::vector<std::string> session_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (const auto& [name, value] : platform::env::snapshot()) {
    if (name == "WINEPREFIX" || name == "WINEDEBUG" || name == "WINEDLLOVERRIDES" || name == "DISPLAY")
      continue;
    env.push_back(name + "=" + value);
  }
  env.push_back("WINEPREFIX=" + setting("JUVO_WINE_PREFIX"));
  env.push_back("WINEDEBUG=-all");
  env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d");
  env.push_back("DISPLAY=");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs `program` with the session's environment. With `capture`, both
// streams are collected; a Wine helper left holding them is given a few
// seconds after the program's end before the reading stops.
WineRun run(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& extra_env, std::chrono::seconds limit, bool capture = true) {
  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.environment = session_environment(extra_env);
  options.stdin_mode = StdioMode::Null;
  if (!capture) {
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
  }
  WineRun result;
  auto child = ChildProcess::spawn(options);
  if (!child) {
    result.err = child.error().message;
    return result;
  }
  std::stop_source stop_reading;
  std::mutex mutex;
  std::condition_variable done_changed;
  int done = 0;
  std::vector<std::jthread> readers;
  auto read_into = [&](std::optional<platform::PipeReader> reader, std::string& into) {
    return std::jthread([&, reader = std::move(reader)]() mutable {
      (void)reader->read_to_end(into, stop_reading.get_token());
      std::lock_guard lock(mutex);
      ++done;
      done_changed.notify_all();
    });
  };
  if (capture) {
    readers.push_back(read_into(child->take_stdout(), result.out));
    readers.push_back(read_into(child->take_stderr(), result.err));
  }
  auto waited = child->wait(std::chrono::steady_clock::now() + limit);
  if (!waited || waited->kind != platform::WaitResult::Kind::Exited) {
    result.timed_out = true;
    (void)child->kill_tree();
  } else {
    result.exit_code = waited->status.code_or_minus_one();
  }
  {
    std::unique_lock lock(mutex);
    const std::size_t readers_count = readers.size();
    result.streams_ended = done_changed.wait_for(
        lock, std::chrono::seconds(30), [&] { return static_cast<std::size_t>(done) == readers_count; });
  }
  stop_reading.request_stop();
  readers.clear();
  return result;
}

int say(const std::string& text, int status) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return status;
}

}  // namespace

std::optional<std::string> wine_skip_reason() {
  if (setting("JUVO_WINE64").empty() || setting("JUVO_WINESERVER").empty()) {
    return "wine64 is not installed; scripts/install-deps installs it";
  }
  const std::string dir = setting("JUVO_WIN64_DIR");
  std::error_code ec;
  if (dir.empty() || !fs::exists(fs::path(dir) / "lowgate" / "lowgate.exe", ec)) {
    return "the Windows build is missing; scripts/build makes it when mingw-w64 is installed";
  }
  return std::nullopt;
}

fs::path win64_file(const std::string& relative) { return fs::path(setting("JUVO_WIN64_DIR")) / relative; }

fs::path win64_test_program(const std::string& name) {
  return win64_file("src/platform/windows/test_programs/" + name + ".exe");
}

std::string wine_path(const fs::path& path) {
  std::string text = "Z:" + fs::absolute(path).lexically_normal().string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

std::vector<std::string> WineRun::err_lines() const {
  std::vector<std::string> lines;
  std::string line;
  for (char c : err) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

WineRun run_under_wine(const fs::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env, std::chrono::seconds limit) {
  std::vector<std::string> full{program.string()};
  full.insert(full.end(), args.begin(), args.end());
  return run(setting("JUVO_WINE64"), full, extra_env, limit);
}

int wine_prepare() {
  if (auto reason = wine_skip_reason()) return say(*reason, kSkipExitCode);
  const std::string server = setting("JUVO_WINESERVER");
  const fs::path prefix = setting("JUVO_WINE_PREFIX");
  (void)run(server, {"-k"}, {}, std::chrono::seconds(20), false);
  std::error_code ec;
  fs::create_directories(prefix, ec);
  if (ec) return say("cannot make the Wine prefix " + prefix.string() + ": " + ec.message(), 1);
  // The persistent server starts first: started after wineboot on a new
  // prefix it would find wineboot's own server still running and exit.
  WineRun started = run(server, {"-p30"}, {}, std::chrono::seconds(20), false);
  if (started.exit_code != 0)
    return say("wineserver -p30 failed with status " + std::to_string(started.exit_code), 1);
  if (!fs::exists(prefix / "system.reg", ec)) {
    WineRun boot = run(setting("JUVO_WINE64"), {"wineboot", "-i"}, {}, std::chrono::seconds(100), false);
    if (boot.exit_code != 0)
      return say("wineboot -i failed with status " + std::to_string(boot.exit_code), 1);
  }
  WineRun warm = run(setting("JUVO_WINE64"), {win64_test_program("wintest_child").string(), "exit", "0"}, {},
                     std::chrono::seconds(60), false);
  if (warm.exit_code != 0)
    return say("the warm-up run failed with status " + std::to_string(warm.exit_code), 1);
  return 0;
}

int wine_stop() {
  if (auto reason = wine_skip_reason()) return say(*reason, kSkipExitCode);
  // With no server left, -k exits 1: that counts as stopped too.
  WineRun stopped = run(setting("JUVO_WINESERVER"), {"-k"}, {}, std::chrono::seconds(20), false);
  if (stopped.timed_out) return say("wineserver -k did not end", 1);
  return 0;
}

}  // namespace torvik::testing
