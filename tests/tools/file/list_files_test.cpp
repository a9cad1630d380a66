#include "tools/file/list_files_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "file_tools_fixture.h"
#include "utils/text.h"

namespace torvik::tools::file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::FileToolsTest;

sys_seconds utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// The entry lines of a listing (after the "---" line), as a set.
std::set<std::string> entry_lines(const std::string& listing) {
  std::set<std::string> lines;
  std::istringstream in(listing.substr(listing.find("---\n") + 4));
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

TEST(ParseTimeFilter, Table) {
  const std::pair<const char*, sys_seconds> accepted[] = {
      {"2024-03-01", utc(2024, 3, 1)},
      {"2024-3-1", utc(2024, 3, 1)},
      {"2024-03-01T08:30:00", utc(2024, 3, 1, 8, 30)},
      {"2024-03-01t08:30:00", utc(2024, 3, 1, 8, 30)},
      {"2024-03-01 08:30:00", utc(2024, 3, 1, 8, 30)},
      {"2024-03-01T08:30:00.75", utc(2024, 3, 1, 8, 30)},
      {"2024-3-1 8:30:0", utc(2024, 3, 1, 8, 30)},
  };
  for (const auto& [text, expected] : accepted) {
    auto parsed = parse_time_filter(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
  const char* rejected[] = {
      "2024-03-01T08:30:00Z", "2024-03-01T08:30:00+08:00", "2024-02-30", "yesterday", "",
      "2024-03-01T25:00:00"};
  for (const char* text : rejected) {
    auto parsed = parse_time_filter(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(),
              std::string("Invalid time format: ") + text +
                  ". Expected formats: YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS, or YYYY-MM-DD HH:MM:SS");
  }
}

TEST_F(FileToolsTest, ListFilesEmptyDirectoryHasOnlyTheHeader) {
  fs::create_directory(work() / "empty");
  auto tool = create_list_files_tool(wd());
  ToolResult result = run(*tool, {{"path", "empty"}});
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.content, "Directory: " + (work() / "empty").string() + "\nFound 0 items\n---\n");
}

TEST_F(FileToolsTest, ListFilesRecursiveWithPatternListsMatchingFilesBelowUnmatchedDirectories) {
  make_file("b.txt", "b");
  make_file("c.md", "c");
  make_file("docs/a.txt", "a");
  make_file("docs/deep/z.txt", "z");
  auto tool = create_list_files_tool(wd());

  ToolResult flat = run(*tool, json::Json::object());
  EXPECT_EQ(entry_lines(flat.content), (std::set<std::string>{"[FILE] b.txt", "[FILE] c.md", "[DIR] docs"}));

  ToolResult recursive = run(*tool, {{"recursive", true}, {"pattern", "*.txt"}});
  EXPECT_NE(recursive.content.find("Found 3 items\n"), std::string::npos);
  EXPECT_EQ(entry_lines(recursive.content),
            (std::set<std::string>{"[FILE] b.txt", "[FILE] docs/a.txt", "[FILE] docs/deep/z.txt"}));

  // A directory comes before its contents.
  ToolResult all = run(*tool, {{"recursive", true}});
  EXPECT_LT(all.content.find("[DIR] docs\n"), all.content.find("[FILE] docs/a.txt"));

  // Lenient reading: a non-boolean "recursive" takes the default.
  ToolResult stringly = run(*tool, {{"recursive", "true"}, {"pattern", "*.txt"}});
  EXPECT_EQ(entry_lines(stringly.content), (std::set<std::string>{"[FILE] b.txt"}));

  // A pattern that is no valid glob matches nothing.
  ToolResult invalid = run(*tool, {{"recursive", true}, {"pattern", "[a-"}});
  EXPECT_TRUE(invalid.success);
  EXPECT_NE(invalid.content.find("Found 0 items\n"), std::string::npos);
}

TEST_F(FileToolsTest, ListFilesDateFiltersAreInclusiveWholeSecondBounds) {
  set_mtime(make_file("before.txt", ""), utc(2024, 2, 29, 23, 59, 59));
  set_mtime(make_file("exact.txt", ""), utc(2024, 3, 1));
  set_mtime(make_file("after.txt", ""), utc(2024, 3, 1, 0, 0, 1));
  auto tool = create_list_files_tool(wd());

  ToolResult after = run(*tool, {{"modified_after", "2024-03-01"}});
  EXPECT_EQ(entry_lines(after.content), (std::set<std::string>{"[FILE] exact.txt", "[FILE] after.txt"}));

  ToolResult before = run(*tool, {{"modified_before", "2024-03-01"}, {"show_timestamps", true}});
  EXPECT_EQ(entry_lines(before.content), (std::set<std::string>{"[FILE] before.txt [2024-02-29 23:59:59]",
                                                                "[FILE] exact.txt [2024-03-01 00:00:00]"}));

  ToolResult window =
      run(*tool, {{"modified_after", "2024-03-01 00:00:00"}, {"modified_before", "2024-03-01T00:00:00"}});
  EXPECT_EQ(entry_lines(window.content), (std::set<std::string>{"[FILE] exact.txt"}));

  EXPECT_EQ(
      run_failing(*tool, {{"modified_before", "2024-03-01T00:00:00Z"}}),
      "Invalid time format: 2024-03-01T00:00:00Z. Expected formats: YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS, or "
      "YYYY-MM-DD HH:MM:SS");
}

TEST_F(FileToolsTest, ListFilesShowsUnknownTimeForUnreadableMetadata) {
  make_file("real.txt", "");
  fs::create_symlink(work() / "missing-target", work() / "dangling");
  auto tool = create_list_files_tool(wd());

  ToolResult listed = run(*tool, {{"show_timestamps", true}, {"pattern", "dangling"}});
  EXPECT_EQ(entry_lines(listed.content), (std::set<std::string>{"[FILE] dangling [Unknown]"}));

  ToolResult filtered = run(*tool, {{"modified_after", "2000-01-01"}});
  EXPECT_EQ(entry_lines(filtered.content), (std::set<std::string>{"[FILE] real.txt"}));
}

TEST_F(FileToolsTest, ListFilesStopsAtLinkCycles) {
  make_file("tree/a/file.txt", "x");
  fs::create_directory_symlink(work() / "tree", work() / "tree/a/up");  // back to an ancestor
  fs::create_directory_symlink(work() / "tree/a", work() / "tree/self");
  auto tool = create_list_files_tool(wd());

  ToolResult result = run(*tool, {{"path", "tree"}, {"recursive", true}});
  ASSERT_TRUE(result.success);
  std::set<std::string> lines = entry_lines(result.content);
  EXPECT_TRUE(lines.count("[DIR] a"));
  EXPECT_TRUE(lines.count("[DIR] self"));
  // tree/a is entered once, as a or through the link self (whichever the
  // directory gives first); the other is listed but not entered.
  bool through_a = lines.count("[FILE] a/file.txt") > 0;
  bool through_self = lines.count("[FILE] self/file.txt") > 0;
  EXPECT_NE(through_a, through_self) << result.content;
  EXPECT_TRUE(lines.count(through_a ? "[DIR] a/up" : "[DIR] self/up")) << result.content;
  EXPECT_EQ(lines.size(), 4u) << result.content;
  // Nothing is entered through a link back to a directory being listed.
  for (const auto& line : lines) EXPECT_EQ(line.find("up/"), std::string::npos) << line;
}

TEST_F(FileToolsTest, ListFilesEntersEachDirectoryOnceWhenLinksFanOut) {
  // tree -> two links to level1 -> two links to level2 ... : 2^20 paths
  // through 20 directories.
  constexpr int kLevels = 20;
  fs::create_directories(work() / "tree");
  for (int level = 1; level <= kLevels; ++level) {
    fs::path from = level == 1 ? work() / "tree" : work() / fmt::format("store/level{}", level - 1);
    fs::path to = work() / fmt::format("store/level{}", level);
    fs::create_directories(to);
    fs::create_directory_symlink(to, from / "left");
    fs::create_directory_symlink(to, from / "right");
  }
  make_file(fmt::format("store/level{}/leaf.txt", kLevels), "x");
  auto tool = create_list_files_tool(wd());

  ToolResult result = run(*tool, {{"path", "tree"}, {"recursive", true}});
  ASSERT_TRUE(result.success);
  // Every level shows its two links; one of them is entered.
  EXPECT_EQ(result.content.find("Found 41 items\n"), result.content.find("Found ")) << result.content;
  EXPECT_EQ(std::count(result.content.begin(), result.content.end(), '\n'), 3 + 41);
}

TEST_F(FileToolsTest, ListFilesCutsTheListingAtTheCharacterBudget) {
  for (int i = 0; i < 1000; ++i) make_file(fmt::format("dir/文件{:04}.txt", i), "");
  auto tool = create_list_files_tool(wd());
  ToolResult result = run(*tool, {{"path", "dir"}});
  ASSERT_TRUE(result.success);

  std::string header = "Directory: " + (work() / "dir").string() + "\nFound 1000 items\n---\n";
  ASSERT_EQ(result.content.substr(0, header.size()), header);
  // Every line "[FILE] 文件NNNN.txt\n" has 18 characters (not bytes).
  std::size_t budget = 8000 - text::count_code_points(header) - 19;
  std::size_t shown = budget / 18;
  std::string notice =
      fmt::format("\n[... 显示了前 {} 个文件，剩余 {} 个文件已截断 ...]", shown, 1000 - shown);
  ASSERT_GE(result.content.size(), notice.size());
  EXPECT_EQ(result.content.substr(result.content.size() - notice.size()), notice);
  EXPECT_EQ(static_cast<std::size_t>(std::count(result.content.begin(), result.content.end(), '\n')),
            3 + shown + 1);
}

TEST_F(FileToolsTest, ListFilesFailures) {
  make_file("plain.txt", "x");
  auto tool = create_list_files_tool(wd());

  ToolResult missing = run(*tool, {{"path", "nope"}});
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.display_content, "Error: Directory does not exist: " + (work() / "nope").string());

  ToolResult file = run(*tool, {{"path", "plain.txt"}});
  EXPECT_FALSE(file.success);
  EXPECT_EQ(file.display_content, "Error: Path is not a directory: " + (work() / "plain.txt").string());

  EXPECT_EQ(run_failing(*tool, {{"path", "../elsewhere"}}),
            "Path '../elsewhere' (expanded: '../elsewhere') is outside the working directory");
  EXPECT_TRUE(tool->validate_params(json::Json::object()).has_value());
  EXPECT_FALSE(tool->confirmation_prompt({{"path", "."}}).has_value());
}

TEST(ListFilesSchema, NameDescriptionAndSchema) {
  auto tool = create_list_files_tool("/tmp");
  EXPECT_EQ(tool->name(), "list_files");
  json::Json schema = tool->parameters();
  EXPECT_EQ(schema["type"], "object");
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_EQ(schema["properties"]["show_timestamps"]["default"], false);
  EXPECT_EQ(schema["properties"].size(), 6u);
}

}  // namespace
}  // namespace torvik::tools::file
