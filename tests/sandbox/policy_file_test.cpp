#include "sandbox/policy_file.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "sandbox/profiles.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace torvik::sandbox {
namespace {

namespace fs = std::filesystem;
using torvik::testing::read_file;
using torvik::testing::write_file;

class PolicyFileTest : public ::testing::Test {
 protected:
  torvik::testing::TempHome home_;
  fs::path file_ = home_.root() / "policies" / "sandbox_policies.toml";

  Result<SandboxPoliciesFile> load_text(const std::string& text) {
    write_file(file_, text);
    return load_sandbox_policies_file(file_);
  }
};

TEST_F(PolicyFileTest, PathIsInTheBaseDirectory) {
  auto base = config::base_dir();
  ASSERT_TRUE(base) << base.error().to_string();
  EXPECT_EQ(sandbox_policies_path(), *base / "sandbox_policies.toml");
}

TEST_F(PolicyFileTest, MissingFileIsAnEmptyPolicySet) {
  auto file = load_sandbox_policies_file(file_);
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->version, 0u);
  EXPECT_FALSE(file->default_policy);
  EXPECT_TRUE(file->policies.empty());
  auto names = list_sandbox_policy_names(file_);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  auto found = find_sandbox_policy(file_, "dev");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(PolicyFileTest, EmptyFileGivesTheDefaults) {
  auto file = load_text("");
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(*file, SandboxPoliciesFile{});
}

TEST_F(PolicyFileTest, PolicyWithOnlyANameTakesTheRecordDefaults) {
  auto file = load_text("[policies.dev]\nname = \"dev\"\n");
  ASSERT_TRUE(file) << file.error().to_string();
  ASSERT_EQ(file->policies.size(), 1u);
  const SandboxPolicy& p = file->policies.at("dev");
  EXPECT_EQ(p.name, "dev");
  EXPECT_EQ(p.profile_name, "");
  EXPECT_FALSE(p.network_enabled);
  EXPECT_TRUE(p.fs_allow.empty());
  EXPECT_TRUE(p.sandboxed_tools.empty());
}

TEST_F(PolicyFileTest, EntryWithOnlyAPathIsReadWriteAndInherited) {
  auto file = load_text("[policies.dev]\nname = \"dev\"\n[[policies.dev.fs_allow]]\npath = \"/data\"\n");
  ASSERT_TRUE(file) << file.error().to_string();
  ASSERT_EQ(file->policies.at("dev").fs_allow.size(), 1u);
  EXPECT_EQ(file->policies.at("dev").fs_allow[0], (FsAllowEntry{"/data", "rw", true}));
}

TEST_F(PolicyFileTest, UnreadableFilesFailAsAWhole) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  const Case cases[] = {
      {"[policies.dev]\nprofile_name = \"x\"\n", "name"},
      {"[policies.dev]\nname = \"dev\"\n[[policies.dev.fs_allow]]\naccess = \"ro\"\n", "path"},
      {"version = -1\n", "version"},
      {"version = 4294967296\n", "version"},
      {"version = \"1\"\n", "version"},
      {"[policies.dev]\nname = \"dev\"\nnetwork_enabled = \"yes\"\n", "network_enabled"},
      {"[policies.dev]\nname = \"dev\"\nsandboxed_tools = [\"shell\", 1]\n", "sandboxed_tools"},
      {"[policies.dev]\nname = \"dev\"\nname = \"again\"\n", "line 3"},
      {"default_policy = 3\n", "default_policy"},
      {"policies = 3\n", "policies"},
  };
  for (const Case& c : cases) {
    auto file = load_text(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_NE(file.error().to_string().find(c.message_part), std::string::npos)
        << c.text << " -> " << file.error().to_string();
    auto names = list_sandbox_policy_names(file_);
    EXPECT_FALSE(names) << c.text;
  }
}

TEST_F(PolicyFileTest, AFolderInPlaceOfTheFileIsAReadError) {
  fs::create_directories(file_);
  EXPECT_FALSE(load_sandbox_policies_file(file_));
}

TEST_F(PolicyFileTest, TextThatIsNotUtf8IsAReadError) {
  auto file = load_text("[policies.dev]\nname = \"d\xff\"\n");
  EXPECT_FALSE(file);
}

TEST_F(PolicyFileTest, EmptyFileIsWrittenWithAnEmptyPoliciesTable) {
  ASSERT_TRUE(save_sandbox_policies_file(file_, SandboxPoliciesFile{}));
  EXPECT_EQ(read_file(file_), "version = 0\n\n[policies]\n");
  auto back = load_sandbox_policies_file(file_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, SandboxPoliciesFile{});
}

TEST_F(PolicyFileTest, WrittenLayout) {
  SandboxPoliciesFile file;
  file.version = 7;
  file.default_policy = "dev";
  SandboxPolicy p;
  p.name = "dev";
  p.network_enabled = true;
  p.fs_allow = {{"/data/a \"q\"", "ro", true}, {"/data/b", "rw", false}};
  p.sandboxed_tools = {"shell", "find"};
  file.policies.emplace("dev", p);
  ASSERT_TRUE(save_sandbox_policies_file(file_, file));
  EXPECT_EQ(read_file(file_),
            "version = 7\n"
            "default_policy = \"dev\"\n"
            "\n"
            "[policies.dev]\n"
            "name = \"dev\"\n"
            "profile_name = \"\"\n"
            "network_enabled = true\n"
            "sandboxed_tools = [\n"
            "    \"shell\",\n"
            "    \"find\",\n"
            "]\n"
            "\n"
            "[[policies.dev.fs_allow]]\n"
            "path = \"/data/a \\\"q\\\"\"\n"
            "access = \"ro\"\n"
            "inherit = true\n"
            "\n"
            "[[policies.dev.fs_allow]]\n"
            "path = \"/data/b\"\n"
            "access = \"rw\"\n"
            "inherit = false\n");
  auto back = load_sandbox_policies_file(file_);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, file);
}

TEST_F(PolicyFileTest, PolicyWithoutGrantsWritesAnEmptyInlineArray) {
  SandboxPoliciesFile file;
  SandboxPolicy p;
  p.name = "only";
  p.sandboxed_tools = {"shell"};
  file.policies.emplace("only", p);
  ASSERT_TRUE(save_sandbox_policies_file(file_, file));
  EXPECT_EQ(read_file(file_),
            "version = 0\n\n[policies.only]\nname = \"only\"\nprofile_name = \"\"\nnetwork_enabled = false\n"
            "fs_allow = []\nsandboxed_tools = [\"shell\"]\n");
}

TEST_F(PolicyFileTest, KeysThatAreNotBareAreQuotedAndReadBack) {
  SandboxPoliciesFile file;
  SandboxPolicy p = new_sandbox_policy("my policy.x");
  p.fs_allow = {{"/srv", "ro", true}};
  file.policies.emplace(p.name, p);
  ASSERT_TRUE(save_sandbox_policies_file(file_, file));
  std::string text = read_file(file_);
  EXPECT_NE(text.find("[policies.\"my policy.x\"]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[[policies.\"my policy.x\".fs_allow]]\n"), std::string::npos) << text;
  auto back = load_sandbox_policies_file(file_);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, file);
}

TEST_F(PolicyFileTest, HandWrittenFileIsRewrittenWithoutCommentsOrUnknownKeys) {
  auto loaded = load_text(
      "# my policies\n"
      "version = 7\n"
      "extra = \"dropped\"\n"
      "[policies.work]\n"
      "sandboxed_tools = [\"shell\"]  # trailing comment\n"
      "name = \"work\"\n"
      "colour = \"blue\"\n"
      "[[policies.work.fs_allow]]\n"
      "inherit = false\n"
      "path = \"/home/u\"\n"
      "note = 1\n");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_TRUE(save_sandbox_policies_file(file_, *loaded));
  std::string text = read_file(file_);
  EXPECT_EQ(text.find('#'), std::string::npos) << text;
  EXPECT_EQ(text.find("extra"), std::string::npos) << text;
  EXPECT_EQ(text.find("colour"), std::string::npos) << text;
  EXPECT_EQ(text.find("note"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("version = 7\n")) << text;
  auto again = load_sandbox_policies_file(file_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
  EXPECT_EQ(again->policies.at("work").fs_allow[0], (FsAllowEntry{"/home/u", "rw", false}));
}

TEST_F(PolicyFileTest, SaveCreatesMissingParentFolders) {
  fs::path deep = home_.root() / "a" / "b" / "c" / "sandbox_policies.toml";
  ASSERT_TRUE(save_sandbox_policies_file(deep, SandboxPoliciesFile{}));
  EXPECT_TRUE(fs::is_regular_file(deep));
}

TEST_F(PolicyFileTest, LookupUsesTheKeyNotTheName) {
  ASSERT_TRUE(load_text("[policies.a]\nname = \"b\"\n"));
  auto by_key = find_sandbox_policy(file_, "a");
  ASSERT_TRUE(by_key);
  ASSERT_TRUE(*by_key);
  EXPECT_EQ((*by_key)->name, "b");
  EXPECT_EQ(policy_profile_name(**by_key), "juvo.sandbox.b");
  auto by_name = find_sandbox_policy(file_, "b");
  ASSERT_TRUE(by_name);
  EXPECT_FALSE(*by_name);
  auto names = list_sandbox_policy_names(file_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"a"});
}

TEST_F(PolicyFileTest, NewPolicyListsTheDefaultToolsAndSavesThemOnePerLine) {
  SandboxPolicy p = new_sandbox_policy("dev");
  const std::vector<std::string> expected = {"shell",
                                             "read_file_by_lines",
                                             "read_file_by_bytes",
                                             "write_file",
                                             "list_files",
                                             "find",
                                             "bash_output",
                                             "kill_bash",
                                             "windows-scrape",
                                             "windows-click",
                                             "windows-key",
                                             "windows-drag",
                                             "windows-scroll",
                                             "windows-type",
                                             "windows-explorer",
                                             "windows-clipboard",
                                             "windows-wait",
                                             "windows-window-manager",
                                             "windows-launch",
                                             "web_search",
                                             "web_fetch"};
  EXPECT_EQ(p.sandboxed_tools, expected);
  EXPECT_EQ(p.name, "dev");
  EXPECT_EQ(p.profile_name, "");
  EXPECT_FALSE(p.network_enabled);
  EXPECT_TRUE(p.fs_allow.empty());

  SandboxPoliciesFile file;
  file.policies.emplace("dev", p);
  ASSERT_TRUE(save_sandbox_policies_file(file_, file));
  std::string lines = "sandboxed_tools = [\n";
  for (const auto& tool : expected) lines += "    \"" + tool + "\",\n";
  lines += "]\n";
  EXPECT_NE(read_file(file_).find(lines), std::string::npos) << read_file(file_);
}

TEST(FsAccess, AccessTexts) {
  struct Case {
    const char* text;
    std::optional<bool> new_entry;  // nullopt: refused for a new entry
    bool stored;                    // writable flag of a stored entry
  };
  const Case cases[] = {
      {"ro", false, false},         {"RO", false, false},
      {"Read", false, false},       {"r", false, false},
      {"rw", true, true},           {"RW", true, true},
      {"write", true, true},        {"W", true, true},
      {" ro", std::nullopt, false}, {"readonly", std::nullopt, false},
      {"", std::nullopt, false},    {"rwx", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(new_entry_access_writable(c.text), c.new_entry) << "'" << c.text << "'";
    torvik::testing::LogCapture logs;
    EXPECT_EQ(parse_fs_access(c.text, "/srv/x"), c.stored) << "'" << c.text << "'";
    bool warned = logs.has(log::Level::Warn, "/srv/x");
    EXPECT_EQ(warned, !c.new_entry.has_value()) << "'" << c.text << "'";
  }
  auto refused = invalid_access_error("readonly");
  EXPECT_EQ(refused.error().message(), "invalid access 'readonly' (use ro or rw)");
}

TEST(FsAccess, AbsoluteEntriesSkipRelativePathsWithAWarning) {
  torvik::testing::LogCapture logs("torvik::sandbox::sandbox_policies");
  std::vector<FsAllowEntry> entries = {{"/data", "ro", true},
                                       {"relative/dir", "rw", true},
                                       {"/tmp/w", "rw", false},
                                       {"C:\\Users", "rw", true}};
  auto out = absolute_fs_allow_entries(entries);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], std::make_pair(fs::path("/data"), false));
  EXPECT_EQ(out[1], std::make_pair(fs::path("/tmp/w"), true));
  EXPECT_EQ(logs.count(log::Level::Warn, "skipping relative path - paths must be absolute"), 2u);
  EXPECT_TRUE(logs.has(log::Level::Warn, "relative/dir"));
}

}  // namespace
}  // namespace torvik::sandbox
