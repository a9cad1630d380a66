#include "mcp/sdk_server_process.h"

#include <gtest/gtest.h>

namespace torvik::testing {

SdkServer::SdkServer() { start(0, 0); }

SdkServer::~SdkServer() { stop(); }

bool SdkServer::restart(int refused) {
  stop();
  return start(port_, refused);
}

bool SdkServer::start(int port, int refused) {
  platform::SpawnOptions options;
  options.program = JUVO_NODE_PROGRAM;
  options.args = {"server.js", std::to_string(port), std::to_string(refused)};
  options.cwd = MCP_SDK_SERVER_DIR;
  options.stdin_mode = platform::StdioMode::Null;
  options.stderr_mode = platform::StdioMode::Inherit;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) {
    ADD_FAILURE() << "cannot start node: " << child.error().message;
    return false;
  }
  child_.emplace(std::move(*child));
  auto out = child_->take_stdout();
  std::string line;
  auto read = out->read_line(line);
  if (!read || !*read || !line.starts_with("listening on ")) {
    ADD_FAILURE() << "the SDK server did not start: " << line;
    return false;
  }
  port_ = std::stoi(line.substr(13));
  url_ = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
  return true;
}

void SdkServer::stop() {
  if (!child_) return;
  (void)child_->kill_tree();
  (void)child_->wait();
  child_.reset();
}

}  // namespace torvik::testing
