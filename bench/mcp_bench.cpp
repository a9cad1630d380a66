// The MCP client over standard streams, against the test server program
// (tests/support/mcp_test_server).
//
// BM_McpStdioEcho: tools/call round trips of the "echo" tool through the
// shared client (McpClientSet::call_mcp_tool); time per call.
// BM_McpLargeReply/N: one tools/call whose reply is a single line holding a
// text of N bytes (4 MiB and 16 MiB), read, split, parsed and matched; time
// per reply after a first reply of the same size. Time should grow in step
// with N.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "mcp/mcp_client_set.h"
#include "utils/log.h"

namespace {

using torvik::json::Json;
using torvik::mcp::McpClientOptions;
using torvik::mcp::McpClientSet;

// A client connected to one test server ("bench"), or null.
std::shared_ptr<McpClientSet> connect_test_server(benchmark::State& state) {
  torvik::log::disable_output();
  const auto dir =
      std::filesystem::temp_directory_path() / ("juvo-mcp-bench-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(dir);
  const auto config = dir / "mcp_servers.json";
  std::ofstream(config)
      << Json{{"mcpServers", {{"bench", {{"command", MCP_TEST_SERVER}, {"args", {"normal"}}}}}}}.dump();
  McpClientOptions options;
  options.config_path = config;
  options.stdio.start_delay = std::chrono::milliseconds(0);
  options.stdio.initialized_delay = std::chrono::milliseconds(0);
  auto client = torvik::mcp::build_mcp_clients(true, options);
  std::filesystem::remove_all(dir);
  if (!client) state.SkipWithError("the test server did not connect");
  return client;
}

void BM_McpStdioEcho(benchmark::State& state) {
  auto client = connect_test_server(state);
  if (!client) return;
  const Json arguments = {{"text", "hello"}, {"n", 1}};
  for (auto _ : state) {
    auto result = client->call_mcp_tool("bench", "echo", arguments, {});
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_McpStdioEcho)->Iterations(10'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_McpLargeReply(benchmark::State& state) {
  auto client = connect_test_server(state);
  if (!client) return;
  const auto bytes = static_cast<std::uint64_t>(state.range(0));
  const Json arguments = {{"bytes", bytes}};
  // One reply first, so that both programs have their buffers.
  if (!client->call_mcp_tool("bench", "large", arguments, {})) {
    state.SkipWithError("the warm-up call failed");
    return;
  }
  for (auto _ : state) {
    auto result = client->call_mcp_tool("bench", "large", arguments, {});
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_McpLargeReply)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
