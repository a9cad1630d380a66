#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "voice/simplified.h"
#include "voice/wav.h"

namespace torvik::voice {
namespace {

std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t u16_at(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    (static_cast<unsigned char>(s[at + 1]) << 8));
}

TEST(Wav, HeaderOfOneSecondOfStereo) {
  const RecordedAudio clip{std::vector<float>(44100 * 2, 0.0f), 44100, 2};
  const std::string wav = pack_wav(clip);
  ASSERT_EQ(wav.size(), 44100u * 2 * 2 + 44);
  struct Field {
    std::size_t offset;
    int size;  // 0: four-character tag
    std::uint32_t value;
    const char* tag;
  };
  const std::vector<Field> fields = {
      {0, 0, 0, "RIFF"},           {4, 4, 44100 * 4 + 36, nullptr},
      {8, 0, 0, "WAVE"},           {12, 0, 0, "fmt "},
      {16, 4, 16, nullptr},        {20, 2, 1, nullptr},
      {22, 2, 2, nullptr},         {24, 4, 44100, nullptr},
      {28, 4, 44100 * 4, nullptr}, {32, 2, 4, nullptr},
      {34, 2, 16, nullptr},        {36, 0, 0, "data"},
      {40, 4, 44100 * 4, nullptr},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.offset);
    if (f.tag != nullptr) {
      EXPECT_EQ(wav.substr(f.offset, 4), f.tag);
    } else if (f.size == 4) {
      EXPECT_EQ(u32_at(wav, f.offset), f.value);
    } else {
      EXPECT_EQ(u16_at(wav, f.offset), f.value);
    }
  }
}

TEST(Wav, SamplesAreLimitedScaledAndTruncated) {
  const std::vector<std::pair<float, std::int16_t>> cases = {
      {1.5f, 32767},
      {-1.5f, -32767},
      {0.99999f, 32766},
      {-0.00001f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {0.5f, 16383},
      {-0.5f, -16383},
      {1.0f, 32767},
      {-1.0f, -32767},
      {std::numeric_limits<float>::infinity(), 32767},
  };
  std::vector<float> samples;
  for (const auto& c : cases) samples.push_back(c.first);
  const std::string wav = pack_wav(RecordedAudio{samples, 16000, 1});
  ASSERT_EQ(wav.size(), 44 + 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(wav, 44 + 2 * i)), cases[i].second);
    EXPECT_EQ(pcm16_sample(cases[i].first), cases[i].second);
  }
}

TEST(Wav, AnEmptyClipIsAHeaderAlone) {
  const std::string wav = pack_wav(RecordedAudio{{}, 16000, 1});
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(u32_at(wav, 4), 36u);
  EXPECT_EQ(u32_at(wav, 40), 0u);
}

TEST(TraditionalTable, MatchesTheFixedList) {
  const auto table = traditional_table();
  ASSERT_EQ(table.size(), 305u);
  std::set<char32_t> keys;
  std::set<char32_t> identities;
  for (const auto& m : table) {
    keys.insert(m.traditional);
    if (m.traditional == m.simplified) identities.insert(m.traditional);
    EXPECT_GE(m.traditional, U'\u4E07');
    EXPECT_LE(m.traditional, U'\u9F99');
    EXPECT_GE(m.simplified, U'\u4E07');
    EXPECT_LE(m.simplified, U'\u9F99');
  }
  EXPECT_EQ(keys.size(), 305u);
  EXPECT_EQ(identities, (std::set<char32_t>{U'需', U'非', U'靠', U'朋', U'餐', U'盈', U'富'}));
  EXPECT_EQ(to_simplified_chinese("發髮"), "发发");
}

TEST(TraditionalConversion, Cases) {
  struct Case {
    std::string text;
    bool contains;
    std::size_t count;
    std::string simplified;
  };
  const std::vector<Case> cases = {
      {"需要", true, 1, "需要"},
      {"運運", true, 2, "运运"},
      {"", false, 0, ""},
      {"Hello, world 123!", false, 0, "Hello, world 123!"},
      {"鬱", false, 0, "鬱"},
      {"這個問題很難說", true, 6, "这个问题很难说"},
      {"我們在國際會議上", true, 4, "我们在国际会議上"},
      {"abc\xff這", true, 1, "abc\xff这"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(contains_traditional_chinese(c.text), c.contains);
    EXPECT_EQ(count_traditional_chinese(c.text), c.count);
    EXPECT_EQ(to_simplified_chinese(c.text), c.simplified);
  }
  EXPECT_TRUE(is_traditional_chinese(U'會'));
  EXPECT_TRUE(is_traditional_chinese(U'富'));
  EXPECT_FALSE(is_traditional_chinese(U'会'));
  EXPECT_FALSE(is_traditional_chinese(U'a'));
}

}  // namespace
}  // namespace torvik::voice
