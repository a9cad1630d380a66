#pragma once

// Running the Windows build's programs under Wine in tests. Every run uses
// the build's own prefix (JUVO_WINE_PREFIX), no debug output, no runtime
// installers and no menu writer (so nothing lands under $HOME), and no
// display. The ctest fixture "wine" keeps one persistent wineserver up for
// the whole run (wine_prepare) and ends it afterwards (wine_stop), so that
// each program starts warm.
//
// Wine's programs are found by CMake and passed as absolute paths in
// JUVO_WINE64 and JUVO_WINESERVER (empty: Wine is not installed); the
// Windows build's folder comes in JUVO_WIN64_DIR.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace torvik::testing {

inline constexpr int kSkipExitCode = 77;

// Why the Wine tests cannot run here, or nullopt when they can.
std::optional<std::string> wine_skip_reason();

// A file of the Windows build, e.g. "lowgate/lowgate.exe".
std::filesystem::path win64_file(const std::string& relative);

// One of the Windows programs the Wine tests run, by name ("wintest_child").
std::filesystem::path win64_test_program(const std::string& name);

// The Windows form of a host path as Wine maps it ("Z:\\...").
std::string wine_path(const std::filesystem::path& path);

struct WineRun {
  int exit_code = -1;  // the low 8 bits of the Windows exit code
  bool timed_out = false;
  // Both streams reached their end within a few seconds of the program's
  // end (false when something it left behind still held them).
  bool streams_ended = false;
  std::string out;
  std::string err;
  // Standard error split into lines with "\r" removed.
  std::vector<std::string> err_lines() const;
};

// Runs `wine64 <program> <args...>` with the session's environment plus
// `extra_env` ("NAME=value"), collecting both streams, and ends it at the
// deadline.
WineRun run_under_wine(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env = {},
                       std::chrono::seconds limit = std::chrono::seconds(120));

// The fixture's two steps, as exit statuses (kSkipExitCode to skip).
int wine_prepare();
int wine_stop();

}  // namespace torvik::testing
