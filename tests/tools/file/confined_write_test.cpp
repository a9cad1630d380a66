// Writes of write_file and multi_edit land where the path check said they
// would: links leading out of the working directory (dangling ones, a link
// at the backup name, a folder swapped for a link after the check) are
// never written through.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "file_tools_fixture.h"
#include "folder_swapper.h"
#include "tools/file/multi_edit_tool.h"
#include "tools/file/write_file_tool.h"

namespace torvik::tools::file {
namespace {

namespace fs = std::filesystem;
using testing::FileToolsTest;

json::Json edit(const std::string& old_string, const std::string& new_string) {
  return {{"old_string", old_string}, {"new_string", new_string}};
}

class ConfinedWriteTest : public FileToolsTest {
 protected:
  void SetUp() override { fs::create_directories(outside()); }

  // A folder beside the working directory, outside it.
  fs::path outside() const { return work().parent_path() / "outside"; }

  // Every file below the outside folder with its content.
  std::vector<std::pair<std::string, std::string>> outside_files() const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(outside())) {
      if (!entry.is_directory())
        files.emplace_back(entry.path().lexically_relative(outside()).string(), read(entry.path()));
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string outside_message(const std::string& path) const {
    return "Path '" + path + "' (expanded: '" + path + "') is outside the working directory";
  }

  std::shared_ptr<WriteFileTool> write_tool = create_write_file_tool(wd());
  std::shared_ptr<MultiEditTool> edit_tool = create_multi_edit_tool(wd());
};

TEST_F(ConfinedWriteTest, ADanglingLinkLeadingOutIsNotWrittenThrough) {
  // work/d -> ../outside/x, x absent: the check sees a new file "d" in the
  // working directory; following the link would create outside/x.
  fs::create_symlink("../outside/x", work() / "d");
  fs::create_directory(work() / "sub");
  fs::create_symlink("../../outside/y", work() / "sub" / "d");
  struct Case {
    const Tool* tool;
    json::Json params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {write_tool.get(), {{"path", "d"}, {"content", "z"}, {"append", true}}, outside_message("d")},
      {write_tool.get(), {{"path", "d"}, {"content", "z"}, {"atomic", false}}, outside_message("d")},
      {write_tool.get(),
       {{"path", "sub/d"}, {"content", "z"}, {"append", true}, {"create_dirs", false}},
       outside_message("sub/d")},
      {write_tool.get(), {{"path", "sub/d"}, {"content", "z"}, {"atomic", false}}, outside_message("sub/d")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_failing(*c.tool, c.params), c.message) << c.params.dump();
    EXPECT_TRUE(fs::is_symlink(work() / "d"));
  }
  EXPECT_TRUE(outside_files().empty());

  // Replacing the name through a temporary file replaces the link itself.
  ToolResult atomic = run(*write_tool, {{"path", "d"}, {"content", "atomic"}});
  EXPECT_TRUE(atomic.success);
  EXPECT_FALSE(fs::is_symlink(work() / "d"));
  EXPECT_EQ(read(work() / "d"), "atomic");
  ToolResult created = run(*edit_tool, {{"file_path", "sub/d"}, {"edits", {edit("", "made")}}});
  EXPECT_TRUE(created.success);
  EXPECT_FALSE(fs::is_symlink(work() / "sub/d"));
  EXPECT_EQ(read(work() / "sub/d"), "made");
  EXPECT_TRUE(outside_files().empty());
}

TEST_F(ConfinedWriteTest, ADanglingLinkThatStaysInsideIsStillFollowed) {
  fs::create_symlink("target.txt", work() / "in_link");
  run(*write_tool, {{"path", "in_link"}, {"content", "one\n"}, {"append", true}});
  run(*write_tool, {{"path", "in_link"}, {"content", "two\n"}, {"append", true}});
  EXPECT_TRUE(fs::is_symlink(work() / "in_link"));
  EXPECT_EQ(read(work() / "target.txt"), "one\ntwo\n");
}

TEST_F(ConfinedWriteTest, TheBackupIsNeverWrittenThroughALink) {
  const std::string kLinkRefused =
      "Failed to create backup: the file is a symbolic link, which is not followed";
  struct Case {
    const Tool* tool;
    json::Json params;
  };
  const std::vector<Case> cases = {
      {write_tool.get(), {{"path", "notes.txt"}, {"content", "new"}, {"backup", true}}},
      {write_tool.get(), {{"path", "notes.txt"}, {"content", "new"}, {"backup", true}, {"atomic", false}}},
      {edit_tool.get(), {{"file_path", "notes.txt"}, {"edits", {edit("old", "new")}}, {"backup", true}}},
  };
  for (const char* target : {"../outside/victim", "../outside/absent", "inside_victim"}) {
    for (const auto& c : cases) {
      auto notes = make_file("notes.txt", "old");
      torvik::testing::write_file(outside() / "victim", "victim");
      make_file("inside_victim", "inside");
      fs::remove(work() / "notes.txt.bak");
      fs::create_symlink(target, work() / "notes.txt.bak");

      EXPECT_EQ(run_failing(*c.tool, c.params), kLinkRefused) << target << " " << c.params.dump();
      EXPECT_EQ(read(notes), "old") << target;  // the write does not go ahead without its backup
      EXPECT_TRUE(fs::is_symlink(work() / "notes.txt.bak"));
      EXPECT_EQ(read(work() / "inside_victim"), "inside");
      EXPECT_EQ(outside_files(), (std::vector<std::pair<std::string, std::string>>{{"victim", "victim"}}));
    }
  }
}

TEST_F(ConfinedWriteTest, TheBackupKeepsTheOldTextAndBits) {
  auto notes = make_file("notes.txt", "old");
  fs::permissions(notes, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  make_file("notes.txt.bak", "an older backup that is longer");
  run(*edit_tool, {{"file_path", "notes.txt"}, {"edits", {edit("old", "new")}}, {"backup", true}});
  EXPECT_EQ(read(notes), "new");
  EXPECT_EQ(read(work() / "notes.txt.bak"), "old");
  EXPECT_EQ(fs::status(work() / "notes.txt.bak").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A backup name that is a hard link of the file itself must not cut it.
  fs::remove(work() / "notes.txt.bak");
  fs::create_hard_link(notes, work() / "notes.txt.bak");
  std::string message = run_failing(*write_tool, {{"path", "notes.txt"}, {"content", "x"}, {"backup", true}});
  EXPECT_EQ(message, "Failed to create backup: the backup path names the file itself");
  EXPECT_EQ(read(notes), "new");
}

TEST_F(ConfinedWriteTest, APathOutsideTheFoldersIsOpenedWithoutFollowingItsLastLink) {
  // An absolute path outside the working directory and $HOME is accepted
  // without confinement, but a link as its last name is not written through.
  fs::path elsewhere = outside() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_symlink(outside() / "victim", elsewhere / "link");
  std::string link = (elsewhere / "link").string();
  const std::pair<json::Json, std::string> cases[] = {
      {{{"path", link}, {"content", "z"}, {"append", true}},
       "Failed to open file for append: the file is a symbolic link, which is not followed"},
      {{{"path", link}, {"content", "z"}, {"atomic", false}},
       "Failed to write file: the file is a symbolic link, which is not followed"},
  };
  for (const auto& [params, message] : cases) {
    EXPECT_EQ(run_failing(*write_tool, params), message) << params.dump();
  }
  EXPECT_FALSE(fs::exists(outside() / "victim"));

  // A plain file there is written as before.
  std::string plain = (elsewhere / "plain.txt").string();
  run(*write_tool, {{"path", plain}, {"content", "a"}, {"atomic", false}});
  run(*write_tool, {{"path", plain}, {"content", "b"}, {"append", true}});
  run(*edit_tool, {{"file_path", plain}, {"edits", {edit("ab", "c")}}, {"backup", true}});
  EXPECT_EQ(read(elsewhere / "plain.txt"), "c");
  EXPECT_EQ(read(elsewhere / "plain.txt.bak"), "ab");
}

TEST_F(ConfinedWriteTest, APathOutsideTheFoldersIsComparedWithWhatWasJudged) {
  // Between the check and the open the folder is swapped for a link to
  // another folder, or the file is replaced: the open is refused.
  fs::path judged = outside() / "judged";
  torvik::testing::write_file(judged / "f.txt", "judged");
  torvik::testing::write_file(outside() / "other" / "f.txt", "other");
  auto checked = security::check_path(work(), (judged / "f.txt").string());
  ASSERT_TRUE(checked) << checked.error().to_string();
  ASSERT_FALSE(checked->confined());
  CheckedTarget target(*checked);
  auto before = target.open_append();
  ASSERT_TRUE(before) << before.error().to_string();

  fs::rename(judged, outside() / "judged.away");
  fs::create_directory_symlink(outside() / "other", judged);
  auto swapped = target.open_append();
  ASSERT_FALSE(swapped);
  EXPECT_EQ(target.step_error("Failed to open file for append: ", swapped.error()).message(),
            "Failed to open file for append: the folder changed after the path was checked");
  EXPECT_FALSE(write_whole_file(target, "x"));
  EXPECT_FALSE(target.create_truncate());
  EXPECT_EQ(read(outside() / "other" / "f.txt"), "other");

  fs::remove(judged);
  fs::rename(outside() / "judged.away", judged);
  fs::remove(judged / "f.txt");
  torvik::testing::write_file(judged / "f.txt", "replaced");
  auto written = target.open_write();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "the file changed after the path was checked");
  auto truncated = target.create_truncate();
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(), "the file changed after the path was checked");
  EXPECT_EQ(read(judged / "f.txt"), "replaced");
}

TEST_F(ConfinedWriteTest, AFolderSwappedForALinkDuringWritesLetsNoWriteOut) {
  // One thread swaps work/sub between a folder and a link to the outside
  // folder while the tools write below it; every write either lands inside
  // or fails, and none lands outside.
  // The files multi_edit edits exist beforehand, so no call creates a
  // folder that the swapping would trip over.
  constexpr int kWrites = 240;
  for (int i = 3; i < kWrites; i += 4) make_file("sub/f" + std::to_string(i) + ".txt", "old");
  std::optional<testing::FolderSwapper> swapper;
  swapper.emplace(work() / "sub", outside());

  std::vector<std::string> written;  // names whose write was accepted
  for (int i = 0; i < kWrites; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    std::string path = "sub/" + name;
    json::Json params;
    const Tool* tool = write_tool.get();
    switch (i % 4) {
      case 0:
        params = {{"path", path}, {"content", name}, {"create_dirs", false}};
        break;
      case 1:
        params = {{"path", path}, {"content", name}, {"create_dirs", false}, {"append", true}};
        break;
      case 2:
        params = {{"path", path}, {"content", name}, {"create_dirs", false}, {"atomic", false}};
        break;
      default:
        tool = edit_tool.get();
        params = {{"file_path", path}, {"edits", {edit("old", name)}}};
        break;
    }
    auto result = tool->execute(params, {});
    if (result && result->success) written.push_back(name);
  }
  swapper.reset();  // the real folder is back

  EXPECT_TRUE(outside_files().empty());
  // Every accepted write is found inside with its own text.
  for (const auto& name : written) EXPECT_EQ(read(work() / "sub" / name), name) << name;
  EXPECT_FALSE(fs::exists(work() / "sub.dir"));
}

}  // namespace
}  // namespace torvik::tools::file
