#include "console/logging.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "probe_run.h"
#include "support/recording_renderer.h"
#include "support/temp_home.h"

namespace torvik::console {
namespace {

namespace fs = std::filesystem;
using log::Level;
using testing::run_probe;

std::string utc_today() {
  return fmt::format("{:%Y-%m-%d}",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(LogFilter, ChosenFromTheFilterVariable) {
  struct Expect {
    Level level;
    std::string target;
    bool passes;
  };
  struct Case {
    std::optional<std::string> variable;
    bool show_target;
    std::vector<Expect> expect;
  };
  const std::vector<Case> cases = {
      // Absent: info, the noisy components and the line editor off, no target.
      {std::nullopt,
       false,
       {{Level::Info, "juvo", true},
        {Level::Error, "torvik::config::loader", true},
        {Level::Debug, "juvo", false},
        {Level::Error, "curl", false},
        {Level::Info, "openssl", false},
        {Level::Info, "torvik::utils::http_client", false},
        {Level::Error, std::string(kLineEditorLogTarget), false}}},
      // "debug": everything at debug, the HTTP components included; the line
      // editor stays off.
      {"debug",
       true,
       {{Level::Debug, "juvo", true},
        {Level::Trace, "juvo", false},
        {Level::Debug, "curl", true},
        {Level::Info, "openssl", true},
        {Level::Error, std::string(kLineEditorLogTarget), false}}},
      // One piece that does not parse discards the whole value.
      {"debug,foo=bar=baz",
       true,
       {{Level::Info, "juvo", true},
        {Level::Debug, "juvo", false},
        {Level::Info, "curl", true},
        {Level::Error, std::string(kLineEditorLogTarget), false}}},
      // Empty: no directive, nothing passes.
      {"", true, {{Level::Error, "juvo", false}, {Level::Error, "torvik::config", false}}},
      // The most specific directive decides; empty pieces are ignored.
      {"warn,,torvik::config=trace,torvik=off",
       true,
       {{Level::Trace, "torvik::config::loader", true},
        {Level::Error, "torvik::llm", false},
        {Level::Info, "juvo", false},
        {Level::Warn, "juvo", true}}},
  };
  for (const Case& c : cases) {
    LogFilterChoice choice = choose_log_filter(c.variable);
    EXPECT_EQ(choice.show_target, c.show_target) << c.variable.value_or("<absent>");
    for (const Expect& e : c.expect) {
      EXPECT_EQ(choice.filter.allows(e.level, e.target), e.passes)
          << c.variable.value_or("<absent>") << " " << e.target << " level " << static_cast<int>(e.level);
    }
  }
}

TEST(LogFilter, DirectiveSyntax) {
  for (std::string_view good : {"info", "DEBUG", "off", "torvik::config=trace", "juvo::app_builder=Warn"}) {
    EXPECT_TRUE(log::parse_directive(good)) << good;
  }
  for (std::string_view bad : {"loud", "=info", "a=b=c", "a b=info", "juvo=", "juvo=verbose"}) {
    EXPECT_FALSE(log::parse_directive(bad)) << bad;
  }
  auto list = log::parse_directives(",info,,juvo=debug,");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST(LogLine, TimestampLevelTargetAndColour) {
  using namespace std::chrono;
  sys_days day = year{2026} / March / 27;
  auto time =
      time_point_cast<system_clock::duration>(day + hours(1) + minutes(2) + seconds(3) + microseconds(456));
  EXPECT_EQ(log::format_line(time, Level::Info, "juvo", "hello", {}),
            "2026-03-27T01:02:03.000456Z  INFO hello");
  EXPECT_EQ(log::format_line(time, Level::Warn, "juvo::x", "m", {.show_target = true}),
            "2026-03-27T01:02:03.000456Z  WARN juvo::x: m");
  EXPECT_EQ(log::format_line(time, Level::Error, "t", "m", {}), "2026-03-27T01:02:03.000456Z ERROR m");
  EXPECT_EQ(log::format_line(time, Level::Trace, "t", "m", {}), "2026-03-27T01:02:03.000456Z TRACE m");
  EXPECT_EQ(log::format_line(time, Level::Debug, "t", "m", {}), "2026-03-27T01:02:03.000456Z DEBUG m");
  std::string coloured = log::format_line(time, Level::Error, "t", "m", {.show_target = true, .color = true});
  EXPECT_TRUE(contains(coloured, "\x1b[31mERROR\x1b[0m")) << coloured;
  EXPECT_TRUE(coloured.ends_with("m"));
}

TEST(TempFolder, OnlyOldRegularFilesDirectlyInsideAreDeleted) {
  testing::TempHome home;
  fs::path temp = home.root() / "temp";
  const auto now = fs::file_time_type::clock::now();
  auto aged = [&](const fs::path& path, std::chrono::seconds age) {
    testing::write_file(path, "x");
    fs::last_write_time(path, now - age);
  };
  const std::chrono::seconds week = kTempFileMaxAge;
  aged(temp / "six_days_23h.txt", week - std::chrono::hours(1));
  aged(temp / "exactly_seven_days.txt", week);
  aged(temp / "a_month.txt", week * 4);
  testing::write_file(temp / "future.txt", "x");
  fs::last_write_time(temp / "future.txt", now + std::chrono::hours(24));
  aged(temp / "sub" / "old_inside.txt", week * 4);
  fs::last_write_time(temp / "sub", now - week * 4);
  aged(home.root() / "old_target.txt", week * 4);
  fs::create_symlink(home.root() / "old_target.txt", temp / "link_to_old");

  prune_temp_folder(temp, now);

  EXPECT_TRUE(fs::exists(temp / "six_days_23h.txt"));
  EXPECT_FALSE(fs::exists(temp / "exactly_seven_days.txt"));
  EXPECT_FALSE(fs::exists(temp / "a_month.txt"));
  EXPECT_TRUE(fs::exists(temp / "future.txt"));
  EXPECT_TRUE(fs::exists(temp / "sub" / "old_inside.txt"));
  EXPECT_TRUE(fs::is_symlink(temp / "link_to_old"));
  EXPECT_TRUE(fs::exists(home.root() / "old_target.txt"));
}

TEST(TempFolder, MissingFolderIsCreatedAndAFailureOnlyWarns) {
  testing::TempHome home;
  prune_temp_folder(home.root() / "a" / "b" / "temp", fs::file_time_type::clock::now());
  EXPECT_TRUE(fs::is_directory(home.root() / "a" / "b" / "temp"));

  testing::write_file(home.root() / "plain_file", "x");
  testing::DisplayCapture display;
  prune_temp_folder(home.root() / "plain_file" / "temp", fs::file_time_type::clock::now());
  auto lines = display->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("警告: 创建临时目录失败 " + (home.root() / "plain_file" / "temp").string() + ": "))
      << lines[0];
}

// The log pipeline is process-wide and set up once, so each case runs the
// start-up in a process of its own.
class LoggingStartup : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_usable_config(home.home()); }

  testing::ProbeRun probe(std::vector<std::string> juvo_args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{"log"};
    args.insert(args.end(), juvo_args.begin(), juvo_args.end());
    env.try_emplace("NO_COLOR", "1");
    if (!env.contains(std::string(kLogFilterVariable))) env["!" + std::string(kLogFilterVariable)] = "";
    return run_probe(args, env, home.work());
  }

  fs::path logs() const { return testing::base_folder(home.home()) / "logs"; }
  fs::path today_file() const { return logs() / ("juvo.log." + utc_today()); }

  testing::TempHome home;
};

TEST_F(LoggingStartup, DefaultTargetIsTheDailyFileOnly) {
  auto run = probe({});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "🚀 YelkMgr LLM CLI: dce59ec-2026-03-27")) << run.out;
  EXPECT_FALSE(contains(run.out, "probe info")) << run.out;
  EXPECT_TRUE(contains(run.err, "EFFECTIVE=file"));

  std::string file = testing::read_file(today_file());
  EXPECT_TRUE(contains(file, " INFO probe info\n")) << file;
  EXPECT_TRUE(contains(file, "ERROR probe error\n"));
  EXPECT_TRUE(contains(file, "🚀 启动 YelkMgr LLM CLI - 统一架构版本"));
  EXPECT_FALSE(contains(file, "probe debug"));
  EXPECT_FALSE(contains(file, "probe http chatter"));
  EXPECT_FALSE(contains(file, "probe line editor"));
  EXPECT_FALSE(contains(file, "juvo::probe"));  // no target without the filter variable
  // The log holds task texts and paths: readable by the user alone.
  auto perms = fs::status(today_file()).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  // A second start appends to the day's file.
  ASSERT_EQ(probe({}).status, 0);
  file = testing::read_file(today_file());
  EXPECT_NE(file.find("probe info"), file.rfind("probe info"));
}

TEST_F(LoggingStartup, ConsoleTargetWritesStandardOutputAndOpensNoFile) {
  auto run = probe({"--log-target", "console"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, " INFO probe info\n")) << run.out;
  EXPECT_FALSE(contains(run.err, "probe info"));
  EXPECT_TRUE(contains(run.err, "EFFECTIVE=console"));
  EXPECT_FALSE(fs::exists(logs()));
  EXPECT_FALSE(contains(run.out, "\x1b["));  // NO_COLOR=1
}

TEST_F(LoggingStartup, BothTargetsGetEachLineOnce) {
  auto run = probe({"--log-target", "both"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string file = testing::read_file(today_file());
  for (const std::string* text : {&run.out, &file}) {
    auto first = text->find("probe warn");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(first, text->rfind("probe warn"));
  }
  EXPECT_TRUE(contains(run.err, "EFFECTIVE=both"));
}

TEST_F(LoggingStartup, FilterVariableReplacesTheDefaultFilterAndShowsTargets) {
  const std::string var(kLogFilterVariable);
  auto debug = probe({"--log-target", "console"}, {{var, "debug"}});
  ASSERT_EQ(debug.status, 0) << debug.err;
  EXPECT_TRUE(contains(debug.out, "DEBUG juvo::probe: probe debug")) << debug.out;
  EXPECT_TRUE(contains(debug.out, " INFO curl: probe http chatter"));
  EXPECT_FALSE(contains(debug.out, "probe line editor"));
  EXPECT_FALSE(contains(debug.out, "probe trace"));

  auto broken = probe({"--log-target", "console"}, {{var, "debug,foo=bar=baz"}});
  EXPECT_TRUE(contains(broken.out, " INFO juvo::probe: probe info")) << broken.out;
  EXPECT_FALSE(contains(broken.out, "probe debug"));
  EXPECT_TRUE(contains(broken.out, "probe http chatter"));
  EXPECT_FALSE(contains(broken.out, "probe line editor"));

  auto empty = probe({"--log-target", "console"}, {{var, ""}});
  EXPECT_FALSE(contains(empty.out, "probe")) << empty.out;
  EXPECT_FALSE(contains(empty.out, "统一架构版本"));
}

TEST_F(LoggingStartup, ColoursFollowNoColor) {
  EXPECT_TRUE(contains(probe({"--log-target", "console"}, {{"NO_COLOR", ""}}).out, "\x1b["));
  EXPECT_FALSE(contains(probe({"--log-target", "console"}, {{"NO_COLOR", "1"}}).out, "\x1b["));
}

TEST_F(LoggingStartup, SandboxPolicyAndDebugTokensAreAppliedAndLogged) {
  auto run = probe({"--log-target", "console", "--sandbox-policy", "strict", "--debug-tokens"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "🔒 Using sandbox policy: strict")) << run.out;
  EXPECT_TRUE(contains(run.out, "📊 Debug token tracking enabled"));
}

TEST_F(LoggingStartup, ConfigurationFailureWaitsForEnterAndEndsWithStatusOne) {
  testing::TempHome empty;  // no config.toml, no key; standard input is empty
  auto run = run_probe({"log"}, {{"NO_COLOR", "1"}}, empty.work());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.out, "❌ 环境初始化失败: ")) << run.out;
  EXPECT_TRUE(contains(run.out, "提示: 请确保设置了有效的 API Key"));
  EXPECT_FALSE(contains(run.out, "🚀 YelkMgr LLM CLI: "));
  EXPECT_FALSE(fs::exists(testing::base_folder(empty.home()) / "logs"));
}

TEST_F(LoggingStartup, TempFolderIsPrunedAtStart) {
  fs::path temp = testing::base_folder(home.home()) / "temp";
  testing::write_file(temp / "stale.txt", "x");
  fs::last_write_time(temp / "stale.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  testing::write_file(temp / "fresh.txt", "x");
  ASSERT_EQ(probe({"--log-target", "console"}).status, 0);
  EXPECT_FALSE(fs::exists(temp / "stale.txt"));
  EXPECT_TRUE(fs::exists(temp / "fresh.txt"));
}

class StartupErrors : public LoggingStartup {
 protected:
  testing::ProbeRun report(std::vector<std::string> juvo_args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{"report"};
    args.insert(args.end(), juvo_args.begin(), juvo_args.end());
    env.try_emplace("NO_COLOR", "1");
    if (!env.contains(std::string(kLogFilterVariable))) env["!" + std::string(kLogFilterVariable)] = "";
    return run_probe(args, env, home.work());
  }
  static void expect_report_printed(const std::string& out) {
    for (const char* line : {"❌ 初始化失败: outer cause\n", "💡 提示:\n", "   1. 检查配置文件是否正确\n",
                             "   2. 确认网络连接正常\n", "   3. 使用 --help 查看帮助信息\n"}) {
      EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
    }
  }
};

TEST_F(StartupErrors, LogFunctionsAndTheReportShowOnlyTheOutermostMessage) {
  auto run = report({"--log-target", "console"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.out, " INFO ✅ probe success\n")) << run.out;
  EXPECT_TRUE(contains(run.out, " WARN ⚠️ probe warning\n"));
  EXPECT_TRUE(contains(run.out, " INFO 👋 probe goodbye\n"));
  EXPECT_TRUE(contains(run.out, " WARN ⚠️ probe context: probe failure\n"));
  EXPECT_FALSE(contains(run.out, "probe nothing"));
  EXPECT_TRUE(contains(run.out, "ERROR ❌ 应用初始化失败: outer cause\n"));
  expect_report_printed(run.out);
  EXPECT_FALSE(contains(run.out, "middle cause"));
  EXPECT_FALSE(contains(run.out, "innermost cause"));
}

TEST_F(StartupErrors, WithTheFileTargetTheReportReachesTheUserAndTheErrorLineTheFile) {
  auto run = report({});
  EXPECT_EQ(run.status, 1);
  expect_report_printed(run.out);
  EXPECT_FALSE(contains(run.out, "应用初始化失败"));
  EXPECT_TRUE(contains(testing::read_file(today_file()), "ERROR ❌ 应用初始化失败: outer cause\n"));
}

TEST_F(StartupErrors, AnErrorFilterSilencesAllButTheReport) {
  auto run = report({"--log-target", "console"}, {{std::string(kLogFilterVariable), "error"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(contains(run.out, "probe success")) << run.out;
  EXPECT_FALSE(contains(run.out, "probe warning"));
  EXPECT_FALSE(contains(run.out, "probe goodbye"));
  EXPECT_FALSE(contains(run.out, "probe context"));
  EXPECT_TRUE(contains(run.out, "ERROR juvo::error_handler: ❌ 应用初始化失败: outer cause\n"));
  expect_report_printed(run.out);
}

}  // namespace
}  // namespace torvik::console
