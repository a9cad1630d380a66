#include "tools/file/write_file_tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_tools_fixture.h"

namespace torvik::tools::file {
namespace {

namespace fs = std::filesystem;
using testing::FileToolsTest;

class WriteFileTest : public FileToolsTest {
 protected:
  // Names in `folder` that look like the tool's temporary files.
  static std::vector<std::string> temp_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::string name = entry.path().filename().string();
      if (name.rfind(".tmp", 0) == 0) names.push_back(name);
    }
    return names;
  }

  std::shared_ptr<WriteFileTool> tool = create_write_file_tool(wd());
};

TEST_F(WriteFileTest, CreatesMissingFoldersAndWritesAtomically) {
  ToolResult result = run(*tool, {{"path", "a/b/new.txt"}, {"content", "hello"}});
  fs::path path = work() / "a/b/new.txt";
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.content, "Successfully wrote file (atomic): " + path.string());
  EXPECT_EQ(read(path), "hello");

  // Replacing leaves no temporary file behind.
  run(*tool, {{"path", "a/b/new.txt"}, {"content", "again"}, {"atomic", "false"}});
  EXPECT_EQ(read(path), "again");
  EXPECT_TRUE(temp_files(path.parent_path()).empty());

  ToolResult plain = run(*tool, {{"path", "a/b/new.txt"}, {"content", "plain"}, {"atomic", false}});
  EXPECT_EQ(plain.content, "Successfully wrote file: " + path.string());
  EXPECT_EQ(read(path), "plain");
}

TEST_F(WriteFileTest, EncodingTable) {
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"gbk", "\xE4\xBD\xA0\xE5\xA5\xBD", "\xC4\xE3\xBA\xC3"},
      {"gbk", "a\xF0\x9F\x98\x80", "a&#128512;"},
      {"GBK", "\xE4\xBD\xA0", "\xE4\xBD\xA0"},
      {"gb2312", "\xE4\xBD\xA0", "\xE4\xBD\xA0"},
      {"utf-8", "\xE4\xBD\xA0", "\xE4\xBD\xA0"},
  };
  for (const auto& [encoding, content, bytes] : cases) {
    run(*tool, {{"path", "enc.txt"}, {"content", content}, {"encoding", encoding}});
    EXPECT_EQ(read(work() / "enc.txt"), bytes) << encoding;
  }
}

TEST_F(WriteFileTest, AppendAndBackup) {
  fs::path path = work() / "log.txt";
  ToolResult created =
      run(*tool, {{"path", "log.txt"}, {"content", "one\n"}, {"append", true}, {"backup", true}});
  EXPECT_EQ(created.content, "Successfully appended to file: " + path.string());
  run(*tool, {{"path", "log.txt"}, {"content", "two\n"}, {"append", true}, {"backup", true}});
  EXPECT_EQ(read(path), "one\ntwo\n");
  EXPECT_FALSE(fs::exists(work() / "log.txt.bak"));

  run(*tool, {{"path", "log.txt"}, {"content", "new"}, {"backup", true}});
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(read(work() / "log.txt.bak"), "one\ntwo\n");

  make_file("Makefile", "all:");
  run(*tool, {{"path", "Makefile"}, {"content", "x"}, {"backup", true}});
  EXPECT_EQ(read(work() / "Makefile..bak"), "all:");
}

TEST_F(WriteFileTest, WritesThroughALinkToItsTarget) {
  make_file("real.txt", "old");
  fs::create_symlink(work() / "real.txt", work() / "link.txt");
  ToolResult result = run(*tool, {{"path", "link.txt"}, {"content", "new"}});
  EXPECT_EQ(result.content, "Successfully wrote file (atomic): " + (work() / "real.txt").string());
  EXPECT_TRUE(fs::is_symlink(work() / "link.txt"));
  EXPECT_EQ(read(work() / "real.txt"), "new");
}

TEST_F(WriteFileTest, ReplacingAFileKeepsItsPermissionBits) {
  // Bits no umask produces, so a default-mode temp file cannot pass.
  for (fs::perms bits : {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec}) {
    auto path = make_file("kept.sh", "old");
    fs::permissions(path, bits);
    run(*tool, {{"path", "kept.sh"}, {"content", "new"}});
    EXPECT_EQ(read(path), "new");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, bits);
    EXPECT_TRUE(temp_files(work()).empty());
  }
}

TEST_F(WriteFileTest, ARefusedPathCreatesNoFolders) {
  std::string message = run_failing(*tool, {{"path", "../outside/x/y.txt"}, {"content", "z"}});
  EXPECT_EQ(message,
            "Path '../outside/x/y.txt' (expanded: '../outside/x/y.txt') is outside the working directory");
  EXPECT_FALSE(fs::exists(work().parent_path() / "outside"));
}

TEST_F(WriteFileTest, FailuresNameTheirStep) {
  std::string no_dirs =
      run_failing(*tool, {{"path", "missing/f.txt"}, {"content", "z"}, {"create_dirs", false}});
  EXPECT_EQ(no_dirs.rfind("Failed to create temp file: ", 0), 0u) << no_dirs;
  std::string no_dirs_plain = run_failing(
      *tool, {{"path", "missing/f.txt"}, {"content", "z"}, {"create_dirs", false}, {"atomic", false}});
  EXPECT_EQ(no_dirs_plain.rfind("Failed to write file: ", 0), 0u) << no_dirs_plain;
  make_file("blocker", "file, not folder");
  std::string blocked = run_failing(*tool, {{"path", "blocker/f.txt"}, {"content", "z"}});
  EXPECT_EQ(blocked.rfind("Failed to create parent directory: ", 0), 0u) << blocked;

  fs::create_directory(work() / "dir");
  std::string into_dir = run_failing(*tool, {{"path", "dir"}, {"content", "z"}});
  EXPECT_EQ(into_dir,
            (work() / "dir").string() +
                " is a folder, not a regular file; only regular files are written: it was left as it is");
  EXPECT_TRUE(temp_files(work()).empty());

  EXPECT_EQ(run_failing(*tool, {{"content", "z"}}), "Missing 'path' parameter");
  EXPECT_EQ(run_failing(*tool, {{"path", "a.txt"}}), "Missing 'content' parameter");
}

TEST_F(WriteFileTest, AFifoWithoutAReaderFailsAtOnce) {
  fs::path fifo = work() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A writer blocked in opening the FIFO goes on once a reader comes; the
  // reader stays open until the call has returned.
  int reader = -1;
  auto release_writer = [&] { reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK); };
  // Refused before it is opened: only regular files are written.
  const std::string refused =
      (work() / "pipe").string() +
      " is a FIFO (named pipe), not a regular file; only regular files are written: it was left as it is";
  const std::pair<json::Json, std::string> cases[] = {
      {{{"path", "pipe"}, {"content", "z"}, {"append", true}}, refused},
      {{{"path", "pipe"}, {"content", "z"}, {"atomic", false}}, refused},
  };
  for (const auto& [params, message] : cases) {
    auto result = run_bounded(*tool, params, release_writer);
    if (reader >= 0) ::close(reader);
    reader = -1;
    ASSERT_FALSE(result.has_value()) << params.dump();
    EXPECT_EQ(result.error().message(), message);
  }
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST_F(WriteFileTest, ConfirmationAndValidation) {
  make_file("exists.txt", "x");
  EXPECT_EQ(tool->confirmation_prompt({{"path", "exists.txt"}, {"content", "y"}, {"append", true}}),
            "文件已存在，将被覆盖\n路径: " + (work() / "exists.txt").string() + "\n是否继续？");
  EXPECT_FALSE(tool->confirmation_prompt({{"path", "new.txt"}, {"content", "y"}}).has_value());
  EXPECT_FALSE(tool->confirmation_prompt({{"path", "../exists.txt"}}).has_value());
  EXPECT_FALSE(tool->confirmation_prompt({{"content", "y"}}).has_value());

  EXPECT_EQ(tool->validate_params({{"content", "y"}}).error().message(), "Missing required parameter 'path'");
  EXPECT_EQ(tool->validate_params({{"path", "p"}, {"content", 1}}).error().message(),
            "Missing required parameter 'content'");
  EXPECT_TRUE(tool->validate_params({{"path", "p"}, {"content", ""}}).has_value());
}

}  // namespace
}  // namespace torvik::tools::file
