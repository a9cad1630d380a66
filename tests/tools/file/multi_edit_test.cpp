#include "tools/file/multi_edit_tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <tuple>

#include <fmt/format.h>

#include "file_tools_fixture.h"
#include "platform/file_handle.h"

namespace torvik::tools::file {
namespace {

namespace fs = std::filesystem;
using testing::FileToolsTest;

json::Json edit(const std::string& old_string, const std::string& new_string, bool replace_all = false) {
  return {{"old_string", old_string}, {"new_string", new_string}, {"replace_all", replace_all}};
}

class MultiEditTest : public FileToolsTest {
 protected:
  ToolResult edit_file(const std::string& file, json::Json edits, json::Json extra = json::Json::object()) {
    extra["file_path"] = file;
    extra["edits"] = std::move(edits);
    return run(*tool, extra);
  }

  std::shared_ptr<MultiEditTool> tool = create_multi_edit_tool(wd());
};

TEST_F(MultiEditTest, EditsApplyInOrderAndReportAsSortedIndentedJson) {
  auto path = make_file("f.txt", "one two one one");
  ToolResult result =
      edit_file("f.txt", {edit("two", "2"), edit("2 one", "X"), edit("one", "1", true), edit("zz", "y")});
  EXPECT_TRUE(result.success);
  EXPECT_EQ(read(path), "1 X 1");
  std::string shown = path.string();
  EXPECT_EQ(result.display_content, "MultiEdit completed: 4 edits, 3 changes on " + shown);
  EXPECT_EQ(result.content,
            "{\n"
            "  \"backup_created\": false,\n"
            "  \"edit_results\": [\n"
            "    {\n"
            "      \"changed\": true,\n"
            "      \"index\": 1,\n"
            "      \"new_string\": \"2\",\n"
            "      \"occurrences\": 1,\n"
            "      \"old_string\": \"two\",\n"
            "      \"replace_all\": false\n"
            "    },\n"
            "    {\n"
            "      \"changed\": true,\n"
            "      \"index\": 2,\n"
            "      \"new_string\": \"X\",\n"
            "      \"occurrences\": 1,\n"
            "      \"old_string\": \"2 one\",\n"
            "      \"replace_all\": false\n"
            "    },\n"
            "    {\n"
            "      \"changed\": true,\n"
            "      \"index\": 3,\n"
            "      \"new_string\": \"1\",\n"
            "      \"occurrences\": 2,\n"
            "      \"old_string\": \"one\",\n"
            "      \"replace_all\": true\n"
            "    },\n"
            "    {\n"
            "      \"changed\": false,\n"
            "      \"index\": 4,\n"
            "      \"new_string\": \"y\",\n"
            "      \"occurrences\": 0,\n"
            "      \"old_string\": \"zz\",\n"
            "      \"replace_all\": false\n"
            "    }\n"
            "  ],\n"
            "  \"file\": \"" +
                shown +
                "\",\n"
                "  \"new_size\": 5,\n"
                "  \"original_size\": 15,\n"
                "  \"successful_changes\": 3,\n"
                "  \"total_edits\": 4\n"
                "}");
  EXPECT_EQ(result.metadata, json::parse_lenient(result.content));
}

TEST_F(MultiEditTest, ReplacementCounts) {
  struct Case {
    const char* name;
    std::string text;
    json::Json edit;
    std::string after;
    int occurrences;
  };
  const Case cases[] = {
      {"first only", "a a a", edit("a", "b"), "b a a", 1},
      {"all", "a a a", edit("a", "b", true), "b b b", 3},
      {"non-overlapping", "aaaa", edit("aa", "b", true), "bb", 2},
      {"empty old inserts at the start", "xy", edit("", ">"), ">xy", 1},
      {"empty old with all goes between characters", "\xE4\xBD\xA0z", edit("", "|", true), "|\xE4\xBD\xA0|z|",
       3},
  };
  for (const auto& c : cases) {
    auto path = make_file("c.txt", c.text);
    ToolResult result = edit_file("c.txt", json::Json::array({c.edit}));
    EXPECT_EQ(read(path), c.after) << c.name;
    ASSERT_TRUE(result.metadata.has_value()) << c.name;
    EXPECT_EQ((*result.metadata)["edit_results"][0]["occurrences"], c.occurrences) << c.name;
  }
}

TEST_F(MultiEditTest, PreviewsAreCutOnCharacterBoundaries) {
  std::string ascii(60, 'a');
  std::string chinese;
  for (int i = 0; i < 20; ++i) chinese += "\xE4\xBD\xA0";
  make_file("p.txt", ascii + chinese);
  ToolResult result = edit_file("p.txt", {edit(ascii, "x"), edit(chinese, "y")});
  const json::Json& results = (*result.metadata)["edit_results"];
  EXPECT_EQ(results[0]["old_string"], std::string(50, 'a') + "...");
  EXPECT_EQ(results[1]["old_string"], chinese.substr(0, 48) + "...");
}

TEST_F(MultiEditTest, CreatingFiles) {
  ToolResult created = edit_file("new/dir/f.txt", {edit("", "content\n")});
  fs::path path = work() / "new/dir/f.txt";
  EXPECT_EQ(read(path), "content\n");
  EXPECT_EQ((*created.metadata)["original_size"], 0);
  EXPECT_EQ((*created.metadata)["successful_changes"], 1);

  ToolResult nothing =
      edit_file("never.txt", {edit("a", "b")}, {{"create_if_not_exists", true}, {"backup", true}});
  EXPECT_TRUE(nothing.success);
  EXPECT_FALSE(fs::exists(work() / "never.txt"));
  EXPECT_EQ(nothing.display_content, "No changes made - no matching content found");
  EXPECT_EQ(*nothing.metadata, (json::Json{{"edit_results", (*nothing.metadata)["edit_results"]},
                                           {"edits_applied", 0},
                                           {"file", (work() / "never.txt").string()},
                                           {"message", "No changes made - no matching content found"}}));

  ToolResult missing = edit_file("absent.txt", {edit("a", "b")});
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.display_content, "Error: File does not exist: " + (work() / "absent.txt").string());

  ToolResult backup_of_nothing = edit_file("b.txt", {edit("", "x")}, {{"backup", true}});
  EXPECT_EQ((*backup_of_nothing.metadata)["backup_created"], true);
  EXPECT_FALSE(fs::exists(work() / "b.txt.bak"));
}

TEST_F(MultiEditTest, AnUnchangedFileIsNotWritten) {
  auto path = make_file("same.txt", "abc");
  auto before = platform::file_identity(path).value();
  auto mtime = fs::last_write_time(path);
  ToolResult none = edit_file("same.txt", {edit("zzz", "y")});
  EXPECT_EQ((*none.metadata)["successful_changes"], 0);
  EXPECT_EQ((*none.metadata)["total_edits"], 1);
  // There and back again: changes, but the same text.
  ToolResult round_trip = edit_file("same.txt", {edit("b", "X"), edit("X", "b")});
  EXPECT_EQ((*round_trip.metadata)["successful_changes"], 2);
  EXPECT_EQ(platform::file_identity(path).value(), before);
  EXPECT_EQ(fs::last_write_time(path), mtime);
}

TEST_F(MultiEditTest, AChangedFileIsReplacedKeepingItsPermissionBits) {
  auto path = make_file("script.sh", "echo old\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto before = platform::file_identity(path).value();
  edit_file("script.sh", {edit("old", "new")}, {{"backup", true}});
  EXPECT_EQ(read(path), "echo new\n");
  EXPECT_EQ(read(work() / "script.sh.bak"), "echo old\n");
  EXPECT_NE(platform::file_identity(path).value(), before);  // a new file renamed into place
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  for (const auto& entry : fs::directory_iterator(work())) {
    EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();
  }
}

TEST_F(MultiEditTest, FailuresLeaveTheFileUntouched) {
  auto path = make_file("f.txt", "keep");
  make_file("gbk.txt", "\xC4\xE3\xBA\xC3");
  const std::pair<json::Json, const char*> cases[] = {
      {{{"edits", {edit("a", "b")}}}, "Missing file_path"},
      {{{"file_path", "f.txt"}}, "Missing edits array"},
      {{{"file_path", "f.txt"}, {"edits", json::Json::array()}}, "At least one edit operation is required"},
      {{{"file_path", "f.txt"}, {"edits", {{{"new_string", "b"}}}}}, "Missing old_string in edit operation"},
      {{{"file_path", "f.txt"}, {"edits", {{{"old_string", "a"}, {"new_string", 3}}}}},
       "Missing new_string in edit operation"},
      {{{"file_path", "f.txt"}, {"edits", {edit("keep", "x"), edit("", "y")}}},
       "Empty old_string is only allowed for the first edit when creating a new file"},
      {{{"file_path", "f.txt"}, {"edits", {edit("keep", "x"), edit("k", "k")}}},
       "Edit 2: old_string and new_string cannot be the same"},
      {{{"file_path", "../f.txt"}, {"edits", {edit("a", "b")}}},
       "Path '../f.txt' (expanded: '../f.txt') is outside the working directory"},
  };
  for (const auto& [params, message] : cases) {
    EXPECT_EQ(run_failing(*tool, params), message);
  }
  EXPECT_EQ(read(path), "keep");
  std::string gbk = run_failing(*tool, {{"file_path", "gbk.txt"}, {"edits", {edit("a", "b")}}});
  EXPECT_EQ(gbk.rfind("Failed to read file: ", 0), 0u) << gbk;
}

TEST_F(MultiEditTest, AFailedWriteIsReportedOnce) {
  // /proc/version reads as text, but no file can be created beside it.
  std::string message =
      run_failing(*tool, {{"file_path", "/proc/version"}, {"edits", {edit("Linux", "Linux2")}}});
  EXPECT_EQ(message.rfind("Failed to write file: ", 0), 0u) << message;
  EXPECT_EQ(message.find("temp file"), std::string::npos) << message;
  EXPECT_GT(message.size(), std::string("Failed to write file: ").size()) << message;
}

TEST_F(MultiEditTest, OnlyRegularFilesAreReadAndNothingBlocks) {
  fs::path fifo = work() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A reader blocked in opening the FIFO gets its end of file when a writer
  // comes and goes.
  auto release_reader = [&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  };
  const std::tuple<std::string, std::function<void()>, std::string> cases[] = {
      {"pipe", release_reader, "a FIFO (named pipe)"},
      {"/dev/zero", {}, "a character device"},
      {"/dev/null", {}, "a character device"},
      {".", {}, "a folder"},
  };
  for (const auto& [file, unblock, kind] : cases) {
    auto result = run_bounded(*tool, {{"file_path", file}, {"edits", {edit("a", "b")}}}, unblock);
    ASSERT_FALSE(result.has_value()) << file;
    EXPECT_TRUE(result.error().message().ends_with(fmt::format(
        " is {}, not a regular file; only regular files are written: it was left as it is", kind)))
        << result.error().message();
  }
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST_F(MultiEditTest, AnEditWhoseResultWouldExceedTheBoundIsRefused) {
  const std::string original(1 << 20, 'x');
  auto path = make_file("big.txt", original);
  const std::string long_text(2000, 'y');
  const std::pair<json::Json, std::string> cases[] = {
      // 2,000 characters before each of a million: about 2 GB.
      {json::Json::array({edit("", long_text, true)}),
       "Edit 1 failed: the edited text would exceed 268435456 bytes (256 MiB)"},
      {json::Json::array({edit("x", long_text, true)}),
       "Edit 1 failed: the edited text would exceed 268435456 bytes (256 MiB)"},
      // The first edit stays below the bound; the second would pass it.
      {{edit("xxxx", std::string(400, 'z'), true), edit("z", std::string(4, 'w'), true)},
       "Edit 2 failed: the edited text would exceed 268435456 bytes (256 MiB)"},
  };
  for (const auto& [edits, message] : cases) {
    EXPECT_EQ(run_failing(*tool, {{"file_path", "big.txt"}, {"edits", edits}}), message) << edits.dump();
  }
  EXPECT_EQ(read(path), original);
}

// A file with several links is replaced under its name like any other: a
// rewrite in place, which the other links would see, could be left half
// done by a kill.
TEST_F(MultiEditTest, AFileWithSeveralLinksIsReplacedUnderItsNameAndTheOtherLinksKeepTheOldText) {
  auto path = make_file("a.txt", "one two\n");
  fs::create_hard_link(path, work() / "b.txt");
  edit_file("a.txt", {edit("two", "three")});
  EXPECT_EQ(read(path), "one three\n");
  EXPECT_EQ(read(work() / "b.txt"), "one two\n");
  EXPECT_EQ(fs::hard_link_count(path), 1u);
  EXPECT_EQ(fs::hard_link_count(work() / "b.txt"), 1u);
}

TEST_F(MultiEditTest, TheReplacementKeepsTheOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  auto path = make_file("owned.txt", "old\n");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  edit_file("owned.txt", {edit("old", "new")});
  EXPECT_EQ(read(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

// The message of a multi_edit call made by an unprivileged user: as root,
// in a child process that gives up root first (the OS lets root write any
// file); otherwise here.
std::string edit_as_unprivileged(const MultiEditTool& tool, const json::Json& params) {
  std::optional<testing::Identity> nobody;
  if (::geteuid() == 0) nobody = testing::Identity{65534, 65534, {65534}};
  testing::Outcome outcome = testing::run_as(nobody, [&] { return testing::outcome_of(tool, params); });
  return outcome.answered ? "succeeded" : outcome.text;
}

TEST_F(MultiEditTest, AFileTheUserMayNotWriteStaysUnchanged) {
  auto path = make_file("readonly.txt", "old\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The folder is open to everyone (and the way to it passable), so that
  // only the file's own bits stand in the way.
  fs::permissions(work().parent_path(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(work(), fs::perms::all);
  std::string message =
      edit_as_unprivileged(*tool, {{"file_path", path.string()}, {"edits", {edit("old", "new")}}});
  EXPECT_EQ(message, "Failed to write file: Permission denied");
  EXPECT_EQ(read(path), "old\n");
  for (const auto& entry : fs::directory_iterator(work())) {
    EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();
  }
}

TEST_F(MultiEditTest, ValidationAndConfirmation) {
  const std::pair<json::Json, std::string> cases[] = {
      {{{"edits", {edit("a", "b")}}}, "Missing required parameter 'file_path'"},
      {{{"file_path", "f"}}, "Missing required parameter 'edits'"},
      {{{"file_path", "f"}, {"edits", json::Json::array()}}, "'edits' array cannot be empty"},
      {{{"file_path", "f"}, {"edits", {edit("a", "b"), {{"new_string", "x"}}}}},
       "Edit 2: missing 'old_string'"},
      {{{"file_path", "f"}, {"edits", {{{"old_string", 1}}}}}, "Edit 1: missing 'new_string'"},
      {{{"file_path", "f"}, {"edits", {{{"old_string", 1}, {"new_string", 2}}}}}, ""},
  };
  for (const auto& [params, message] : cases) expect_validation(*tool, params, message);
  make_file("there.txt", "x");
  EXPECT_EQ(
      tool->confirmation_prompt({{"file_path", "there.txt"}, {"edits", {edit("a", "b"), edit("c", "d")}}}),
      "Apply 2 edits to file: " + (work() / "there.txt").string() + "?");
  EXPECT_EQ(tool->confirmation_prompt({{"file_path", "there.txt"}}),
            "Apply 0 edits to file: " + (work() / "there.txt").string() + "?");
  EXPECT_FALSE(
      tool->confirmation_prompt({{"file_path", "not-there.txt"}, {"edits", {edit("a", "b")}}}).has_value());
}

}  // namespace
}  // namespace torvik::tools::file
