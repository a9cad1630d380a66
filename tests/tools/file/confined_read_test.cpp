// Reads, listings and searches see only what lies where the path check said
// they would: a folder swapped for a link leading out after the check is
// never read through, and a recursive listing does not enter links that
// lead out of the working directory.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "file_tools_fixture.h"
#include "folder_swapper.h"
#include "tools/file/find_tool.h"
#include "tools/file/list_files_tool.h"
#include "tools/file/read_file_tools.h"

namespace torvik::tools::file {
namespace {

namespace fs = std::filesystem;
using testing::FileToolsTest;

class ConfinedReadTest : public FileToolsTest {
 protected:
  void SetUp() override {
    make_file("in/secret.txt", "inside secret\n");
    make_file("in/sub/deep.txt", "inside deep secret\n");
    torvik::testing::write_file(outside() / "secret.txt", "OUTSIDE secret\n");
    torvik::testing::write_file(outside() / "only_outside.txt", "OUTSIDE only\n");
    torvik::testing::write_file(outside() / "sub" / "deep.txt", "OUTSIDE deep secret\n");
  }

  // A folder beside the working directory, outside it.
  fs::path outside() const { return work().parent_path() / "outside"; }

  std::shared_ptr<ReadFileByLinesTool> lines_tool = create_read_file_by_lines_tool(wd());
  std::shared_ptr<ReadFileByBytesTool> bytes_tool = create_read_file_by_bytes_tool(wd());
  std::shared_ptr<ListFilesTool> list_tool = create_list_files_tool(wd());
  std::shared_ptr<FindTool> find_tool = create_find_tool(wd());
};

TEST_F(ConfinedReadTest, AFolderSwappedForALinkDuringReadsLetsNothingInFromOutside) {
  // One thread swaps work/in between a folder and a link to ../outside while
  // each tool reads below it, thousands of times; a call may fail or show
  // what is inside, but never shows what is outside (the outside files'
  // contents say OUTSIDE, and only the outside folder holds only_outside.txt).
  struct Case {
    std::string name;
    const Tool* tool;
    json::Json params;
    int calls;
  };
  const std::vector<Case> cases = {
      {"lines", lines_tool.get(), {{"path", "in/secret.txt"}}, 10000},
      {"bytes", bytes_tool.get(), {{"path", "in/secret.txt"}, {"encoding", "utf-8"}}, 10000},
      {"list", list_tool.get(), {{"path", "in"}, {"recursive", true}}, 3000},
      {"list from the top", list_tool.get(), {{"recursive", true}}, 2000},
      {"find content", find_tool.get(), {{"pattern", "secret"}, {"path", "in"}, {"type", "content"}}, 2000},
      {"find content from the top", find_tool.get(), {{"pattern", "secret"}, {"type", "content"}}, 600},
      {"find content in a file",
       find_tool.get(),
       {{"pattern", "secret"}, {"path", "in/secret.txt"}, {"type", "content"}},
       3000},
      {"find names", find_tool.get(), {{"pattern", "*"}, {"path", "in"}}, 3000},
  };
  for (const auto& c : cases) {
    int outside_seen = 0;
    int answered = 0;  // calls that showed the inside
    {
      testing::FolderSwapper swapper(work() / "in", "../outside");
      for (int i = 0; i < c.calls; ++i) {
        auto result = c.tool->execute(c.params, {});
        if (!result || !result->success) continue;
        const std::string& text = result->content;
        if (text.find("OUTSIDE") != std::string::npos || text.find("only_outside") != std::string::npos) {
          ++outside_seen;
        } else {
          ++answered;
        }
      }
    }
    EXPECT_EQ(outside_seen, 0) << c.name << ": outside content in " << outside_seen << " of " << c.calls
                               << " calls";
    EXPECT_GT(answered, 0) << c.name;
  }
}

TEST_F(ConfinedReadTest, ARecursiveListingEntersLinksOnlyWhereTheyStayInside) {
  // Links are listed either way; those leading into the working directory
  // (relative or absolute) are entered, those leading out are not.
  fs::create_directory_symlink("../outside", work() / "out_relative");
  fs::create_directory_symlink(outside(), work() / "out_absolute");
  fs::create_directory_symlink("in/sub", work() / "in_relative");
  fs::create_directory_symlink(work() / "in", work() / "in_absolute");

  ToolResult result = run(*list_tool, {{"recursive", true}});
  ASSERT_TRUE(result.success);
  std::multiset<std::string> names;  // the last names of the files listed
  std::istringstream in(result.content.substr(result.content.find("---\n") + 4));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[FILE] ", 0) == 0) names.insert(fs::path(line.substr(7)).filename().string());
  }
  // Each folder inside is entered once, by its own name or through a link,
  // whichever the listing meets first; nothing outside is entered.
  EXPECT_EQ(names, (std::multiset<std::string>{"secret.txt", "deep.txt"})) << result.content;
  for (const char* link : {"out_relative", "out_absolute", "in_relative", "in_absolute"}) {
    EXPECT_NE(result.content.find(std::string("[DIR] ") + link + "\n"), std::string::npos) << link;
  }
}

TEST_F(ConfinedReadTest, TheReadsStillFollowLinksThatStayInside) {
  fs::create_symlink("in/secret.txt", work() / "relative_link");
  fs::create_symlink(work() / "in" / "secret.txt", work() / "absolute_link");
  for (const char* link : {"relative_link", "absolute_link"}) {
    ToolResult lines = run(*lines_tool, {{"path", link}});
    EXPECT_NE(lines.content.find("   1 | inside secret\n"), std::string::npos) << link << lines.content;
    ToolResult bytes = run(*bytes_tool, {{"path", link}, {"encoding", "utf-8"}});
    EXPECT_NE(bytes.content.find("---\ninside secret\n"), std::string::npos) << link << bytes.content;
  }
  ToolResult found = run(*find_tool, {{"pattern", "secret"}, {"path", "relative_link"}, {"type", "content"}});
  EXPECT_NE(found.content.find("in/secret.txt:1: inside secret"), std::string::npos) << found.content;
}

TEST_F(ConfinedReadTest, AFolderOutsideTheFoldersIsOpenedAsJudged) {
  // An absolute path outside the working directory and $HOME is accepted
  // without confinement; the folder opened later must be the one judged.
  fs::path judged = outside() / "judged";
  torvik::testing::write_file(judged / "f.txt", "judged");
  torvik::testing::write_file(outside() / "other" / "f.txt", "other");
  auto checked = security::check_path(work(), judged.string());
  ASSERT_TRUE(checked) << checked.error().to_string();
  ASSERT_FALSE(checked->confined());
  const CheckedTarget target(*checked);
  EXPECT_EQ(target.kind(), PathKind::Directory);
  ASSERT_TRUE(target.open_folder());

  fs::rename(judged, outside() / "judged.away");
  fs::create_directory_symlink(outside() / "other", judged);
  auto through_link = target.open_folder();
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message(), "the file is a symbolic link, which is not followed");
  EXPECT_EQ(target.kind(), PathKind::Other);  // the link itself, not followed

  fs::remove(judged);
  fs::create_directory(judged);
  auto replaced = target.open_folder();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "the file changed after the path was checked");
}

}  // namespace
}  // namespace torvik::tools::file
