// The window shell's parts that need no display: the compiled-in asset table,
// the per-page event queue, the test hook's line reader, the click-through
// slot and the recording fake.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "platform/fake/window_shell_fake.h"
#include "platform/unique_fd.h"
#include "platform/window_shell.h"
#include "support/temp_home.h"

torvik::platform::AssetTable probe_assets();
torvik::platform::AssetTable empty_assets();

namespace torvik::platform {
namespace {

TEST(AssetTable, EveryFileDecodesByteForByteWithItsMimeType) {
  struct Case {
    std::string path;
    std::string file;
    std::string mime;
  };
  const std::string page = JUVO_PROBE_PAGE_DIR;
  const std::string frontend = JUVO_FRONTEND_DIR;
  const std::vector<Case> cases = {
      {"/index.html", page + "/index.html", "text/html"},
      {"/assets/page.js", page + "/assets/page.js", "text/javascript"},
      {"/assets/page.css", page + "/assets/page.css", "text/css"},
      {"/assets/bridge.js", frontend + "/assets/bridge.js", "text/javascript"},
      {"/icon.png", frontend + "/icons/icon.png", "image/png"},
  };
  ASSERT_EQ(probe_assets().size(), cases.size());
  for (const auto& c : cases) {
    auto served = serve_asset(probe_assets(), c.path);
    ASSERT_TRUE(served) << c.path << ": " << served.error().to_string();
    const std::string expected = testing::read_file(c.file);
    ASSERT_FALSE(expected.empty()) << c.file;
    EXPECT_EQ(served->body, expected) << c.path;
    EXPECT_EQ(served->mime, c.mime) << c.path;
  }
}

TEST(AssetTable, RootServesIndexAndUnknownPathsAreRefused) {
  const std::string index = testing::read_file(std::string(JUVO_PROBE_PAGE_DIR) + "/index.html");
  for (std::string_view root : {"/", "", "/?x=1", "/#top"}) {
    auto served = serve_asset(probe_assets(), root);
    ASSERT_TRUE(served) << root;
    EXPECT_EQ(served->body, index) << root;
    EXPECT_EQ(served->mime, "text/html");
  }
  for (std::string_view unknown :
       {"/missing.html", "/assets/", "/assets/../index.html", "index.html", "/INDEX.HTML"}) {
    auto served = serve_asset(probe_assets(), unknown);
    ASSERT_FALSE(served) << unknown;
    EXPECT_TRUE(served.error().is(ErrorCode::NotFound)) << unknown;
  }
  EXPECT_FALSE(serve_asset(empty_assets(), "/"));
}

TEST(AssetTable, CorruptCompressedDataIsAnErrorNotGarbage) {
  const EmbeddedAsset good = probe_assets()[0];
  const std::string broken(good.brotli.substr(0, good.brotli.size() / 2));
  const EmbeddedAsset table[] = {
      {"/cut.html", "text/html", broken, good.size},
      {"/size.html", "text/html", good.brotli, good.size + 1},
  };
  for (std::string_view path : {"/cut.html", "/size.html"}) {
    auto served = serve_asset(AssetTable(table), path);
    ASSERT_FALSE(served) << path;
    EXPECT_TRUE(served.error().is(ErrorCode::InvalidArgument)) << path;
  }
}

TEST(AssetTable, IconIsWrittenOnceAndFailuresNameTheDefaultIcon) {
  torvik::testing::TempHome home;
  const auto folder = home.root() / "base" / "icons";
  auto written = write_icon_file(probe_assets(), "/icon.png", folder);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, folder / "icon.png");
  std::ifstream source(JUVO_FRONTEND_DIR "/icons/icon.png", std::ios::binary),
      copy(*written, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(source), {}),
            std::string(std::istreambuf_iterator<char>(copy), {}));

  // An icon already there with the same bytes is kept (same inode); one
  // with other bytes is replaced.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(written->c_str(), &before), 0);
  ASSERT_TRUE(write_icon_file(probe_assets(), "/icon.png", folder));
  ASSERT_EQ(::stat(written->c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  { std::ofstream(*written, std::ios::trunc) << "stale"; }
  ASSERT_TRUE(write_icon_file(probe_assets(), "/icon.png", folder));
  EXPECT_GT(std::filesystem::file_size(*written), 5u);

  auto missing = write_icon_file(probe_assets(), "/no-icon.png", folder);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("无法获取默认图标: ")) << missing.error().to_string();

  // The icons folder's place is taken by a file: not writable.
  { std::ofstream(home.root() / "blocked") << "x"; }
  auto unwritable = write_icon_file(probe_assets(), "/icon.png", home.root() / "blocked");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().to_string().starts_with("无法获取默认图标: "))
      << unwritable.error().to_string();
}

TEST(PageEventQueue, KeepsEmitOrderInBatches) {
  PageEventQueue queue;
  for (int i = 0; i < 250; ++i) queue.push(std::to_string(i));
  std::vector<int> seen;
  for (std::string batch = queue.take_batch(100); !batch.empty(); batch = queue.take_batch(100)) {
    for (int v : nlohmann::json::parse(batch)) seen.push_back(v);
  }
  ASSERT_EQ(seen.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.dropped(), 0u);
}

TEST(PageEventQueue, DropsTheOldestPastTheLimit) {
  PageEventQueue queue;
  const std::size_t total = PageEventQueue::kMaxHeld + 25;
  for (std::size_t i = 0; i < total; ++i) queue.push(std::to_string(i));
  EXPECT_EQ(queue.size(), PageEventQueue::kMaxHeld);
  EXPECT_EQ(queue.dropped(), 25u);
  auto all = nlohmann::json::parse(queue.take_batch(total));
  ASSERT_EQ(all.size(), PageEventQueue::kMaxHeld);
  EXPECT_EQ(all.front().get<std::size_t>(), 25u);
  EXPECT_EQ(all.back().get<std::size_t>(), total - 1);
}

class HookReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    reader_end_ = UniqueFd(fds[0]);
    writer_end_ = UniqueFd(fds[1]);
  }
  // Writes `data` on a thread (it may exceed the socket buffer) and closes
  // the writing end.
  void write_and_close(std::string data) {
    writer_ = std::jthread([this, data = std::move(data)] {
      std::size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::send(writer_end_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      writer_end_.reset();
    });
  }
  UniqueFd reader_end_;
  UniqueFd writer_end_;
  std::jthread writer_;
};

TEST_F(HookReaderTest, ReadsLinesUpToTheLimit) {
  const std::string longest(kMaxHookLine, 'x');
  write_and_close("{\"a\":1}\n" + longest + "\nlast\n");
  HookLineReader reader(reader_end_.get());
  for (const std::string& expected : {std::string("{\"a\":1}"), longest, std::string("last")}) {
    auto line = reader.next();
    ASSERT_TRUE(line) << line.error().to_string();
    ASSERT_TRUE(line->has_value());
    EXPECT_EQ(**line, expected);
  }
  auto end = reader.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST_F(HookReaderTest, RefusesALineOverTheLimit) {
  write_and_close("ok\n" + std::string(kMaxHookLine + 1, 'y') + "\nafter\n");
  HookLineReader reader(reader_end_.get());
  auto first = reader.next();
  ASSERT_TRUE(first && first->has_value());
  auto over = reader.next();
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrorCode::InvalidArgument));
  // The reader gives no further line after refusing one.
  EXPECT_FALSE(reader.next() && reader.next()->has_value());
}

WindowOptions window_named(std::string label, bool deletable = true) {
  WindowOptions o;
  o.label = std::move(label);
  o.deletable = deletable;
  return o;
}

TEST(FloatingClickThrough, EmptySlotAnswersFalseAndAFilledOneIsCalled) {
  set_floating_click_through_handler({});
  EXPECT_FALSE(set_floating_click_through(true));

  FakeWindowShell shell;
  ASSERT_TRUE(shell.create_window(window_named("floating")));
  set_floating_click_through_handler([&shell](bool on) { return shell.set_click_through("floating", on); });
  EXPECT_TRUE(set_floating_click_through(true));
  EXPECT_FALSE(set_floating_click_through(true));  // unchanged
  EXPECT_TRUE(shell.window("floating")->click_through);
  EXPECT_TRUE(set_floating_click_through(false));
  ASSERT_TRUE(shell.hide_window("floating"));
  EXPECT_FALSE(set_floating_click_through(true));  // hidden
  set_floating_click_through_handler({});
  EXPECT_FALSE(set_floating_click_through(false));
}

TEST(FakeWindowShell, RecordsWindowsEventsTrayNotificationsAndExits) {
  FakeWindowShell shell;
  ASSERT_TRUE(shell.create_window(window_named("main", false)));
  EXPECT_FALSE(shell.create_window(window_named("main")));
  ASSERT_TRUE(shell.move_window("main", 10, 20));
  EXPECT_EQ(shell.window("main")->position, std::pair(10, 20));
  EXPECT_TRUE(shell.hide_window("absent").error().is(ErrorCode::NotFound));

  shell.request_close("main");  // not deletable, no handler: stays
  EXPECT_TRUE(shell.has_window("main"));
  int closes = 0;
  shell.on_close_requested("main", [&] { ++closes; });
  shell.request_close("main");
  EXPECT_EQ(closes, 1);

  shell.emit("agent:log", {{"line", "a"}});
  std::vector<std::string> heard;
  shell.listen("page:x", [&](const std::string& e, const nlohmann::json&) { heard.push_back(e); });
  shell.page_emit("page:x", 1);
  ASSERT_EQ(shell.emitted().size(), 2u);
  EXPECT_EQ(shell.emitted()[0].event, "agent:log");
  EXPECT_EQ(heard, std::vector<std::string>{"page:x"});

  shell.set_commands({{"echo", false, [](const CommandCall& c) -> CommandResult { return c.args; }}});
  EXPECT_EQ(*shell.invoke("main", "echo", {{"a", 1}}), (nlohmann::json{{"a", 1}}));
  EXPECT_TRUE(shell.invoke("main", "nope").error().is(ErrorCode::NotFound));

  TrayOptions tray;
  tray.title = "Quelvo助手";
  ASSERT_TRUE(shell.create_tray(tray));
  EXPECT_FALSE(shell.create_tray({}));
  ASSERT_TRUE(shell.notify("a", "b"));
  shell.fail_notifications("no server");
  EXPECT_EQ(shell.notify("c", "d").error().message(), "no server");
  EXPECT_EQ(shell.notifications().size(), 1u);
  shell.request_exit(3);
  EXPECT_EQ(shell.exit_requests(), std::vector<int>{3});
}

}  // namespace
}  // namespace torvik::platform
