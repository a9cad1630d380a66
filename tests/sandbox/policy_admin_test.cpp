#include "sandbox/policy_admin.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_profiles.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace torvik::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::FakeProfiles;
using torvik::testing::read_file;

class PolicyAdminTest : public ::testing::Test {
 protected:
  torvik::testing::TempHome home_;
  fs::path file_ = home_.root() / "sandbox_policies.toml";
  FakeProfiles fake_;

  // A folder below the temp root, created.
  std::string dir(const std::string& name) {
    fs::path p = home_.root() / name;
    fs::create_directories(p);
    return p.string();
  }

  SandboxPolicy policy(const std::string& name, std::vector<FsAllowEntry> entries = {}) {
    SandboxPolicy p = new_sandbox_policy(name);
    p.fs_allow = std::move(entries);
    return p;
  }

  SandboxPoliciesFile load() {
    auto file = load_sandbox_policies_file(file_);
    EXPECT_TRUE(file) << file.error().to_string();
    return file ? *file : SandboxPoliciesFile{};
  }

  // Makes the next save fail: the file's place is taken by a non-empty
  // folder, which no rename can replace.
  void break_save() {
    fs::remove(file_);
    fs::create_directories(file_ / "blocker");
  }
};

TEST_F(PolicyAdminTest, FirstPolicyBecomesTheDefaultAndASecondKeepsIt) {
  std::string data = dir("data");
  ASSERT_TRUE(create_sandbox_policy(file_, policy("one", {{data, "ro", true}}), fake_));
  ASSERT_TRUE(create_sandbox_policy(file_, policy("two"), fake_));
  SandboxPoliciesFile doc = load();
  EXPECT_EQ(doc.default_policy, "one");
  EXPECT_EQ(doc.policies.size(), 2u);
  EXPECT_TRUE(fake_.profiles.contains("juvo.sandbox.one"));
  EXPECT_TRUE(fake_.profiles.contains("juvo.sandbox.two"));
  EXPECT_EQ(fake_.grant_of("juvo.sandbox.one", data), (PathGrant{false, true}));
}

TEST_F(PolicyAdminTest, CreatingAnExistingNameChangesNothing) {
  ASSERT_TRUE(create_sandbox_policy(file_, policy("dev"), fake_));
  std::string before = read_file(file_);
  fake_.calls.clear();
  auto status = create_sandbox_policy(file_, policy("dev", {{dir("x"), "rw", true}}), fake_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Policy 'dev' already exists");
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_EQ(read_file(file_), before);
}

TEST_F(PolicyAdminTest, CreatingWithABadEntryChangesNothing) {
  struct Case {
    std::string path;
    std::string message;
  };
  std::string missing = (home_.root() / "missing").string();
  const Case cases[] = {
      {missing, "Path does not exist for sandbox policy: '" + missing + "'. Please create it first."},
      {"relative/dir", "sandbox policy fs_allow path must be absolute (got: 'relative/dir')"},
  };
  for (const Case& c : cases) {
    auto status =
        create_sandbox_policy(file_, policy("dev", {{dir("ok"), "rw", true}, {c.path, "rw", true}}), fake_);
    ASSERT_FALSE(status) << c.path;
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_TRUE(fake_.calls.empty()) << c.path;
    EXPECT_FALSE(fs::exists(file_)) << c.path;
  }
}

TEST_F(PolicyAdminTest, FailedGrantOfANewPolicyUndoesEverything) {
  std::vector<FsAllowEntry> entries = {
      {dir("a"), "rw", true}, {dir("b"), "ro", true}, {dir("c"), "rw", true}, {dir("d"), "rw", true}};
  fake_.fail_grant_number = 3;
  auto status = create_sandbox_policy(file_, policy("dev", entries), fake_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "SetNamedSecurityInfoW failed: 5");
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{
                             "ensure juvo.sandbox.dev",
                             "grant " + entries[0].path + " rw",
                             "grant " + entries[1].path + " ro",
                             "grant " + entries[2].path + " rw",
                             "revoke " + entries[1].path,
                             "revoke " + entries[0].path,
                             "delete juvo.sandbox.dev",
                         }));
  EXPECT_TRUE(fake_.grants.empty());
  EXPECT_TRUE(fake_.profiles.empty());
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(PolicyAdminTest, FailedReapplyUndoesOnlyWhatItAdded) {
  std::string kept = dir("kept");
  std::string changed = dir("changed");
  std::string added = dir("added");
  std::string failing = dir("failing");
  ASSERT_TRUE(
      create_sandbox_policy(file_, policy("dev", {{kept, "rw", true}, {changed, "ro", true}}), fake_));
  // The stored policy now asks for more than is granted.
  SandboxPoliciesFile doc = load();
  doc.policies.at("dev").fs_allow = {
      {kept, "rw", true}, {changed, "rw", false}, {added, "ro", true}, {failing, "rw", true}};
  ASSERT_TRUE(save_sandbox_policies_file(file_, doc));
  fake_.fail_grant_path = failing;

  auto status = apply_policy_acl(file_, "dev", fake_);
  ASSERT_FALSE(status);
  EXPECT_TRUE(fake_.profiles.contains("juvo.sandbox.dev"));
  EXPECT_EQ(fake_.grant_of("juvo.sandbox.dev", kept), (PathGrant{true, true}));
  EXPECT_EQ(fake_.grant_of("juvo.sandbox.dev", changed), (PathGrant{false, true}));
  EXPECT_FALSE(fake_.grant_of("juvo.sandbox.dev", added));
  EXPECT_FALSE(fake_.grant_of("juvo.sandbox.dev", failing));
}

TEST_F(PolicyAdminTest, ApplyAclOfAnUnknownPolicy) {
  auto status = apply_policy_acl(file_, "nope", fake_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Policy 'nope' does not exist");
}

TEST_F(PolicyAdminTest, DeletingTheDefaultMovesItAndDeletingTheLastClearsIt) {
  std::string data = dir("data");
  ASSERT_TRUE(create_sandbox_policy(file_, policy("a", {{data, "rw", true}}), fake_));
  ASSERT_TRUE(create_sandbox_policy(file_, policy("b"), fake_));
  ASSERT_TRUE(create_sandbox_policy(file_, policy("c"), fake_));
  ASSERT_TRUE(delete_sandbox_policy(file_, "a", fake_));
  SandboxPoliciesFile doc = load();
  ASSERT_TRUE(doc.default_policy);
  EXPECT_TRUE(*doc.default_policy == "b" || *doc.default_policy == "c") << *doc.default_policy;
  EXPECT_FALSE(fake_.grant_of("juvo.sandbox.a", data));
  EXPECT_FALSE(fake_.profiles.contains("juvo.sandbox.a"));
  ASSERT_TRUE(delete_sandbox_policy(file_, "b", fake_));
  ASSERT_TRUE(delete_sandbox_policy(file_, "c", fake_));
  doc = load();
  EXPECT_FALSE(doc.default_policy);
  EXPECT_TRUE(doc.policies.empty());

  auto status = delete_sandbox_policy(file_, "c", fake_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Policy 'c' does not exist");
}

TEST_F(PolicyAdminTest, DeleteStopsWhenTheProfileCannotBeFound) {
  ASSERT_TRUE(create_sandbox_policy(file_, policy("a"), fake_));
  std::string before = read_file(file_);
  fake_.fail_derive = true;
  EXPECT_FALSE(delete_sandbox_policy(file_, "a", fake_));
  EXPECT_EQ(read_file(file_), before);
}

TEST_F(PolicyAdminTest, AddingPaths) {
  std::string data = dir("data");
  ASSERT_TRUE(create_sandbox_policy(file_, policy("dev"), fake_));
  ASSERT_TRUE(add_policy_fs_path(file_, "dev", data, "RO", true, fake_));
  EXPECT_EQ(fake_.grant_of("juvo.sandbox.dev", data), (PathGrant{false, true}));

  auto again = add_policy_fs_path(file_, "dev", data, "rw", true, fake_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Path '" + data + "' already exists in policy");

  // The same folder written differently is another entry.
  ASSERT_TRUE(add_policy_fs_path(file_, "dev", data + "/", "w", false, fake_));
  EXPECT_EQ(load().policies.at("dev").fs_allow,
            (std::vector<FsAllowEntry>{{data, "RO", true}, {data + "/", "w", false}}));
}

TEST_F(PolicyAdminTest, APathThroughALinkIsStoredResolved) {
  std::string data = dir("data");
  fs::create_directories(fs::path(data) / "inner");
  fs::create_symlink(data, home_.root() / "link");
  const std::string link = (home_.root() / "link").string();
  ASSERT_TRUE(create_sandbox_policy(file_, policy("dev"), fake_));
  struct Case {
    std::string given;
    std::string stored;
  };
  const Case cases[] = {
      {link, data},                          // the link itself
      {link + "/inner", data + "/inner"},    // a link on the way
      {data + "/inner/", data + "/inner/"},  // no link: as given
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(add_policy_fs_path(file_, "dev", c.given, "rw", true, fake_));
    EXPECT_EQ(load().policies.at("dev").fs_allow.back().path, c.stored);
    // Either form of the same grant is already there.
    for (const std::string& form : {c.given, c.stored}) {
      auto again = add_policy_fs_path(file_, "dev", form, "ro", true, fake_);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), "Path '" + form + "' already exists in policy");
    }
  }
  // Removing by the text given when adding finds the resolved entry.
  ASSERT_TRUE(remove_policy_fs_path(file_, "dev", link, fake_));
  ASSERT_TRUE(remove_policy_fs_path(file_, "dev", data + "/inner", fake_));
  EXPECT_EQ(load().policies.at("dev").fs_allow, (std::vector<FsAllowEntry>{{data + "/inner/", "rw", true}}));
}

TEST_F(PolicyAdminTest, RefusedNewPathsChangeNothing) {
  ASSERT_TRUE(create_sandbox_policy(file_, policy("dev"), fake_));
  std::string before = read_file(file_);
  std::string data = dir("data");
  std::string missing = (home_.root() / "missing").string();
  struct Case {
    std::string policy;
    std::string path;
    std::string access;
    std::string message;
  };
  const Case cases[] = {
      {"nope", data, "rw", "Policy 'nope' does not exist"},
      {"dev", "rel/x", "rw", "Path must be absolute for sandbox policy (got: 'rel/x')"},
      {"dev", data, "readonly", "invalid access 'readonly' (use ro or rw)"},
      {"dev", data, "", "invalid access '' (use ro or rw)"},
      {"dev", data, " ro", "invalid access ' ro' (use ro or rw)"},
      {"dev", missing, "rw",
       "Path does not exist for sandbox policy: '" + missing + "'. Please create it first."},
  };
  for (const Case& c : cases) {
    fake_.calls.clear();
    auto status = add_policy_fs_path(file_, c.policy, c.path, c.access, true, fake_);
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_TRUE(fake_.calls.empty()) << c.message;
    EXPECT_EQ(read_file(file_), before) << c.message;
  }
  auto grant = grant_policy_path(policy("dev"), {"rel/x", "rw", true}, fake_);
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error().message(), "sandbox policy fs_allow path must be absolute (got: 'rel/x')");
}

TEST_F(PolicyAdminTest, RemovingAPathRemovesEveryEntryWithOneRevoke) {
  std::string data = dir("data");
  std::string other = dir("other");
  ASSERT_TRUE(create_sandbox_policy(
      file_, policy("dev", {{data, "rw", true}, {other, "ro", true}, {data, "ro", false}}), fake_));
  fake_.calls.clear();
  ASSERT_TRUE(remove_policy_fs_path(file_, "dev", data, fake_));
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"derive juvo.sandbox.dev", "revoke " + data}));
  EXPECT_EQ(load().policies.at("dev").fs_allow, (std::vector<FsAllowEntry>{{other, "ro", true}}));

  auto status = remove_policy_fs_path(file_, "dev", other + "/", fake_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Path '" + other + "/' not found in policy");
}

TEST_F(PolicyAdminTest, RevokingAVanishedFolderAsksNothing) {
  std::string gone = dir("gone");
  fs::remove(gone);
  EXPECT_TRUE(revoke_policy_path(policy("dev"), {gone, "rw", true}, fake_));
  torvik::testing::LogCapture logs;
  EXPECT_TRUE(revoke_policy_path(policy("dev"), {"rel", "rw", true}, fake_));
  EXPECT_TRUE(logs.has(log::Level::Warn, "skipping non-absolute path when revoking"));
  EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(PolicyAdminTest, FailedSaveOfANewPolicyRemovesItsGrantsAndProfile) {
  std::string data = dir("data");
  std::string extra = dir("extra");
  ASSERT_TRUE(create_sandbox_policy(file_, policy("keep", {{data, "rw", true}}), fake_));
  fake_.on_grant = [&] { break_save(); };
  EXPECT_FALSE(create_sandbox_policy(file_, policy("new", {{extra, "rw", true}}), fake_));
  EXPECT_FALSE(fake_.profiles.contains("juvo.sandbox.new"));
  EXPECT_FALSE(fake_.grant_of("juvo.sandbox.new", extra));
}

TEST_F(PolicyAdminTest, FailedSaveOfAnAddedPathRevokesIt) {
  std::string extra = dir("extra");
  ASSERT_TRUE(create_sandbox_policy(file_, policy("dev"), fake_));
  fake_.on_grant = [&] { break_save(); };
  EXPECT_FALSE(add_policy_fs_path(file_, "dev", extra, "rw", true, fake_));
  EXPECT_FALSE(fake_.grant_of("juvo.sandbox.dev", extra));
}

TEST_F(PolicyAdminTest, FailedSaveOfARemovalGrantsThePathAgain) {
  std::string data = dir("data");
  ASSERT_TRUE(create_sandbox_policy(file_, policy("dev", {{data, "ro", true}}), fake_));
  fake_.on_revoke = [&] { break_save(); };
  ASSERT_FALSE(remove_policy_fs_path(file_, "dev", data, fake_));
  EXPECT_EQ(fake_.grant_of("juvo.sandbox.dev", data), (PathGrant{false, true}));
}

TEST_F(PolicyAdminTest, FailedSaveOfADeletionAppliesThePolicyAgain) {
  std::string data = dir("data");
  ASSERT_TRUE(create_sandbox_policy(file_, policy("dev", {{data, "rw", false}}), fake_));
  fake_.on_revoke = [&] { break_save(); };
  ASSERT_FALSE(delete_sandbox_policy(file_, "dev", fake_));
  EXPECT_TRUE(fake_.profiles.contains("juvo.sandbox.dev"));
  EXPECT_EQ(fake_.grant_of("juvo.sandbox.dev", data), (PathGrant{true, false}));
}

TEST_F(PolicyAdminTest, NetworkChangeAloneGrantsNothing) {
  SandboxPolicy old_policy = policy("dev", {{dir("a"), "rw", true}, {dir("b"), "ro", false}});
  ASSERT_TRUE(apply_sandbox_policy(old_policy, fake_));
  SandboxPolicy new_policy = old_policy;
  new_policy.network_enabled = true;
  fake_.calls.clear();
  ASSERT_TRUE(set_policy_network(old_policy, new_policy, fake_));
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"ensure juvo.sandbox.dev"}));

  // Paths compare component by component: a doubled separator is the same
  // path, and a later entry for a path replaces the flags of an earlier one.
  SandboxPolicy respelled = old_policy;
  respelled.fs_allow[0].path = home_.root().string() + "//a";
  respelled.fs_allow.push_back({old_policy.fs_allow[1].path, "rw", false});
  respelled.fs_allow.push_back({old_policy.fs_allow[1].path, "ro", false});
  fake_.calls.clear();
  ASSERT_TRUE(set_policy_network(old_policy, respelled, fake_));
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"ensure juvo.sandbox.dev"}));
}

TEST_F(PolicyAdminTest, NetworkChangeWithAMissingNewFolderRestoresTheOldGrants) {
  std::string a = dir("a");
  std::string b = dir("b");
  std::string missing = (home_.root() / "missing").string();
  SandboxPolicy old_policy = policy("dev", {{a, "rw", true}, {b, "ro", true}});
  ASSERT_TRUE(apply_sandbox_policy(old_policy, fake_));
  SandboxPolicy new_policy = policy("dev", {{a, "ro", true}, {missing, "rw", true}});
  auto status = set_policy_network(old_policy, new_policy, fake_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "Path does not exist for sandbox policy: '" + missing + "'. Please create it first.");
  EXPECT_EQ(fake_.grant_of("juvo.sandbox.dev", a), (PathGrant{true, true}));
  EXPECT_EQ(fake_.grant_of("juvo.sandbox.dev", b), (PathGrant{false, true}));
}

TEST_F(PolicyAdminTest, NetworkChangeMovesGrantsToANewProfile) {
  std::string a = dir("a");
  SandboxPolicy old_policy = policy("dev", {{a, "rw", true}});
  ASSERT_TRUE(apply_sandbox_policy(old_policy, fake_));
  SandboxPolicy new_policy = old_policy;
  new_policy.profile_name = "custom";
  ASSERT_TRUE(set_policy_network(old_policy, new_policy, fake_));
  EXPECT_EQ(fake_.grant_of("custom", a), (PathGrant{true, true}));
  EXPECT_FALSE(fake_.grant_of("juvo.sandbox.dev", a));
  EXPECT_FALSE(fake_.profiles.contains("juvo.sandbox.dev"));

  // A failing revoke of the old grants puts the old profile back.
  SandboxPolicy third = old_policy;
  third.profile_name = "third";
  fake_.fail_revoke_path = a;
  auto status = set_policy_network(new_policy, third, fake_);
  ASSERT_FALSE(status);
  EXPECT_EQ(fake_.grant_of("custom", a), (PathGrant{true, true}));
  EXPECT_TRUE(fake_.profiles.contains("custom"));
  EXPECT_FALSE(fake_.profiles.contains("third"));
}

TEST(ProfileName, DerivedFromTheNameUnlessGiven) {
  SandboxPolicy p;
  p.name = "My Dev";
  EXPECT_EQ(policy_profile_name(p), "juvo.sandbox.My Dev");
  p.profile_name = "custom";
  EXPECT_EQ(policy_profile_name(p), "custom");
}

TEST(LinuxProfiles, GrantsCheckThePathAndChangeNothing) {
  torvik::testing::TempHome home;
  LinuxSandboxProfiles profiles;
  auto sid = profiles.ensure_appcontainer_profile("juvo.sandbox.dev");
  ASSERT_TRUE(sid);
  EXPECT_EQ(sid->profile_name, "juvo.sandbox.dev");
  auto before = fs::status(home.root()).permissions();
  EXPECT_TRUE(profiles.grant_path_access(*sid, home.root(), true, true));
  EXPECT_EQ(fs::status(home.root()).permissions(), before);
  auto missing = profiles.grant_path_access(*sid, home.root() / "missing", true, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorCode::NotFound));
  EXPECT_TRUE(profiles.revoke_path_access(*sid, home.root(), true));
  EXPECT_TRUE(profiles.delete_appcontainer_profile("juvo.sandbox.dev"));
  EXPECT_TRUE(profiles.delete_appcontainer_profile("juvo.sandbox.dev"));
}

}  // namespace
}  // namespace torvik::sandbox
