// A private X display (and what else the options ask for) for the desktop
// benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <utility>

#include "support/desktop_session.h"
#include "utils/result.h"

namespace torvik::bench {

// A started session, or why there is none: Xvfb missing, or the session did
// not start.
inline Result<std::unique_ptr<testing::DesktopSession>> start_desktop(
    const testing::DesktopSessionOptions& options = {}) {
  if (!testing::DesktopSession::xvfb_installed()) {
    return fail(ErrorCode::Unavailable, "Xvfb is not installed; scripts/install-deps installs it");
  }
  return testing::DesktopSession::start(options);
}

// The same for one benchmark: null, with the benchmark skipped and the reason
// given, when there is no session.
inline std::unique_ptr<testing::DesktopSession> start_desktop(
    benchmark::State& state, const testing::DesktopSessionOptions& options = {}) {
  auto session = start_desktop(options);
  if (!session) {
    state.SkipWithError(session.error().to_string().c_str());
    return nullptr;
  }
  return std::move(*session);
}

}  // namespace torvik::bench
