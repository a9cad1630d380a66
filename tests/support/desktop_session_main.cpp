// desktop_session [--size WxH] [--screenshot FILE] -- CMD [ARGS...]
//
// Runs CMD inside a private X session (Xvfb, openbox, session D-Bus), for
// looking at what the display tests see: for example
//   build/tests/support/desktop_session -- build/tests/support/gtk_fixture
// Each line typed on standard input (Enter alone will do) writes a
// screenshot of the session's primary monitor to FILE (desktop_session.png
// unless given). Ends when CMD ends, with CMD's exit code.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_session.h"
#include "uia/screen_capture.h"

namespace {

int usage() {
  std::cerr << "usage: desktop_session [--size WxH] [--screenshot FILE] -- CMD [ARGS...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace torvik;
  testing::DesktopSessionOptions options;
  options.fixture = false;
  std::string screenshot = "desktop_session.png";
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &options.width, &options.height) != 2) return usage();
    } else if (arg == "--screenshot" && i + 1 < argc) {
      screenshot = argv[++i];
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  std::vector<std::string> args(argv + i + 1, argv + argc);

  auto session = testing::DesktopSession::start(options);
  if (!session) {
    std::cerr << "desktop_session: " << session.error().to_string() << "\n";
    return 1;
  }
  std::cerr << "desktop_session: DISPLAY=" << (*session)->display() << "; Enter writes " << screenshot
            << "\n";

  platform::SpawnOptions spawn;
  spawn.program = argv[i];
  spawn.args = args;
  // An input that stays open while CMD runs (the fixture ends at the end of
  // its input).
  spawn.stdin_mode = platform::StdioMode::Pipe;
  spawn.stdout_mode = platform::StdioMode::Inherit;
  spawn.stderr_mode = platform::StdioMode::Inherit;
  auto child = platform::ChildProcess::spawn(spawn);
  if (!child) {
    std::cerr << "desktop_session: " << child.error().message << "\n";
    return 1;
  }

  std::optional<platform::PipeWriter> child_input = child->take_stdin();
  std::jthread shots([&screenshot] {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto png = uia::capture_target_monitor_png();
      if (!png) {
        std::cerr << "desktop_session: " << png.error().to_string() << "\n";
        continue;
      }
      std::ofstream(screenshot, std::ios::binary)
          .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
      std::cerr << "desktop_session: wrote " << screenshot << "\n";
    }
  });
  shots.detach();

  auto waited = child->wait();
  if (!waited) return 1;
  return waited->status.code_or_minus_one();
}
