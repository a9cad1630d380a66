#include "tools/security/path_text.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvik::tools::security {
namespace {

TEST(PathTextTest, ExpandsVariablesInThreePasses) {
  const std::map<std::string, std::string, std::less<>> vars = {
      {"USERPROFILE", R"(C:\Users\me)"},
      {"HOME", "/home/me"},
      {"A", "x"},
      {"POINTER", "$HOME"},
      {"BAD", "\xff\xfe"},
      {"EMPTY", ""},
  };
  EnvironmentLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    const char* path;
    const char* expanded;
  };
  const std::vector<Case> cases = {
      {R"(%USERPROFILE%\Desktop\a.txt)", R"(C:\Users\me\Desktop\a.txt)"},
      {R"(%NO_SUCH_VARIABLE%\a.txt)", R"(%NO_SUCH_VARIABLE%\a.txt)"},
      {"$HOME/a", "/home/me/a"},
      {"${HOME}/a", "/home/me/a"},
      {"%A%%A%", "xx"},
      {"%NOPE%A%", "%NOPE%A%"},
      {"%POINTER%/x", "/home/me/x"},  // a later pass expands what an earlier one produced
      {"%BAD%/x", "%BAD%/x"},         // a value that is not UTF-8 is not used
      {"a%EMPTY%b", "ab"},
      {"$A_1/x", "$A_1/x"},
      {"$1/x", "$1/x"},
      {"${}/x", "${}/x"},
      {"plain/path", "plain/path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_environment_variables(c.path, lookup), c.expanded) << c.path;
  }
}

TEST(PathTextTest, TellsRelativeLookingPaths) {
  struct Case {
    const char* path;
    bool relative;
  };
  const std::vector<Case> cases = {
      {R"(docs\notes.txt)", true},
      {R"(..\other)", true},
      {"", true},
      {R"(\\server\share)", true},
      {"/etc", false},
      {R"(C:\x)", false},
      {R"(F:\x)", false},
      {R"(c:\x)", false},
      {R"(G:\x)", false},
      {"G:", false},
      {"a:b", false},
      {"\xc3\xa9:x", false},
      {"C/x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_relative(c.path), c.relative) << c.path;
  }
}

TEST(PathTextTest, ComparesLeadingComponents) {
  struct Case {
    const char* path;
    const char* prefix;
    const char* separators;
    bool starts;
  };
  const std::vector<Case> cases = {
      {R"(C:\Users\me\x)", R"(C:\Users)", "\\/", true},
      {R"(c:\Users\me)", R"(C:\Users)", "\\/", true},
      {R"(C:\users\me)", R"(C:\Users)", "\\/", false},
      {R"(C:\UsersX\a)", R"(C:\Users)", "\\/", false},
      {"C:/Users/me", R"(C:\Users)", "\\/", true},
      {R"(C:\Users)", R"(C:\Users)", "\\/", true},
      {R"(C:\Users\me\..\..\Windows)", R"(C:\Users)", "\\/", true},  // text only: resolve first
      {R"(D:\Users)", R"(C:\Users)", "\\/", false},
      {"C:Users", R"(C:\Users)", "\\/", false},
      {R"(C:\Windows\Temp\a)", R"(C:\Windows\Temp)", "\\/", true},
      {"/home/me/x", "/home/me", "/", true},
      {"/home/mex", "/home/me", "/", false},
      {R"(/home/me\x)", "/home/me", "/", false},
      {"/home/me/", "/home/me", "/", true},
      {"//home//me", "/home/me", "/", true},
      {"home/me", "/home/me", "/", false},
      {"/home", "/home/me", "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_starts_with(c.path, c.prefix, c.separators), c.starts) << c.path << " vs " << c.prefix;
  }
}

TEST(PathTextTest, NormalisesAbsolutePathsLexically) {
  struct Case {
    const char* path;
    const char* normal;
  };
  const std::vector<Case> cases = {
      {R"(C:\Users\me\..\..\Windows\System32)", R"(C:\Windows\System32)"},
      {"c:/windows/./system32/", R"(c:\windows\system32)"},
      {R"(C:\..\..)", R"(C:\)"},
      {"/home/u/../../etc/passwd", "/etc/passwd"},
      {"/../etc", "/etc"},
      {"//usr///bin/.", "/usr/bin"},
      {"/", "/"},
      {"docs/../x", "docs/../x"},
      {R"(..\Windows)", R"(..\Windows)"},
      {"C:rel", "C:rel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_absolute_lexically(c.path), c.normal) << c.path;
  }
}

}  // namespace
}  // namespace torvik::tools::security
