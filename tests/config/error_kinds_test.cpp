// The kinds of the configuration's errors: callers tell a missing file (use
// the defaults) from a bad one (refuse it) by the kind, never by the text.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "config/config_toml.h"
#include "config/loader.h"
#include "config/paths.h"
#include "config/text_file.h"
#include "config/token_exchange.h"
#include "config/unified_config.h"
#include "config_fixture.h"
#include "platform/environment.h"
#include "support/loopback_server.h"
#include "utils/text.h"

namespace torvik::config {
namespace {

namespace fs = std::filesystem;
using torvik::testing::LoopbackServer;
using torvik::testing::Reply;
using torvik::testing::write_file;

constexpr const char* kToken = "ab-123e4567-e89b-12d3-a456-426614174000";

class ErrorKindsTest : public testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    platform::env::unset("ZEMRA_LLM_BASE_URL");
    platform::env::unset("ZEMRA_LLM_API_KEY");
  }
};

TEST_F(ErrorKindsTest, ReadTextFileKeepsTheOsErrorAndNamesThePathAsContext) {
  const fs::path dir = home_.root() / "files";
  write_file(dir / "plain.txt", "text");
  write_file(dir / "latin1.txt", "caf\xe9");
  fs::create_directories(dir / "folder");
  struct Case {
    fs::path path;
    ErrorCode code;
    int os_errno;
    std::string message;
  };
  const Case cases[] = {
      {dir / "missing.txt", ErrorCode::NotFound, ENOENT, "No such file or directory"},
      {dir / "plain.txt" / "below", ErrorCode::NotFound, ENOTDIR, "Not a directory"},
      {dir / "folder", ErrorCode::InvalidArgument, EISDIR, "Is a directory"},
      {dir / "latin1.txt", ErrorCode::InvalidArgument, 0, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = read_text_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(error_code_name(r.error().code()), error_code_name(c.code)) << c.path;
    EXPECT_EQ(r.error().os_errno(), c.os_errno) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
    EXPECT_EQ(r.error().contexts(), std::vector<std::string>{c.path.string()});
    EXPECT_EQ(r.error().to_string(), c.path.string() + ": " + c.message);
  }
  EXPECT_EQ(read_text_file(dir / "plain.txt").value(), "text");
}

TEST_F(ErrorKindsTest, MissingConfigTomlMeansDefaultsAndABadOneIsInvalid) {
  // No file: every reader takes the defaults; the loader goes on to ask for
  // the key (whose empty answer is the caller's bad input).
  auto record = read_config_toml_file();
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_FALSE(record->model_name);
  EXPECT_FALSE(record->gui);
  EXPECT_TRUE(load_gui_config());
  auto loaded = load_llm_config(true);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is(ErrorCode::InvalidArgument)) << loaded.error().to_string();
  EXPECT_EQ(loaded.error().message(), "API Key 不能为空");
  EXPECT_EQ(renderer_->calls(), (std::vector<std::string>{"text:API Key: ", "read_secret_line"}));

  struct Case {
    const char* name;
    const char* text;  // config.toml; nullptr for a folder in its place
    ErrorCode code;
  };
  const Case cases[] = {
      {"not TOML", "api_key = \n", ErrorCode::InvalidArgument},
      {"wrong type", "api_key = 5\n", ErrorCode::InvalidArgument},
      {"negative count", "api_key = \"k\"\nmax_tokens = -1\n", ErrorCode::InvalidArgument},
      {"unknown spelling", "api_key = \"k\"\nlog_target = \"Nowhere\"\n", ErrorCode::InvalidArgument},
      {"section not a table", "api_key = \"k\"\ngui = 1\n", ErrorCode::InvalidArgument},
      {"unsupported multimodal model", "api_key = \"k\"\nmultimodal_name = \"gpt-4o\"\n",
       ErrorCode::InvalidArgument},
      {"folder in its place", nullptr, ErrorCode::InvalidArgument},
  };
  for (const auto& c : cases) {
    fs::remove_all(toml_path());
    if (c.text) {
      write_toml(c.text);
    } else {
      fs::create_directories(toml_path());
    }
    auto l = load_llm_config(true);
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(error_code_name(l.error().code()), error_code_name(c.code))
        << c.name << ": " << l.error().to_string();
    if (c.text && std::string_view(c.name) != "unsupported multimodal model") {
      auto r = read_config_toml_file();
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(c.code)) << c.name;
      // The settings readers of the window app treat such a file as empty.
      EXPECT_TRUE(load_gui_config()) << c.name;
    }
  }
  fs::remove_all(toml_path());
  fs::create_directories(toml_path());
  EXPECT_TRUE(read_config_toml_file().error().is(ErrorCode::InvalidArgument));
  EXPECT_EQ(read_config_toml_file().error().os_errno(), EISDIR);
}

TEST_F(ErrorKindsTest, UnknownBaseDirectoryIsUnavailable) {
  write_file(home_.home() / "AppData" / "Local" / "juvo", "blocked");
  EXPECT_TRUE(base_dir().error().is(ErrorCode::Unavailable));
  EXPECT_TRUE(load_llm_config(true).error().is(ErrorCode::Unavailable));
  EXPECT_TRUE(read_config_toml_file().error().is(ErrorCode::Unavailable));
  EXPECT_TRUE(save_close_behavior(CloseBehavior::Exit).error().is(ErrorCode::Unavailable));
}

TEST_F(ErrorKindsTest, FolderCreationFailuresCarryTheOsError) {
  write_file(base() / "sessions", "file in the way");
  auto dir = scheduled_sessions_dir();
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().os_errno(), 0);
  EXPECT_EQ(dir.error().code(), error_code_from_errno(dir.error().os_errno()));
}

TEST(ConfigTomlErrorKinds, ValuesTheWriterCannotSpellAreInvalid) {
  ConfigToml too_big;
  too_big.max_tokens = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  auto a = write_config_toml(too_big);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(ErrorCode::InvalidArgument));

  ConfigToml not_utf8;
  not_utf8.window_blacklist.emplace();
  not_utf8.window_blacklist->processes = std::vector<std::string>{"ok", "bad\xff"};
  auto b = write_config_toml(not_utf8);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(ErrorCode::InvalidArgument));
  EXPECT_EQ(b.error().to_string(), "key `processes`: a text value is not valid UTF-8");
}

TEST(UnifiedConfigErrorKinds, EveryRejectedFileIsInvalidAndKeepsItsSection) {
  const std::string good_llm =
      R"("llm": {"provider": "p", "api_key": "", "base_url": "", "model": "m", "temperature": 1,)"
      R"( "max_tokens": 1, "timeout": 1})";
  const std::string good_tools =
      R"("tools": {"execution_timeout": 1, "enable_parallel_execution": true, "max_parallel_tools": 1,)"
      R"( "blacklisted_tools": [], "tool_configs": {}})";
  const std::string good_system =
      R"("system": {"working_dir": ".", "log_level": "info", "debug_mode": false, "temp_dir": "t",)"
      R"( "backup_dir": "b"})";
  const std::string good_agents =
      R"("agents": {"default_pattern": "simple", "max_iterations": 1, "enable_context_compression": true,)"
      R"( "compression_mode": "llm", "max_context_length": 1, "agent_timeout": 1})";
  auto doc = [&](const std::string& agents) {
    return "{" + good_llm + ", " + good_tools + ", " + agents + ", " + good_system + "}";
  };
  ASSERT_TRUE(parse_unified_config_json(doc(good_agents)));

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> contexts;
  };
  const Case cases[] = {
      {"not JSON", "{", {}},
      {"not an object", "[1]", {}},
      {"duplicate key", R"({"llm": {}, "llm": {}})", {}},
      {"missing section", "{" + good_llm + "}", {}},
      {"missing key", doc(R"("agents": {"default_pattern": "simple"})"), {"agents"}},
      {"wrong type", doc(R"("agents": {"default_pattern": 5})"), {"agents"}},
  };
  for (const auto& c : cases) {
    auto r = parse_unified_config_json(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrorCode::InvalidArgument)) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r.error().contexts(), c.contexts) << c.name << ": " << r.error().to_string();
  }
  auto toml = parse_unified_config_toml("[llm]\nprovider = 1\n");
  ASSERT_FALSE(toml);
  EXPECT_TRUE(toml.error().is(ErrorCode::InvalidArgument));
  EXPECT_EQ(toml.error().contexts(), std::vector<std::string>{"llm"});
  EXPECT_TRUE(parse_unified_config_toml("a = \n").error().is(ErrorCode::InvalidArgument));
}

TEST_F(ErrorKindsTest, UnifiedConfigLoadTellsAMissingFileFromARejectedOne) {
  fs::create_symlink(home_.root() / "nowhere.json", "dangling.json");
  EXPECT_EQ(load_unified_config("dangling.json").config->value, UnifiedConfig{});
  EXPECT_EQ(logs_.lines().back().level, log::Level::Info);
  EXPECT_EQ(logs_.lines().back().message, "配置文件不存在，使用默认配置: \"dangling.json\"");

  // The warning shows the whole error: the file for a read error, the
  // section for a decode error.
  fs::create_directories("folder.json");
  write_file("short.json", R"({"llm": {"provider": 5}})");
  // A file cut short inside the key: the warning names the offset, not the key.
  write_file("cut.json", R"({"llm": {"api_key": "sk-live-4f9a)");
  struct Case {
    const char* path;
    const char* warning;
  };
  const Case cases[] = {
      {"folder.json",
       "加载配置失败，使用默认配置: 配置文件 folder.json 不是普通文件 (FIFO、设备或文件夹)，未读取"},
      {"short.json", "加载配置失败，使用默认配置: llm: field \"provider\" must be a string"},
      {"cut.json",
       "加载配置失败，使用默认配置: invalid JSON at byte 34: parse error at line 1, column 34: syntax error "
       "while parsing value - invalid string: missing closing quote"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_unified_config(c.path).config->value, UnifiedConfig{});
    EXPECT_EQ(logs_.lines().back().level, log::Level::Warn);
    EXPECT_EQ(logs_.lines().back().message, c.warning);
  }
}

TEST(TokenExchangeErrorKinds, ReplyStatusAndBodyDecideTheKind) {
  struct Case {
    Reply reply;
    ErrorCode code;
  };
  const Case cases[] = {
      {Reply::text(401, "bad token"), ErrorCode::PermissionDenied},
      {Reply::text(403, "used"), ErrorCode::PermissionDenied},
      {Reply::text(400, "malformed"), ErrorCode::InvalidArgument},
      {Reply::text(404, ""), ErrorCode::InvalidArgument},
      {Reply::text(500, ""), ErrorCode::Unavailable},
      {Reply::text(503, "busy"), ErrorCode::Unavailable},
      {Reply::text(200, "not json"), ErrorCode::Protocol},
      {Reply::json(200, "[1]"), ErrorCode::Protocol},
      {Reply::json(200, R"({"other":"x"})"), ErrorCode::Protocol},
      {Reply::json(200, R"({"token":5})"), ErrorCode::Protocol},
      {Reply::json(200, R"({"token":""})"), ErrorCode::Protocol},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.reply("POST", "/token/exchange", c.reply);
    auto token = exchange_registration_token(kToken, server.base_url());
    ASSERT_FALSE(token);
    EXPECT_EQ(error_code_name(token.error().code()), error_code_name(c.code)) << token.error().to_string();
  }
}

TEST(TokenExchangeErrorKinds, TransferFailures) {
  EXPECT_TRUE(exchange_registration_token(kToken, "").error().is(ErrorCode::InvalidArgument));

  int port;
  {
    LoopbackServer gone;
    port = gone.port();
  }
  auto closed = exchange_registration_token(kToken, "http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrorCode::Unavailable)) << closed.error().to_string();

  LoopbackServer tls(LoopbackServer::Scheme::Https);
  tls.reply("POST", "/token/exchange", Reply::json(200, R"({"token":"t"})"));
  auto untrusted = exchange_registration_token(kToken, tls.base_url());
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().is(ErrorCode::Refused)) << untrusted.error().to_string();
}

}  // namespace
}  // namespace torvik::config
