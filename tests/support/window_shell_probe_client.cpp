#include "support/window_shell_probe_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/environment.h"
#include "platform/window_shell.h"

namespace torvik::testing {

using namespace std::chrono_literals;

Result<std::unique_ptr<ShellProbe>> ShellProbe::start(DesktopSession& session,
                                                      const std::filesystem::path& folder,
                                                      const std::string& program,
                                                      const std::vector<std::string>& args) {
  auto probe = std::unique_ptr<ShellProbe>(new ShellProbe());
  const std::string path = (folder / "hook.sock").string();
  probe->listener_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return fail(ErrorCode::InvalidArgument, "hook socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(probe->listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(probe->listener_.get(), 1) != 0) {
    return fail(Error::from_errno(errno, "hook socket"));
  }
  platform::env::set(platform::kTestHookVariable, path);
  auto child = session.spawn(program, args);
  platform::env::unset(platform::kTestHookVariable);
  if (!child) return fail(std::move(child.error()));
  probe->child_.emplace(std::move(*child));
  probe->lines_ = std::make_unique<LineQueue>(*probe->child_->take_stdout());
  pollfd p{probe->listener_.get(), POLLIN, 0};
  if (::poll(&p, 1, 60'000) != 1) return fail(ErrorCode::Timeout, "the probe did not connect to the hook");
  probe->connection_ = platform::UniqueFd(::accept4(probe->listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!probe->connection_.is_open()) return fail(Error::from_errno(errno, "accept"));
  return probe;
}

ShellProbe::~ShellProbe() {
  if (child_) (void)child_->kill_tree();
}

nlohmann::json ShellProbe::run(std::string_view window, std::string_view script) {
  // Each request carries an id the shell answers with: the late answer of a
  // request given up on (a loaded machine) is passed over, not taken for the
  // answer of this one.
  const std::uint64_t id = ++last_request_id_;
  std::string line = nlohmann::json{{"window", window}, {"script", script}, {"id", id}}.dump() + "\n";
  if (::send(connection_.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    return {{"ok", false}, {"error", "send failed"}};
  }
  for (;;) {
    auto answer = read_line();
    if (!answer) return {{"ok", false}, {"error", "no answer"}};
    nlohmann::json parsed;
    try {
      parsed = nlohmann::json::parse(*answer);
    } catch (const nlohmann::json::exception&) {
      return {{"ok", false}, {"error", "answer is not JSON: " + *answer}};
    }
    if (!parsed.is_object() || !parsed.contains("id") || parsed["id"] == id) return parsed;
  }
}

nlohmann::json ShellProbe::value(std::string_view window, std::string_view script) {
  return run(window, script).value("value", nlohmann::json());
}

bool ShellProbe::wait_value(std::string_view window, std::string_view script,
                            const nlohmann::json& expected) {
  return wait_until([&] { return value(window, script) == expected; }, 60s);
}

nlohmann::json ShellProbe::csp_violations(std::string_view window) {
  // WebKit reports a violation to the page as a securitypolicyviolation
  // event and as a report that a buffered ReportingObserver receives even
  // when it came before the observer.
  return value(window, R"js((() => {
    const seen = window.cspViolationsSeen || (window.cspViolationsSeen = []);
    if (!window.cspViolationsListening) {
      window.cspViolationsListening = true;
      document.addEventListener("securitypolicyviolation", (e) => seen.push(`${e.effectiveDirective} ${e.blockedURI}`));
    }
    const reported = [];
    if (typeof ReportingObserver === "function") {
      const observer = new ReportingObserver(() => {}, { types: ["csp-violation"], buffered: true });
      observer.observe();
      for (const r of observer.takeRecords()) reported.push(`${r.body.effectiveDirective} ${r.body.blockedURL}`);
      observer.disconnect();
    }
    return [...new Set([...seen, ...reported])];
  })())js");
}

std::optional<std::string> ShellProbe::read_line() {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{connection_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::recv(connection_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace torvik::testing
