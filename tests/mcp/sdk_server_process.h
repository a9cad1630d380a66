#pragma once

// The MCP SDK test server (tests/mcp/sdk_server/server.js) run by node on
// 127.0.0.1, for tests of the streamable-HTTP client against the official
// SDK. Killed with its process group when dropped or restarted.

#include <optional>
#include <string>

#include "platform/process.h"

namespace torvik::testing {

class SdkServer {
 public:
  // Starts the server at a port of the system's choice; url() stays empty
  // (and the failure is reported to the running test) when it cannot.
  SdkServer();
  ~SdkServer();
  SdkServer(const SdkServer&) = delete;
  SdkServer& operator=(const SdkServer&) = delete;

  // "http://127.0.0.1:<port>/mcp".
  const std::string& url() const { return url_; }

  // Ends the server and starts a new one at the same port: the sessions of
  // the first are gone. The new one answers its first `refused` initialize
  // requests 503. False (reported to the running test) when it does not
  // start.
  bool restart(int refused = 0);

 private:
  bool start(int port, int refused);
  void stop();

  std::optional<platform::ChildProcess> child_;
  int port_ = 0;
  std::string url_;
};

}  // namespace torvik::testing
