#include "tools/windows/key_combination.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input_timeline.h"

namespace torvik::tools::windows {
namespace {

using testing::InputTimeline;
using Keys = std::vector<std::pair<std::string, VirtualKey>>;
using Mods = std::vector<KeyModifier>;

TEST(KeyCombinationTest, ParsesNamesModifiersAndCase) {
  struct Case {
    std::string text;
    Mods modifiers;
    Keys main_keys;
  };
  const std::vector<Case> cases = {
      {"ctrl+c", {KeyModifier::Ctrl}, {{"c", {0x43}}}},
      {"Ctrl + C", {KeyModifier::Ctrl}, {{"c", {0x43}}}},
      {"CTRL+c", {KeyModifier::Ctrl}, {{"c", {0x43}}}},
      // "menu" is a modifier name before it could be a key; the Apps key is "apps".
      {"menu+apps", {KeyModifier::Alt}, {{"apps", {0x5D}}}},
      {"ctrl+shift", {KeyModifier::Ctrl, KeyModifier::Shift}, {}},
      {"ctrl", {KeyModifier::Ctrl}, {}},
      {"shift+shift+a", {KeyModifier::Shift, KeyModifier::Shift}, {{"a", {0x41}}}},
      {"lctrl+rctrl+lalt+altgr+rshift+cmd",
       {KeyModifier::LeftCtrl, KeyModifier::RightCtrl, KeyModifier::LeftAlt, KeyModifier::RightAlt,
        KeyModifier::RightShift, KeyModifier::Win},
       {}},
      {"alt+f4", {KeyModifier::Alt}, {{"f4", {0x73}}}},
      {"f1+f24+7", {}, {{"f1", {0x70}}, {"f24", {0x87}}, {"7", {0x37}}}},
      {"numpad0+num9+plus+minus",
       {},
       {{"numpad0", {0x60}}, {"num9", {0x69}}, {"plus", {0x6B}}, {"minus", {0x6D}}}},
      {"enter+return+esc+pgdn",
       {},
       {{"enter", {0x0D}}, {"return", {0x0D}}, {"esc", {0x1B}}, {"pgdn", {0x22}}}},
      {"ctrl+,+.+/+`+[+\\+]+'+;+=+-",
       {KeyModifier::Ctrl},
       {{",", {0xBC}},
        {".", {0xBE}},
        {"/", {0xBF}},
        {"`", {0xC0}},
        {"[", {0xDB}},
        {"\\", {0xDC}},
        {"]", {0xDD}},
        {"'", {0xDE}},
        {";", {0xBA}},
        {"=", {0xBB}},
        {"-", {0xBD}}}},
      {"browser_home+volume_up+media_play_pause+launch_app2",
       {},
       {{"browser_home", {0xAC}},
        {"volume_up", {0xAF}},
        {"media_play_pause", {0xB3}},
        {"launch_app2", {0xB7}}}},
      {"win+l", {KeyModifier::Win}, {{"l", {0x4C}}}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_key_combination(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->main_keys, c.main_keys) << c.text;
  }
}

TEST(KeyCombinationTest, AnUnknownOrEmptyTokenFailsAndNamesIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ctrl+xyz", "Unknown key: xyz"},
      {"", "Unknown key: "},
      {"ctrl++", "Unknown key: "},
      {"+a", "Unknown key: "},
      {"a+", "Unknown key: "},
      {"f25", "Unknown key: f25"},
      {"numpad10", "Unknown key: numpad10"},
      {"ctrl+é", "Unknown key: é"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_key_combination(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), message) << text;
    EXPECT_TRUE(parsed.error().is(ErrorCode::InvalidArgument)) << text;
  }
}

TEST(KeyCombinationTest, SendsWithTheProfilesPauses) {
  struct Case {
    std::string text;
    KeyTimingProfile profile;
    std::vector<std::string> timeline;
  };
  const KeyTimingProfile chrome = builtin_timing_profiles().at("chrome");
  const std::vector<Case> cases = {
      {"ctrl+shift+t",
       chrome,
       {"down 0x11", "sleep 15", "down 0x10", "sleep 15", "down 0x54", "sleep 5", "up 0x54", "sleep 5",
        "up 0x10", "sleep 15", "up 0x11", "sleep 15"}},
      {"ctrl+shift+t",
       kDefaultKeyTiming,
       {"down 0x11", "sleep 20", "down 0x10", "sleep 20", "down 0x54", "sleep 10", "up 0x54", "sleep 10",
        "up 0x10", "sleep 20", "up 0x11", "sleep 20"}},
      {"a+b",
       kDefaultKeyTiming,
       {"down 0x41", "sleep 10", "up 0x41", "sleep 10", "sleep 50", "down 0x42", "sleep 10", "up 0x42",
        "sleep 10", "sleep 50"}},
      {"enter", kDefaultKeyTiming, {"down 0x0D", "sleep 50", "up 0x0D", "sleep 100", "sleep 100"}},
      {"ctrl", kDefaultKeyTiming, {"down 0x11", "sleep 20", "up 0x11", "sleep 20"}},
      // The left-hand names press the generic key, the right-hand ones their own.
      {"lctrl+rshift",
       kDefaultKeyTiming,
       {"down 0x11", "sleep 20", "down 0xA1", "sleep 20", "up 0xA1", "sleep 20", "up 0x11", "sleep 20"}},
  };
  for (const Case& c : cases) {
    InputTimeline timeline;
    auto combination = parse_key_combination(c.text);
    ASSERT_TRUE(combination);
    ASSERT_TRUE(send_key_combination(*combination, c.profile, timeline.sleeper())) << c.text;
    EXPECT_EQ(timeline.events(), c.timeline) << c.text;
  }
}

TEST(KeyCombinationTest, AFailedEnterReleasesTheModifiersAndReportsIt) {
  InputTimeline timeline;
  timeline.fail_key(0x0D, Error(ErrorCode::Unavailable, "no X display"));
  auto combination = parse_key_combination("ctrl+a+enter");
  ASSERT_TRUE(combination);
  Status sent = send_key_combination(*combination, kDefaultKeyTiming, timeline.sleeper());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "Failed to send Enter key down");
  EXPECT_FALSE(sent.error().is(ErrorCode::InvalidArgument));
  // The key before the Enter stays sent; Ctrl comes up again.
  EXPECT_EQ(timeline.only({"down", "up"}),
            (std::vector<std::string>{"down 0x11", "down 0x41", "up 0x41", "up 0x11"}));
}

}  // namespace
}  // namespace torvik::tools::windows
