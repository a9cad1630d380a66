// Output decoding, winget noise filtering, error advice, path facts,
// categories and line cuts.

#include "tools/system/shell_analysis.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"
#include "support/temp_home.h"
#include "system_test_support.h"

namespace torvik::tools::system {
namespace {

using torvik::testing::LogCapture;

TEST(DecodeCommandOutputTest, Utf8GbkAndLossy) {
  LogCapture logs;
  EXPECT_EQ(decode_command_output("héllo 你好", OutputStream::Stdout), "héllo 你好");
  // "你好" in GBK, as cmd writes it.
  EXPECT_EQ(decode_command_output("\xC4\xE3\xBA\xC3", OutputStream::Stdout), "你好");
  EXPECT_TRUE(logs.lines().empty());

  // 0xFF is malformed in UTF-8, GBK and gb18030 alike.
  EXPECT_EQ(decode_command_output("ab\xFF", OutputStream::Stderr), "ab\uFFFD");
  EXPECT_TRUE(logs.has(log::Level::Warn, "stderr 解码失败（尝试了UTF-8、GBK、GB18030），使用有损解码"));
  EXPECT_EQ(decode_command_output("\xFF", OutputStream::Stdout), "\uFFFD");
  EXPECT_TRUE(logs.has(log::Level::Warn, "stdout 解码失败"));
}

TEST(FilterWingetOutputTest, OtherCommandsAreUntouched) {
  std::string text = "line\r\n  ████████ 1.2 MB / 3.4 MB\r\n\n";
  EXPECT_EQ(filter_winget_output(text, "echo hi"), text);
}

TEST(FilterWingetOutputTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  ████████  1.2 MB / 3.4 MB  ", ""},                         // progress bar with sizes
      {"██▒▒ 已成功安装 ██", "已成功安装"},                          // keyword line, blocks removed
      {"-----", ""},                                                 // spinner
      {"  \\ ", ""},                                                 // spinner
      {"Found Git.Git Version 2.43", "Found Git.Git Version 2.43"},  // no keyword match, no blocks: kept
      {"1.2 MB / 3.4 MB", "1.2 MB / 3.4 MB"},                        // size without blocks
      {"a / b", "a / b"},                                            // " / " without digits
      {"██ 1 / 2", ""},                                              // " / " with digits and blocks
      {"████ a / b", ""},                                            // more than 3 blocks
      {"███ plain", "███ plain"},                                    // at most 3 blocks
      {"████ plain", ""},                                            // above 3 blocks
      {"██ ████", ""},                                               // nothing else
      {"██ version ██", "version"},                                  // keyword
      {"a\rb\r\n\r\n  c  ", "a\nb\nc"},                              // carriage returns split lines
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_winget_output(c.in, "WinGet install Git.Git"), c.out) << c.in;
}

TEST(BuildErrorHintsTest, BlocksByCommandAndErrorText) {
  auto hints = [](std::string_view cmd, std::string_view err) { return build_error_hints(cmd, err); };
  EXPECT_TRUE(
      hints("magick a.xyz b.png", "no decode delegate for this image format").starts_with("🔍 ImageMagick"));

  std::string git = hints("git pushx origin", "");
  EXPECT_TRUE(
      git.starts_with("🔍 Git命令错误解决方案:\n   1. 查看子命令帮助: git pushx --help\n   2. 查看Git状态"));
  std::string bare_git = hints("git", "");
  EXPECT_EQ(bare_git,
            "🔍 Git命令错误解决方案:\n   2. 查看Git状态: git status\n   3. 查看所有Git命令: git --help\n"
            "   4. 检查是否在Git仓库中: git rev-parse --git-dir");
  EXPECT_TRUE(hints("x", "git: 'foo' is not a git command").starts_with("🔍 Git"));
  EXPECT_TRUE(hints("ffmpeg -i a", "").starts_with("🔍 FFmpeg"));
  EXPECT_TRUE(
      hints("pip install x", "").starts_with("🔍 Python/pip错误解决方案:\n   1. 查看帮助: pip --help\n"));
  EXPECT_TRUE(hints("npm i", "").starts_with("🔍 Node.js/npm错误解决方案:\n   1. 查看帮助: npm --help\n"));
  EXPECT_TRUE(hints("cat x", "cat: x: Permission denied").starts_with("🔍 权限错误"));
  EXPECT_TRUE(hints("cat x", "cat: x: No such file or directory").starts_with("🔍 文件/路径错误"));
  EXPECT_TRUE(
      hints("foo", "'foo' is not recognized as an internal or external command").starts_with("🔍 命令未找到"));
  EXPECT_TRUE(hints("foo", "sh: 1: foo: command not found").starts_with("🔍 命令未找到"));
  // Word comparisons are exact: "Git" is not "git".
  EXPECT_TRUE(hints("Git status", "").starts_with("🔍 通用错误"));

  EXPECT_EQ(hints("dir | findstr abc", ""),
            "💡 findstr提示:\n   当 findstr 未找到匹配内容时，也会返回退出码 1。\n"
            "   请尝试移除 '| findstr ...' 后重试，直接阅读原始命令输出以确认是否真的出错。\n\n"
            "🔍 通用错误解决方案:\n   1. 查看命令帮助: dir --help\n   2. 或尝试: dir /?\n"
            "   3. 检查命令语法是否正确\n   4. 确认所有参数都正确");
  EXPECT_TRUE(hints("   ", "").starts_with("🔍 通用错误解决方案:\n   1. 查看命令帮助:  --help\n"));
}

TEST(CollectValidatedPathsTest, QuotedAndBareAbsolutePaths) {
  torvik::testing::TempHome home;
  auto dir = home.root() / "a dir";
  std::filesystem::create_directories(dir);
  torvik::testing::write_file(dir / "f.txt", "12345");
  std::string quoted = (dir / "f.txt").string();
  std::string missing = (home.root() / "missing.txt").string();
  std::string command = "cat \"" + quoted + "\" " + missing + " relative/path '" + missing + "'";

  json::Json facts = collect_validated_paths(command);
  ASSERT_TRUE(facts.is_array());
  std::vector<std::string> paths;
  for (const auto& f : facts) paths.push_back(f["path"]);
  // The quoted path, the piece of it before the space (absolute by itself),
  // and the missing file once although it is named twice.
  std::vector<std::string> expected = {(home.root() / "a").string(), quoted, missing};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);

  for (const auto& f : facts) {
    if (f["path"] == quoted) {
      EXPECT_EQ(f, (json::Json{{"path", quoted}, {"exists", true}, {"is_file", true}, {"size_bytes", 5}}));
      EXPECT_EQ(f.dump().find("\"exists\""), 1u);  // keys in ascending order
    } else {
      EXPECT_EQ(f["exists"], false);
      EXPECT_EQ(f["is_file"], false);
      EXPECT_TRUE(f["size_bytes"].is_null());
    }
  }
  EXPECT_EQ(collect_validated_paths("ls relative ./x"), json::Json::array());

  json::Json dir_fact = collect_validated_paths("ls " + home.root().string());
  ASSERT_EQ(dir_fact.size(), 1u);
  EXPECT_EQ(dir_fact[0]["exists"], true);
  EXPECT_EQ(dir_fact[0]["is_file"], false);
  EXPECT_TRUE(dir_fact[0]["size_bytes"].is_number());
}

TEST(ClassifyOperationCategoryTest, Table) {
  EXPECT_EQ(classify_operation_category("FFmpeg -i a.mp4 b.mp3"), "audio_video");
  EXPECT_EQ(classify_operation_category("magick a.png b.jpg"), "image");
  EXPECT_EQ(classify_operation_category("pandoc a.md -o b.docx"), "document");
  EXPECT_EQ(classify_operation_category("ls"), "generic");
  EXPECT_EQ(classify_operation_category("ffmpeg && magick"), "audio_video");
}

TEST(LineCutsTest, LastLinesAndDisplayCut) {
  EXPECT_EQ(last_lines("a\nb\r\nc\n", 2), "b\nc");
  EXPECT_EQ(last_lines("a\nb", 10), "a\nb");
  EXPECT_EQ(last_lines("", 10), "");
  EXPECT_EQ(display_cut("1\n2\n3\n4\n5"), "1\n2\n3\n4\n5");
  EXPECT_EQ(display_cut("1\n2\n3\n4\n5\n6"), "1\n2\n3\n4\n5\n...+1行");
  EXPECT_EQ(display_cut("1\n2\n3\n4\n5\n6\n7\n8\n"), "1\n2\n3\n4\n5\n...+3行");
}

}  // namespace
}  // namespace torvik::tools::system
