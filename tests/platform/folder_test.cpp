#include "platform/folder.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;

// root/
//   inside/                the folder opened
//     sub/file.txt
//     to_sub ->            sub               (stays inside)
//     to_file ->           sub/file.txt
//     up ->                ../outside        (leads out by "..")
//     abs ->               root/outside      (leads out, absolute)
//     dangling ->          ../outside/absent (leads out, target missing)
//     dangling_in ->       sub/absent        (stays inside, target missing)
//   outside/secret.txt
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(temp_.root());
    inside_ = root_ / "inside";
    outside_ = root_ / "outside";
    testing::write_file(inside_ / "sub" / "file.txt", "in");
    testing::write_file(outside_ / "secret.txt", "secret");
    fs::create_directory_symlink("sub", inside_ / "to_sub");
    fs::create_symlink("sub/file.txt", inside_ / "to_file");
    fs::create_directory_symlink("../outside", inside_ / "up");
    fs::create_directory_symlink(outside_, inside_ / "abs");
    fs::create_symlink("../outside/absent", inside_ / "dangling");
    fs::create_symlink("sub/absent", inside_ / "dangling_in");
    auto opened = Folder::open(inside_);
    ASSERT_TRUE(opened) << opened.error().to_string();
    folder_ = std::move(*opened);
  }

  // What the outside folder holds, names only.
  std::vector<std::string> outside_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside_))
      names.push_back(entry.path().filename().string());
    return names;
  }

  testing::TempHome temp_;
  fs::path root_, inside_, outside_;
  Folder folder_;
};

TEST_F(FolderTest, OpensStayBeneathTheFolder) {
  enum class Verdict { Opens, LeadsOut, IsLink, Missing };
  struct Case {
    std::string path;
    LastLink last;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {"sub/file.txt", LastLink::Refuse, Verdict::Opens},
      {"to_sub/file.txt", LastLink::Refuse, Verdict::Opens},  // a link before the last name stays inside
      {"to_file", LastLink::Follow, Verdict::Opens},
      {"to_file", LastLink::Refuse, Verdict::IsLink},
      {"sub/../sub/file.txt", LastLink::Follow, Verdict::Opens},
      {"../outside/secret.txt", LastLink::Follow, Verdict::LeadsOut},
      {"sub/../../outside/secret.txt", LastLink::Follow, Verdict::LeadsOut},
      {(outside_ / "secret.txt").string(), LastLink::Follow, Verdict::LeadsOut},
      {"up/secret.txt", LastLink::Follow, Verdict::LeadsOut},
      {"abs/secret.txt", LastLink::Follow, Verdict::LeadsOut},
      {"abs/secret.txt", LastLink::Refuse, Verdict::LeadsOut},
      {"sub/missing.txt", LastLink::Follow, Verdict::Missing},
  };
  for (const auto& c : cases) {
    auto opened = folder_.open_read(c.path, c.last);
    switch (c.verdict) {
      case Verdict::Opens: {
        ASSERT_TRUE(opened) << c.path << ": " << opened.error().to_string();
        char buffer[8];
        auto n = opened->read(buffer, sizeof buffer);
        ASSERT_TRUE(n) << c.path;
        EXPECT_EQ(std::string(buffer, *n), "in") << c.path;
        break;
      }
      case Verdict::LeadsOut:
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error().code(), ErrorCode::Refused) << c.path;
        EXPECT_EQ(opened.error().message(), kLeadsOutOfFolder) << c.path;
        break;
      case Verdict::IsLink:
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error().code(), ErrorCode::Refused) << c.path;
        EXPECT_EQ(opened.error().message(), kLastComponentIsLink) << c.path;
        break;
      case Verdict::Missing:
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error().code(), ErrorCode::NotFound) << c.path;
        break;
    }
  }
}

TEST_F(FolderTest, WritesNeverCreateOrChangeAnythingOutside) {
  // Every way of writing, through every link that leads out.
  using Open = Result<File> (Folder::*)(const fs::path&, LastLink) const;
  const std::pair<const char*, Open> opens[] = {
      {"open_write", &Folder::open_write},
      {"open_append", &Folder::open_append},
      {"create_truncate", &Folder::create_truncate},
  };
  for (const char* path : {"dangling", "up/secret.txt", "abs/secret.txt", "up/new.txt", "abs/new.txt"}) {
    for (LastLink last : {LastLink::Follow, LastLink::Refuse}) {
      for (const auto& [name, open] : opens) {
        auto opened = (folder_.*open)(path, last);
        EXPECT_FALSE(opened) << name << " " << path;
      }
      auto kept = folder_.open_or_create(path, last, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_FALSE(kept) << path;
    }
    auto created = folder_.create_new(path);
    EXPECT_FALSE(created && *created) << path;
    EXPECT_FALSE(folder_.create_directories(fs::path(path) / "deeper")) << path;
  }
  EXPECT_FALSE(folder_.rename("sub/file.txt", "up/moved.txt"));
  EXPECT_FALSE(folder_.rename("up/secret.txt", "sub/stolen.txt"));
  EXPECT_FALSE(folder_.remove("up/secret.txt"));
  EXPECT_EQ(outside_names(), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(testing::read_file(outside_ / "secret.txt"), "secret");
  EXPECT_EQ(testing::read_file(inside_ / "sub/file.txt"), "in");
}

TEST_F(FolderTest, ALinkThatStaysInsideIsFollowedOnlyWhenAsked) {
  auto followed = folder_.open_append("dangling_in", LastLink::Follow);
  ASSERT_TRUE(followed) << followed.error().to_string();
  ASSERT_TRUE(followed->write_all("new"));
  EXPECT_EQ(testing::read_file(inside_ / "sub/absent"), "new");

  auto refused = folder_.create_truncate("to_file", LastLink::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kLastComponentIsLink);
  EXPECT_EQ(testing::read_file(inside_ / "sub/file.txt"), "in");

  // Exclusive creation takes a link at the name as taken, never following it.
  auto taken = folder_.create_new("dangling_in");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->has_value());
}

TEST_F(FolderTest, InfoTellsWhatIsThereWithoutFollowingWhenAsked) {
  auto file = folder_.info("to_file", LastLink::Follow);
  ASSERT_TRUE(file && *file);
  EXPECT_TRUE((*file)->regular);
  auto link = folder_.info("to_file", LastLink::Refuse);
  ASSERT_TRUE(link && *link);
  EXPECT_FALSE((*link)->regular);
  auto missing = folder_.info("sub/none", LastLink::Follow);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto out = folder_.info("abs/secret.txt", LastLink::Follow);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::Refused);
}

TEST_F(FolderTest, ListsItsEntriesWithTheirOwnKinds) {
  auto entries = folder_.entries();
  ASSERT_TRUE(entries) << entries.error().to_string();
  std::map<std::string, EntryKind> kinds;
  for (const auto& entry : *entries) kinds[entry.name] = entry.kind;
  EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{"sub", EntryKind::Directory},
                                                     {"to_sub", EntryKind::Link},
                                                     {"to_file", EntryKind::Link},
                                                     {"up", EntryKind::Link},
                                                     {"abs", EntryKind::Link},
                                                     {"dangling", EntryKind::Link},
                                                     {"dangling_in", EntryKind::Link}}));
  auto sub = folder_.open_folder("sub", LastLink::Refuse);
  ASSERT_TRUE(sub);
  auto files = sub->entries();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "file.txt");
  EXPECT_EQ((*files)[0].kind, EntryKind::Regular);
}

TEST_F(FolderTest, AFolderLinkIsOpenedOnlyWhenFollowed) {
  auto followed = folder_.open_folder("to_sub");
  ASSERT_TRUE(followed) << followed.error().to_string();
  auto refused = folder_.open_folder("to_sub", LastLink::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kLastComponentIsLink);
  auto out = folder_.open_folder("up");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), kLeadsOutOfFolder);
  // A file where a folder is asked for is no link.
  auto file = folder_.open_folder("sub/file.txt", LastLink::Refuse);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().message(), kLastComponentIsLink);
}

TEST_F(FolderTest, EntryInfoReadsWhatAnEntryNames) {
  // Following reads what the link names, wherever it leads; metadata only.
  struct Case {
    std::string name;
    LastLink last;
    bool ok, regular, directory;
  };
  const Case cases[] = {
      {"sub", LastLink::Refuse, true, false, true},        {"to_file", LastLink::Follow, true, true, false},
      {"to_file", LastLink::Refuse, true, false, false},   {"abs", LastLink::Follow, true, false, true},
      {"dangling", LastLink::Follow, false, false, false}, {"dangling", LastLink::Refuse, true, false, false},
  };
  for (const auto& c : cases) {
    auto info = folder_.entry_info(c.name, c.last);
    ASSERT_EQ(info.has_value(), c.ok) << c.name;
    if (!info) continue;
    EXPECT_EQ(info->regular, c.regular) << c.name;
    EXPECT_EQ(info->directory, c.directory) << c.name;
  }
  auto file = folder_.entry_info("to_file", LastLink::Follow);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->modified, fs::last_write_time(inside_ / "sub/file.txt"));
}

TEST_F(FolderTest, TellsTheKernelsMadeUpFileSystems) {
  EXPECT_FALSE(folder_.on_kernel_file_system());
  auto proc = Folder::open("/proc/self");
  ASSERT_TRUE(proc);
  EXPECT_TRUE(proc->on_kernel_file_system());
}

TEST_F(FolderTest, CreatesRenamesAndRemovesBeneath) {
  ASSERT_TRUE(folder_.create_directories("a/b/c"));
  EXPECT_TRUE(fs::is_directory(inside_ / "a/b/c"));
  ASSERT_TRUE(folder_.create_directories("a/b"));  // already there
  auto blocked = folder_.create_directories("sub/file.txt/x");
  EXPECT_FALSE(blocked);

  auto created = folder_.create_new("a/b/c/new.txt", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(created && *created);
  ASSERT_TRUE((*created)->write_all("data"));
  ASSERT_TRUE((*created)->close());
  EXPECT_EQ(fs::status(inside_ / "a/b/c/new.txt").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  auto again = folder_.create_new("a/b/c/new.txt");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());

  // A rename replaces a link at the new name instead of writing through it.
  ASSERT_TRUE(folder_.rename("a/b/c/new.txt", "dangling"));
  EXPECT_FALSE(fs::is_symlink(inside_ / "dangling"));
  EXPECT_EQ(testing::read_file(inside_ / "dangling"), "data");
  EXPECT_EQ(outside_names(), std::vector<std::string>{"secret.txt"});

  ASSERT_TRUE(folder_.remove("dangling"));
  EXPECT_FALSE(fs::exists(inside_ / "dangling"));
  auto gone = folder_.remove("dangling");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), ErrorCode::NotFound);
}

TEST_F(FolderTest, AFolderOpenedStaysTheFolderItWas) {
  // The handle keeps naming the folder it opened after its name is taken
  // over by a link, so later opens beneath it cannot be redirected.
  auto sub = folder_.open_folder("sub");
  ASSERT_TRUE(sub);
  auto before = sub->identity();
  ASSERT_TRUE(before);
  fs::rename(inside_ / "sub", inside_ / "sub_moved");
  fs::create_directory_symlink(outside_, inside_ / "sub");
  auto opened = sub->open_read("file.txt", LastLink::Refuse);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto after = sub->identity();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  EXPECT_FALSE(folder_.open_folder("sub"));  // by name it now leads out
}

}  // namespace
}  // namespace torvik::platform
