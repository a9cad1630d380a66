// The owner, group and mode of a file that write_file or multi_edit writes
// stay what they were, and a file its owner made read-only is refused by
// every way of writing alike. Each case runs the tool in a process of the
// case's identity (root here, or a child that gives up root for an ordinary
// user) on a real file made with the case's owner and mode, in a folder
// inside the working directory and in one outside it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "file_tools_fixture.h"
#include "tools/file/multi_edit_tool.h"
#include "tools/file/write_file_tool.h"

namespace torvik::tools::file {
namespace {

namespace fs = std::filesystem;
using testing::FileToolsTest;
using testing::Identity;
using testing::Outcome;
using testing::outcome_of;
using testing::run_as;
using testing::temp_files;

// An ordinary user (with the "users" group as a supplementary group) and
// another one who owns files the first may write.
constexpr uid_t kUser = 1000;
constexpr gid_t kUserGroup = 1000;
constexpr gid_t kUsersGroup = 100;
constexpr uid_t kOther = 65534;

struct Stat {
  uid_t owner = 0;
  gid_t group = 0;
  unsigned mode = 0;
};

Stat stat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "cannot stat " << path;
  return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

std::string describe(const Stat& s) { return fmt::format("{}:{} {:04o}", s.owner, s.group, s.mode); }

json::Json edit(const std::string& old_string, const std::string& new_string) {
  return json::Json::array({{{"old_string", old_string}, {"new_string", new_string}}});
}

// One way of writing the file "old\n".
struct Write {
  std::string name;
  bool multi_edit;
  json::Json params;    // without the path
  std::string content;  // what the file holds afterwards
  bool backup;          // whether it copies the file to its backup first
  std::string refusal;  // its message for a file it may not write
  std::string done;     // its answer, "{}" for the path
  // Where a new file cannot keep the owner: the prefix of its refusal, or
  // empty for a way that writes the file itself (as it was asked to).
  std::string unkept;
};

const std::vector<Write>& writes() {
  static const std::vector<Write> all = {
      {"write_file",
       false,
       {{"content", "new\n"}},
       "new\n",
       false,
       "Failed to rename temp file: Permission denied",
       "Successfully wrote file (atomic): {}",
       "Failed to create temp file: "},
      {"write_file with backup",
       false,
       {{"content", "new\n"}, {"backup", true}},
       "new\n",
       true,
       "Failed to rename temp file: Permission denied",
       "Successfully wrote file (atomic): {}",
       "Failed to create temp file: "},
      {"write_file not atomic",
       false,
       {{"content", "new\n"}, {"atomic", false}},
       "new\n",
       false,
       "Failed to write file: Permission denied",
       "Successfully wrote file: {}",
       ""},
      {"write_file append",
       false,
       {{"content", "new\n"}, {"append", true}},
       "old\nnew\n",
       false,
       "Failed to open file for append: Permission denied",
       "Successfully appended to file: {}",
       ""},
      {"multi_edit",
       true,
       {{"edits", edit("old", "new")}},
       "new\n",
       false,
       "Failed to write file: Permission denied",
       "MultiEdit completed: 1 edits, 1 changes on {}",
       "Failed to write file: "},
      {"multi_edit with backup",
       true,
       {{"edits", edit("old", "new")}, {"backup", true}},
       "new\n",
       true,
       "Failed to write file: Permission denied",
       "MultiEdit completed: 1 edits, 1 changes on {}",
       "Failed to write file: "},
  };
  return all;
}

// Who writes a file of which owner, group and mode, in a folder of which
// owner and mode.
struct Situation {
  std::string name;
  std::optional<Identity> writer;  // nullopt: root, this process
  Stat file;
  Stat folder;
  enum Verdict {
    Kept,          // written through a new file that keeps owner, group and mode
    Unkept,        // a new file could not be given the owner: only the ways that
                   // write the file itself (not atomic, append) write it
    Refused,       // the writer may not write the file: nothing changes
    GroupChanged,  // the writer's own file in a group a new file of theirs
                   // cannot have: written through a new file with owner and
                   // mode kept and the writer's group, as `sed -i` does
  } verdict;
  bool folder_writable;  // whether the writer may add a backup beside the file
};

class KeptOwnerTest : public FileToolsTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "files of other owners and other users' processes need root";
    // The way to the folders is open to the ordinary user.
    fs::permissions(work().parent_path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(work(), fs::perms(0755));
  }

  // A fresh folder with the situation's owner and mode holding f.txt
  // ("old\n") with the file's, inside the working directory or beside it.
  fs::path make_case(const Situation& s, bool inside, int n) {
    fs::path folder = (inside ? work() : work().parent_path()) / fmt::format("case-{}", n);
    torvik::testing::write_file(folder / "f.txt", "old\n");
    EXPECT_EQ(::chown((folder / "f.txt").c_str(), s.file.owner, s.file.group), 0);
    fs::permissions(folder / "f.txt", fs::perms(s.file.mode));
    EXPECT_EQ(::chown(folder.c_str(), s.folder.owner, s.folder.group), 0);
    fs::permissions(folder, fs::perms(s.folder.mode));
    return folder / "f.txt";
  }

  std::shared_ptr<WriteFileTool> write_tool = create_write_file_tool(wd());
  std::shared_ptr<MultiEditTool> edit_tool = create_multi_edit_tool(wd());
};

TEST_F(KeptOwnerTest, EveryWayOfWritingKeepsOwnerGroupAndModeAndRespectsReadOnlyFiles) {
  const Identity user{kUser, kUserGroup, {kUserGroup, kUsersGroup}};
  const std::vector<Situation> situations = {
      {"root writes a user's file",
       std::nullopt,
       {kUser, kUserGroup, 0640},
       {0, 0, 0755},
       Situation::Kept,
       true},
      {"root writes a user's read-only file (root writes any file)",
       std::nullopt,
       {kUser, kUserGroup, 0444},
       {kUser, kUserGroup, 0755},
       Situation::Kept,
       true},
      {"a user writes a file of their own that belongs to another of their groups",
       user,
       {kUser, kUsersGroup, 0664},
       {kUser, kUserGroup, 0755},
       Situation::Kept,
       true},
      {"a user writes a file of their own whose group they are not in",
       user,
       {kUser, 0, 0664},
       {kUser, kUserGroup, 0755},
       Situation::GroupChanged,
       true},
      {"a user writes a file of their own they made read-only",
       user,
       {kUser, kUserGroup, 0444},
       {kUser, kUserGroup, 0755},
       Situation::Refused,
       true},
      {"a user writes another user's world-writable file in a shared folder",
       user,
       {kOther, kOther, 0666},
       {0, 0, 0777},
       Situation::Unkept,
       true},
      {"a user writes another user's world-writable file in a folder only its owner may change",
       user,
       {kOther, kOther, 0666},
       {kOther, kOther, 0755},
       Situation::Unkept,
       false},
  };
  int n = 0;
  for (const Situation& s : situations) {
    for (bool inside : {true, false}) {
      for (const Write& w : writes()) {
        SCOPED_TRACE(
            fmt::format("{}, {} the working directory, {}", s.name, inside ? "inside" : "outside", w.name));
        fs::path path = make_case(s, inside, n++);
        json::Json params = w.params;
        params[w.multi_edit ? "file_path" : "path"] = path.string();
        const Tool& tool = w.multi_edit ? static_cast<const Tool&>(*edit_tool) : *write_tool;
        Outcome got = run_as(s.writer, [&] { return outcome_of(tool, params); });

        std::string expected;
        bool written = true;
        Stat expected_file = s.file;
        if (s.verdict == Situation::Refused) {
          expected = w.refusal;
          written = false;
        } else if (w.backup && !s.folder_writable) {
          expected = "Failed to create backup: Permission denied";
          written = false;
        } else if (s.verdict == Situation::Unkept && !w.unkept.empty()) {
          // The file is not rewritten in place, where a kill half way would
          // leave it neither old nor new.
          expected = w.unkept + (s.folder_writable ? fmt::format("a new file cannot be given the owner and "
                                                                 "group of {}: Operation not permitted",
                                                                 path.string())
                                                   : "Permission denied");
          written = false;
        } else if (s.verdict == Situation::GroupChanged && !w.unkept.empty()) {
          expected =
              fmt::format(fmt::runtime(w.done), path.string()) +
              fmt::format(" Its group changed from {0} to {1}: this user may not give a file group {0}.",
                          s.file.group, kUserGroup);
          expected_file.group = kUserGroup;
        } else {
          expected = fmt::format(fmt::runtime(w.done), path.string());
        }
        EXPECT_EQ(got.text, expected);
        EXPECT_EQ(torvik::testing::read_file(path), written ? w.content : "old\n");
        EXPECT_EQ(describe(stat_of(path)), describe(expected_file));
        EXPECT_EQ(describe(stat_of(path.parent_path())), describe(s.folder));
        EXPECT_TRUE(temp_files(path.parent_path()).empty());
        if (w.backup && s.verdict != Situation::Refused && s.folder_writable) {
          fs::path backup = path.parent_path() / "f.txt.bak";
          EXPECT_EQ(torvik::testing::read_file(backup), "old\n");
          // A writer who may give files away gives the backup the file's
          // owner and group; another keeps it but with the file's mode.
          Stat expected_backup = s.file;
          if (s.verdict == Situation::Unkept || s.verdict == Situation::GroupChanged)
            expected_backup.owner = kUser, expected_backup.group = kUserGroup;
          EXPECT_EQ(describe(stat_of(backup)), describe(expected_backup));
        }
      }
    }
  }
}

// The raw POSIX ACL of `path` (the kernel's system.posix_acl_access),
// empty when it has none.
std::string acl_of(const fs::path& path) {
  char value[512];
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
  return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

// An access ACL as the kernel stores it: owner read-write, user `reader`
// read, the owning group nothing, the mask read, others nothing (what
// `setfacl -m u:<reader>:r,g::-,o::- f` gives a file of mode 0600).
std::string reader_acl(uid_t reader) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kNoId = 0xffffffff;
  const Entry entries[] = {
      {0x01, 6, kNoId}, {0x02, 4, reader}, {0x04, 0, kNoId}, {0x10, 4, kNoId}, {0x20, 0, kNoId}};
  std::string value(4, '\0');
  value[0] = 2;  // the format's version, little-endian
  for (const Entry& entry : entries) value.append(reinterpret_cast<const char*>(&entry), sizeof entry);
  return value;
}

// Whether `who` may open `path` for reading, as the kernel answers.
bool may_read(const Identity& who, const fs::path& path) {
  return run_as(who,
                [&] {
                  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                  if (fd >= 0) ::close(fd);
                  return Outcome{fd >= 0, ""};
                })
      .answered;
}

// A file with an ACL that lets one other user read it, and a user
// attribute, keeps both whichever way write_file or multi_edit writes it, as
// `sed -i` and `cp -a` keep them, and so does its backup: the named user
// still reads the file and the owning group, whose bits the ACL's mask
// stands in, still does not.
TEST_F(KeptOwnerTest, EveryWayOfWritingKeepsTheFilesAclAndUserAttributes) {
  const Identity owner{kUser, kUserGroup, {kUserGroup}};
  const Identity named{kOther, kOther, {kOther}};
  const Identity group_member{kUser + 1, kUserGroup, {kUserGroup}};
  int n = 0;
  for (const std::optional<Identity>& writer : {std::optional<Identity>(), std::optional<Identity>(owner)}) {
    for (const Write& w : writes()) {
      SCOPED_TRACE(fmt::format("{} by {}", w.name, writer ? "the file's owner" : "root"));
      const fs::path folder = work() / fmt::format("acl-{}", n++);
      const fs::path path = folder / "f.txt";
      torvik::testing::write_file(path, "old\n");
      ASSERT_EQ(::chown(folder.c_str(), kUser, kUserGroup), 0);
      ASSERT_EQ(::chown(path.c_str(), kUser, kUserGroup), 0);
      fs::permissions(path, fs::perms(0600));
      const std::string acl = reader_acl(kOther);
      ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
          << std::strerror(errno);
      ASSERT_EQ(::setxattr(path.c_str(), "user.note", "kept", 4, 0), 0) << std::strerror(errno);
      ASSERT_EQ(describe(stat_of(path)), describe({kUser, kUserGroup, 0640}));
      ASSERT_TRUE(may_read(named, path));
      ASSERT_FALSE(may_read(group_member, path));

      json::Json params = w.params;
      params[w.multi_edit ? "file_path" : "path"] = path.string();
      const Tool& tool = w.multi_edit ? static_cast<const Tool&>(*edit_tool) : *write_tool;
      Outcome got = run_as(writer, [&] { return outcome_of(tool, params); });
      EXPECT_EQ(got.text, fmt::format(fmt::runtime(w.done), path.string()));
      EXPECT_EQ(torvik::testing::read_file(path), w.content);
      const fs::path backup = folder / "f.txt.bak";
      for (const fs::path& kept : w.backup ? std::vector{path, backup} : std::vector{path}) {
        SCOPED_TRACE(kept.filename().string());
        EXPECT_EQ(acl_of(kept), acl);
        char note[16] = {};
        EXPECT_EQ(::getxattr(kept.c_str(), "user.note", note, sizeof note), 4);
        EXPECT_STREQ(note, "kept");
        EXPECT_EQ(describe(stat_of(kept)), describe({kUser, kUserGroup, 0640}));
        EXPECT_TRUE(may_read(named, kept));
        EXPECT_FALSE(may_read(group_member, kept));
      }
    }
  }
}

// A replacement that fails half way leaves the file as it was and no
// temporary file: a write past the file size limit fails with "File too
// large" after part of the new content went in.
TEST_F(KeptOwnerTest, AFailedReplacementLeavesTheFileAsItWas) {
  const Identity user{kUser, kUserGroup, {kUserGroup}};
  const std::string original = "old\n" + std::string(1000, 'o');
  const std::string longer = "new\n" + std::string(8000, 'n');
  int n = 0;
  for (bool multi_edit : {false, true}) {
    SCOPED_TRACE(multi_edit ? "multi_edit" : "write_file");
    fs::path folder = work() / fmt::format("limit-{}", n++);
    fs::path path = folder / "f.txt";
    torvik::testing::write_file(path, original);
    ASSERT_EQ(::chown(path.c_str(), kUser, kUserGroup), 0);
    fs::permissions(path, fs::perms(0664));
    fs::permissions(folder, fs::perms(0777));
    json::Json params = multi_edit
                            ? json::Json{{"file_path", path.string()}, {"edits", edit("old\n", longer)}}
                            : json::Json{{"path", path.string()}, {"content", longer}};
    const Tool& tool = multi_edit ? static_cast<const Tool&>(*edit_tool) : *write_tool;
    Outcome got = run_as(
        user, [&] { return outcome_of(tool, params); }, 4096);
    EXPECT_FALSE(got.answered);
    EXPECT_EQ(got.text, multi_edit ? "Failed to write file: File too large"
                                   : "Failed to write to temp file: File too large");
    EXPECT_EQ(torvik::testing::read_file(path), original);
    EXPECT_EQ(describe(stat_of(path)), describe({kUser, kUserGroup, 0664}));
    EXPECT_TRUE(temp_files(folder).empty());
  }
}

}  // namespace
}  // namespace torvik::tools::file
