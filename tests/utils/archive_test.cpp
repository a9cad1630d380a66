#include "utils/archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "support/zip_writer.h"

namespace torvik::archive {
namespace {

namespace fs = std::filesystem;
using testing::ZipFixtureEntry;
using Kind = ZipFixtureEntry::Kind;

std::vector<Entry> all_entries(Reader& reader) {
  std::vector<Entry> out;
  for (;;) {
    auto entry = reader.next();
    EXPECT_TRUE(entry) << entry.error().to_string();
    if (!entry || !*entry) break;
    out.push_back(**entry);
  }
  return out;
}

// Entries come in the central directory's order with their kinds and
// encryption flags, whatever their names.
TEST(ArchiveReader, ZipEntriesInDirectoryOrder) {
  testing::TempHome home;
  fs::path zip = home.work() / "a.zip";
  testing::ZipWriter::write(zip,
                            {
                                {.name = "z.txt", .data = "zzz"},
                                {.name = "dir/", .kind = Kind::Directory, .method = 0},
                                {.name = "link", .data = "z.txt", .kind = Kind::SymbolicLink, .method = 0},
                                {.name = "../up", .data = "u", .method = 0},
                                {.name = "secret", .data = "s", .method = 0, .encrypted = true},
                            });
  auto reader = Reader::open(zip, Format::Zip);
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto entries = all_entries(*reader);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, "z.txt");
  EXPECT_EQ(entries[0].type, EntryType::File);
  EXPECT_EQ(entries[1].type, EntryType::Directory);
  EXPECT_EQ(entries[2].type, EntryType::SymbolicLink);
  EXPECT_EQ(entries[3].name, "../up");
  EXPECT_FALSE(entries[3].encrypted);
  EXPECT_TRUE(entries[4].encrypted);
}

TEST(ArchiveReader, ExtractsFilesAndFoldersWithMissingParents) {
  testing::TempHome home;
  fs::path zip = home.work() / "a.zip";
  std::string big(200000, 'q');
  testing::ZipWriter::write(zip, {
                                     {.name = "lib/x.py", .data = "print(1)\n"},
                                     {.name = "empty/", .kind = Kind::Directory, .method = 0},
                                     {.name = "big.bin", .data = big},
                                     {.name = "stored.txt", .data = "stored", .method = 0},
                                 });
  fs::path out = home.work() / "out";
  fs::create_directories(out);
  auto reader = Reader::open(zip, Format::Zip);
  ASSERT_TRUE(reader);
  while (auto entry = reader->next().value()) {
    auto extracted = reader->extract_current(out, entry->name);
    ASSERT_TRUE(extracted) << entry->name << ": " << extracted.error().to_string();
  }
  EXPECT_EQ(testing::read_file(out / "lib/x.py"), "print(1)\n");
  EXPECT_TRUE(fs::is_directory(out / "empty"));
  EXPECT_EQ(testing::read_file(out / "big.bin"), big);
  EXPECT_EQ(testing::read_file(out / "stored.txt"), "stored");
}

// The second line of defence: even a name the caller passes on unchecked
// cannot climb out of the folder, and nothing is written through a link.
TEST(ArchiveReader, ExtractionRefusesClimbingAndLinks) {
  testing::TempHome home;
  fs::path zip = home.work() / "a.zip";
  testing::ZipWriter::write(zip, {
                                     {.name = "../up", .data = "u", .method = 0},
                                     {.name = "via/inside", .data = "i", .method = 0},
                                 });
  fs::path out = home.work() / "out";
  fs::create_directories(out);
  fs::create_directories(home.work() / "elsewhere");
  fs::create_directory_symlink(home.work() / "elsewhere", out / "via");
  auto reader = Reader::open(zip, Format::Zip);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->next().value());
  EXPECT_FALSE(reader->extract_current(out, "../up"));
  EXPECT_FALSE(fs::exists(home.work() / "up"));
  ASSERT_TRUE(reader->next().value());
  EXPECT_FALSE(reader->extract_current(out, "via/inside"));
  EXPECT_FALSE(fs::exists(home.work() / "elsewhere" / "inside"));
}

// Links above the destination (a home folder reached through a link) are
// the user's own business and do not stop the extraction.
TEST(ArchiveReader, DestinationReachedThroughALink) {
  testing::TempHome home;
  fs::path zip = home.work() / "a.zip";
  testing::ZipWriter::write(zip, {{.name = "sub/f.txt", .data = "f"}});
  fs::create_directories(home.work() / "real" / "dest");
  fs::create_directory_symlink(home.work() / "real", home.work() / "alias");
  auto reader = Reader::open(zip, Format::Zip);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->next().value());
  auto extracted = reader->extract_current(home.work() / "alias" / "dest", "sub/f.txt");
  ASSERT_TRUE(extracted) << extracted.error().to_string();
  EXPECT_EQ(testing::read_file(home.work() / "real" / "dest" / "sub" / "f.txt"), "f");
}

TEST(ArchiveReader, UnknownCompressionMethod) {
  testing::TempHome home;
  fs::path zip = home.work() / "a.zip";
  testing::ZipWriter::write(zip, {{.name = "odd.bin", .data = "xyz", .method = 77}});
  fs::path out = home.work() / "out";
  fs::create_directories(out);
  auto reader = Reader::open(zip, Format::Zip);
  ASSERT_TRUE(reader);
  auto entry = reader->next();
  ASSERT_TRUE(entry && *entry);
  auto extracted = reader->extract_current(out, "odd.bin");
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().message(), "Compression method not supported");
  EXPECT_TRUE(extracted.error().is(ErrorCode::Unavailable));
}

TEST(ArchiveReader, OpenFailures) {
  testing::TempHome home;
  auto missing = Reader::open(home.work() / "missing.zip", Format::Zip);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorCode::NotFound)) << missing.error().to_string();

  testing::write_file(home.work() / "junk.zip", std::string(1000, 'j'));
  auto junk = Reader::open(home.work() / "junk.zip", Format::Zip);
  if (junk) {
    EXPECT_FALSE(junk->next());
  } else {
    EXPECT_FALSE(junk.error().message().empty());
  }
}

}  // namespace
}  // namespace torvik::archive
