#include "utils/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvik::sse {
namespace {

std::vector<std::string> decode(std::string_view body, std::size_t piece = 0) {
  std::vector<std::string> out;
  SseDecoder d([&](std::string_view data) {
    out.emplace_back(data);
    return true;
  });
  if (piece == 0) {
    d.feed(body);
  } else {
    for (std::size_t i = 0; i < body.size(); i += piece) d.feed(body.substr(i, piece));
  }
  return out;
}

// Every way of cutting `body` in two gives the same data lines as feeding it
// whole, and so does feeding it one byte at a time.
void expect_split_invariant(std::string_view body, const std::vector<std::string>& want) {
  EXPECT_EQ(decode(body), want);
  EXPECT_EQ(decode(body, 1), want);
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    std::vector<std::string> out;
    SseDecoder d([&](std::string_view data) {
      out.emplace_back(data);
      return true;
    });
    d.feed(body.substr(0, cut));
    d.feed(body.substr(cut));
    EXPECT_EQ(out, want) << "cut at " << cut;
  }
}

TEST(SseDecoder, LineEndingsAllSeparateEvents) {
  const std::vector<std::string> want = {"a", "b 1", "c"};
  expect_split_invariant("data: a\n\ndata:b 1\n\ndata:   c\n\n", want);
  expect_split_invariant("data: a\r\n\r\ndata:b 1\r\n\r\ndata:   c\r\n\r\n", want);
  expect_split_invariant("data: a\r\rdata:b 1\r\rdata:   c\r\r", want);
  expect_split_invariant("data: a\r\n\ndata:b 1\n\r\ndata:   c\r\r\n", want);
}

TEST(SseDecoder, SkipsOtherLinesAndKeepsTrailingSpace) {
  expect_split_invariant(
      ": comment\nevent: message\nid: 7\nretry: 100\ndata: x \ndata\nDATA: no\n data: no\n\n", {"x "});
}

TEST(SseDecoder, TwoDataLinesOfOneEventAreSeparate) {
  expect_split_invariant("data: {\"a\":\ndata: 1}\n\n", {"{\"a\":", "1}"});
}

TEST(SseDecoder, OpenEventAtEndIsNotHandedOver) {
  EXPECT_EQ(decode("data: a\n\ndata: b\n"), std::vector<std::string>{"a"});
  EXPECT_EQ(decode("data: a\n\ndata: b"), std::vector<std::string>{"a"});
}

TEST(SseDecoder, Utf8SplitAcrossPiecesIsJoinedAndInvalidBytesReplaced) {
  // "中" is E4 B8 AD; every split of it must come out whole.
  expect_split_invariant("data: 中文\n\n", {"中文"});
  EXPECT_EQ(decode("data: a\xFF"
                   "b\xE4\xB8\n\n"),
            (std::vector<std::string>{"a\xEF\xBF\xBD"
                                      "b\xEF\xBF\xBD"}));
}

TEST(SseDecoder, HandlerCanStop) {
  std::vector<std::string> out;
  SseDecoder d([&](std::string_view data) {
    out.emplace_back(data);
    return data != "stop";
  });
  EXPECT_FALSE(d.feed("data: a\ndata: stop\ndata: b\n\ndata: c\n\n"));
  EXPECT_FALSE(d.feed("data: d\n\n"));
  EXPECT_EQ(out, (std::vector<std::string>{"a", "stop"}));
}

TEST(SseDecoder, FinishHandsOverTheOpenEventAndLastLine) {
  struct Case {
    const char* body;
    std::vector<std::string> want;
  } cases[] = {
      {"data: a\n\ndata: b\n", {"a", "b"}},
      {"data: a\n\ndata: b", {"a", "b"}},
      {"data: a\r", {"a"}},
      {"event: x\ndata: 1", {"1"}},
      {"data: a\n\n", {"a"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::string> out;
    SseDecoder d([&](std::string_view data) {
      out.emplace_back(data);
      return true;
    });
    d.feed(c.body);
    EXPECT_TRUE(d.finish());
    EXPECT_EQ(out, c.want);
  }
}

TEST(SseDecoder, FinishAfterStopHandsOverNothing) {
  std::vector<std::string> out;
  SseDecoder d([&](std::string_view data) {
    out.emplace_back(data);
    return false;
  });
  d.feed("data: a\n\ndata: b");
  EXPECT_FALSE(d.finish());
  EXPECT_EQ(out, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace torvik::sse
