// Every cancellable built-in tool ends with an Aborted error carrying its
// abort text when its call's stop token is requested: before the call starts,
// or while it runs (the token is requested when the tool logs the step it is
// about to take, or when the stalling loopback server receives the request).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "../network/web_test_support.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "tools/file/find_tool.h"
#include "tools/file/list_files_tool.h"
#include "tools/file/multi_edit_tool.h"
#include "tools/file/read_file_tools.h"
#include "tools/file/write_file_tool.h"
#include "tools/network/web_fetch_tool.h"
#include "tools/network/web_search_tool.h"
#include "tools/system/bash_output_tool.h"
#include "tools/system/shell_tool.h"
#include "utils/log.h"

namespace torvik::tools {
namespace {

using json::Json;
using torvik::testing::LoopbackServer;
using torvik::testing::RecordedRequest;
using torvik::testing::Reply;

// When the stop is requested.
enum class When {
  Before,     // before execute is called
  OnLog,      // when a log line containing `trigger` is written
  OnRequest,  // when the loopback server receives the request
};

struct Case {
  std::string name;
  std::function<std::shared_ptr<Tool>()> tool;
  Json params;
  When when = When::Before;
  std::string trigger;
  std::string want;  // the error message, or its start with `prefix`
  bool prefix = false;
};

class CancellationTest : public ::testing::Test {
 protected:
  CancellationTest() {
    for (auto* server : {&fetch_site_, &search_site_}) {
      server->on("GET", server == &fetch_site_ ? "/stall" : "/html/", [this](const RecordedRequest&) {
        stop_.request_stop();
        Reply reply = Reply::text(200, "");
        reply.ending = Reply::Ending::StallBeforeHead;
        return reply;
      });
    }
    for (int i = 0; i < 20; ++i) {
      std::filesystem::create_directories(home_.work() / "tree" / std::to_string(i));
      torvik::testing::write_file(home_.work() / "tree" / std::to_string(i) / "notes.txt", "needle\n");
    }
    torvik::testing::write_file(home_.work() / "edit.txt", "old text\n");
  }
  ~CancellationTest() override { log::set_capture_hook({}); }

  std::string dir() const { return home_.work().string(); }

  network::WebFetchOptions fetch_options() const {
    network::WebFetchOptions o;
    o.extra_ca_file = fetch_site_.pki().ca_file().string();
    return o;
  }

  network::WebSearchOptions search_options() const {
    network::WebSearchOptions o;
    o.search_base_url = search_site_.base_url();
    return o;
  }

  Result<ToolResult> run(const Case& c) {
    stop_ = std::stop_source();
    if (c.when == When::Before) stop_.request_stop();
    if (c.when == When::OnLog) {
      log::set_capture_hook(
          [this, trigger = c.trigger](log::Level, std::string_view, std::string_view message) {
            if (message.find(trigger) != std::string_view::npos) stop_.request_stop();
          });
    }
    auto result = c.tool()->execute(c.params, {"cancel-test", stop_.get_token()});
    log::set_capture_hook({});
    return result;
  }

  network::testing::NoProxy no_proxy_;
  torvik::testing::TempHome home_;
  LoopbackServer fetch_site_{LoopbackServer::Scheme::Https};
  LoopbackServer search_site_;
  std::stop_source stop_;
};

TEST_F(CancellationTest, EachToolEndsWithItsAbortOutcome) {
  const std::string aborted = "操作被用户中断";
  const std::string interrupted = "命令被用户中断";
  const std::vector<Case> cases = {
      {"shell, captured, while the command runs", [&] { return system::create_shell_tool(home_.work()); },
       Json{{"command", "sleep 30"}}, When::OnLog, "正在执行命令", interrupted},
      {"shell, streamed, while the command runs", [&] { return system::create_shell_tool(home_.work()); },
       Json{{"command", "sleep 30"}, {"stream_output", true}}, When::OnLog, "正在执行命令", interrupted},
      {"shell, before it starts", [&] { return system::create_shell_tool(home_.work()); },
       Json{{"command", "sleep 30"}}, When::Before, "", interrupted},
      {"web_fetch, while the server stalls",
       [&] { return *network::create_web_fetch_tool(nullptr, fetch_options()); },
       Json{{"url", fetch_site_.url("/stall")}, {"prompt", "p"}}, When::OnRequest, "",
       "Failed to fetch URL: ", true},
      {"web_search, while the server stalls",
       [&] { return *network::create_web_search_tool(search_options()); }, Json{{"query", "stalled"}},
       When::OnRequest, "", "Failed to search: ", true},
      {"find, while it walks the tree", [&] { return file::create_find_tool(dir()); },
       Json{{"pattern", "needle"}, {"type", "content"}, {"max_depth", -1}}, When::OnLog,
       "Searching with pattern", aborted},
      {"list_files", [&] { return file::create_list_files_tool(dir()); },
       Json{{"path", "tree"}, {"recursive", true}}, When::Before, "", aborted},
      {"read_file_by_lines", [&] { return file::create_read_file_by_lines_tool(dir()); },
       Json{{"path", "edit.txt"}}, When::Before, "", aborted},
      {"read_file_by_bytes", [&] { return file::create_read_file_by_bytes_tool(dir()); },
       Json{{"path", "edit.txt"}}, When::Before, "", aborted},
      {"write_file", [&] { return file::create_write_file_tool(dir()); },
       Json{{"path", "new.txt"}, {"content", "x"}}, When::Before, "", aborted},
      {"multi_edit, after reading its parameters", [&] { return file::create_multi_edit_tool(dir()); },
       Json{{"file_path", "edit.txt"},
            {"edits", Json::array({{{"old_string", "old"}, {"new_string", "new"}}})}},
       When::OnLog, "MultiEdit: ", aborted},
      {"bash_output", [] { return system::create_bash_output_tool(); }, Json{{"bash_id", "none"}},
       When::Before, "", aborted},
      {"kill_bash", [] { return system::create_kill_bash_tool(); }, Json{{"shell_id", "none"}}, When::Before,
       "", aborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(c);
    ASSERT_FALSE(result) << result->display_content;
    EXPECT_TRUE(result.error().is(ErrorCode::Aborted)) << error_code_name(result.error().code());
    if (c.prefix) {
      EXPECT_TRUE(result.error().message().starts_with(c.want)) << result.error().message();
    } else {
      EXPECT_EQ(result.error().message(), c.want);
    }
  }
  // Stopped calls changed nothing on disk.
  EXPECT_EQ(torvik::testing::read_file(home_.work() / "edit.txt"), "old text\n");
  EXPECT_FALSE(std::filesystem::exists(home_.work() / "new.txt"));
}

}  // namespace
}  // namespace torvik::tools
