// Runs the add-on's output pump on Windows with a recording sink in place of
// the thread-safe function:
//   midspawn_pump_driver run|kill|fail-registration -- COMMAND ARGS...
//   midspawn_pump_driver elevated
// run: pumps the child until all three shares are released. kill: the same,
// after kill_process of the child once it has written its first output
// (under Wine, a child killed while it starts can leave the console host it
// was starting holding copies of its pipes, so they never close).
// fail-registration: the exit-wait
// registration fails (injected); afterwards the child is ended.
// Every event goes to standard error as one line, in the order it was
// queued: "stdout N" / "stderr N" (a chunk of N bytes), "exit C released=K"
// and "close C released=K" (K: the shares released before it was queued),
// "error TEXT", "killed true|false", and at the end "released K". The bytes
// of the child's standard output go to standard output.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "addon/pump.h"
#include "core/process_control.h"
#include "midspawn/recording_sink.h"

namespace {

using namespace torvik::midspawn;

std::intptr_t failing_registration(ExitWait&, std::uint32_t& error) {
  error = ERROR_NOT_ENOUGH_MEMORY;
  return 0;
}

std::u16string to_u16(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"elevated") {
    std::fprintf(stderr, "elevated %s\n", is_elevated() ? "true" : "false");
    return 0;
  }
  if ((mode != L"run" && mode != L"kill" && mode != L"fail-registration") || argc < 4 ||
      std::wstring(argv[2]) != L"--") {
    std::fprintf(stderr, "usage: midspawn_pump_driver run|kill|fail-registration -- COMMAND ARGS...\n");
    return 2;
  }
  MediumSpawnRequest request;
  request.command = to_u16(argv[3]);
  for (int i = 4; i < argc; ++i) request.args.push_back(to_u16(argv[i]));
  const MediumSpawnResult child = create_medium_il_process(request);
  if (!child.ok) {
    std::fprintf(stderr, "error %s\n", child.message.c_str());
    return 1;
  }

  RecordingSink sink;
  const auto pumped = pump_child(
      child, sink, mode == L"fail-registration" ? failing_registration : register_system_exit_wait);
  if (!pumped) sink.note("error " + pumped.error());
  if (mode == L"kill") {
    if (!sink.wait_output(std::chrono::seconds(30))) sink.note("error no output before the kill");
    sink.note(std::string("killed ") + (kill_process(child.pid) ? "true" : "false"));
  }
  const int released = sink.wait_released(3, std::chrono::seconds(30));
  if (mode == L"fail-registration") kill_process(child.pid);
  for (const auto& line : sink.log()) std::fprintf(stderr, "%s\n", line.c_str());
  std::fprintf(stderr, "released %d\n", released);
  const std::string output = sink.output();
  std::fwrite(output.data(), 1, output.size(), stdout);
  return 0;
}
