#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "utils/base64.h"
#include "utils/channel.h"

namespace torvik::utils {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xfe\x00", 4), "+//+AA=="},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64_encode(in), out);
    EXPECT_EQ(base64_encoded_size(in.size()), out.size());
  }
}

TEST(Base64, LongInputCrossesBlocksWithoutLineBreaks) {
  // Longer than one encoder block, and not a multiple of three.
  std::string data(3 * 16384 * 2 + 7, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string encoded = base64_encode(data);
  EXPECT_EQ(encoded.size(), base64_encoded_size(data.size()));
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(encoded.find('\0'), std::string::npos);
  // Every block encodes its own three-byte groups: the text is the same as
  // encoding the pieces separately at group boundaries.
  EXPECT_EQ(encoded, base64_encode(data.substr(0, 3 * 20000)) + base64_encode(data.substr(3 * 20000)));

  std::string out = "prefix:";
  base64_encode_append("foo", out);
  EXPECT_EQ(out, "prefix:Zm9v");
}

TEST(Channel, DeliversInOrderAndNeverWaits) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_FALSE(receiver.try_receive().has_value());
  const auto copy = sender;
  EXPECT_TRUE(sender.send(1));
  EXPECT_TRUE(copy.send(2));
  EXPECT_EQ(receiver.try_receive(), 1);
  EXPECT_EQ(receiver.try_receive(), 2);
  EXPECT_FALSE(receiver.try_receive().has_value());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<std::string>();
  EXPECT_TRUE(sender.send("kept"));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send("dropped"));
}

TEST(Channel, ManySendersOnThreads) {
  auto [sender, receiver] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([s = sender, t] {
      for (int i = 0; i < 1000; ++i) EXPECT_TRUE(s.send(t * 1000 + i));
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = receiver.try_receive()) {
    const int t = *v / 1000;
    EXPECT_GT(*v % 1000, last[t]);  // each sender's values stay in order
    last[t] = *v % 1000;
    ++count;
  }
  EXPECT_EQ(count, 4000);
}

}  // namespace
}  // namespace torvik::utils
