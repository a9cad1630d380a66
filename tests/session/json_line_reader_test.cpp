#include "session/json_line_reader.h"

#include <gtest/gtest.h>

#include <chrono>

#include <random>
#include <string>

namespace torvik::session {
namespace {

// What the general lenient parser makes of the line, objects only.
std::optional<json::Json> reference(std::string_view line) {
  auto v = json::parse_lenient(line);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

void expect_same(std::string_view line) {
  auto fast = parse_object_line(line);
  auto slow = reference(line);
  ASSERT_EQ(fast.has_value(), slow.has_value()) << line;
  if (fast) {
    EXPECT_EQ(*fast, *slow) << line;
  }
}

// `base` with one to three random edits (a byte replaced, inserted or
// erased) drawn from `alphabet`.
std::string mutated(const std::string& base, std::mt19937& rng) {
  static const std::string alphabet = "{}[]\":,\\u0123456789abcdefnrtlsE.-+ \x01\x80\xff\xe4";
  std::string line = base;
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = rng() % line.size();
    const char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0:
        line[at] = c;
        break;
      case 1:
        line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c);
        break;
      default:
        line.erase(at, 1 + rng() % 4);
        break;
    }
    if (line.empty()) line = "{";
  }
  return line;
}

TEST(ParseObjectLine, AgreesWithTheGeneralParserOnEdgeCases) {
  const char* lines[] = {
      R"({})",
      R"(  { }  )",
      R"({"role":"user","content":"hi","timestamp_ms":1700000000000,"token_count":3})",
      R"({"a":"x","a":"y"})",
      R"({"s":"\"\\\/\b\f\n\r\t"})",
      R"({"s":"\u00e9\u4f60\ud83d\ude00\u0000"})",
      R"({"s":"\ud83d"})",
      R"({"s":"\ude00"})",
      R"({"s":"\ud83dx"})",
      R"({"s":"\ud83d\u0041"})",
      R"({"s":"\u12"})",
      R"({"s":"\uZZZZ"})",
      R"({"s":"\x"})",
      "{\"s\":\"tab\there\"}",
      "{\"s\":\"ctl\x01\"}",
      "{\"s\":\"bad \xff utf8\"}",
      "{\"s\":\"overlong \xc0\xaf\"}",
      "{\"s\":\"surrogate \xed\xa0\x80\"}",
      "{\"s\":\"cut \xe4\xbd\"}",
      "{\"s\":\"ok \xe4\xbd\xa0 \xf0\x9f\x98\x80\"}",
      R"({"n":0,"m":-0,"f":1.5,"e":1e3,"E":-2.5E-3,"big":18446744073709551615,"bigger":18446744073709551616})",
      R"({"n":01})",
      R"({"n":1.})",
      R"({"n":.5})",
      R"({"n":+1})",
      R"({"n":-})",
      R"({"n":1e})",
      R"({"t":true,"f":false,"z":null})",
      R"({"t":tru})",
      R"({"t":True})",
      R"({"t":nulll})",
      R"({"a":[1,{"b":[true,null,"]}"]}],"o":{"k":{"k":{}}}})",
      R"({"a":[1,2})",
      R"({"a":[1,2]]})",
      R"({"a":{"b":1,}})",
      R"({"a":[1,]})",
      R"({"tool_calls":[{"id":"1","type":"function","function":{"name":"n","arguments":{"q":"\"}"}}}]})",
      R"({"a":1,})",
      R"({,"a":1})",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"({a:1})",
      R"({'a':1})",
      R"({"a":1}x)",
      R"({"a":1}{})",
      R"({"a":"unterminated)",
      R"({"a":1)",
      R"({"a":)",
      R"({"a")",
      R"({)",
      R"([1,2])",
      R"("text")",
      R"(42)",
      R"(null)",
      R"()",
      R"({"a":1} // comment)",
      R"({"k\u0041y":"v","kAy":"w"})",
      "{\"a\":\"x\"}\r",
      "\t{\"a\":\"x\"}\t",
  };
  for (const char* line : lines) expect_same(line);
}

// A line nests at most as deep as the strict parser allows by default, the
// outer object included; deeper lines are refused without a stack overflow.
TEST(ParseObjectLine, RefusesLinesNestedDeeperThanTheStrictLimit) {
  // A line `levels` deep, the outer object included, nesting arrays or objects.
  auto line = [](int levels, bool objects) {
    std::string open;
    std::string close;
    for (int i = 1; i < levels; ++i) {
      open += objects ? "{\"k\":" : "[";
      close += objects ? '}' : ']';
    }
    return "{\"v\":" + open + "1" + close + "}";
  };
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string at_limit = line(json::kDefaultMaxDepth, objects);
    const std::string over = line(json::kDefaultMaxDepth + 1, objects);
    ASSERT_TRUE(json::parse_strict(at_limit));
    ASSERT_FALSE(json::parse_strict(over));
    EXPECT_TRUE(parse_object_line(at_limit).has_value());
    EXPECT_FALSE(parse_object_line(over).has_value());
    EXPECT_FALSE(parse_object_line(line(1000000, objects)).has_value());
  }
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_object_line("{\"v\":[\"" + std::string(1000, '[') + "\"]}").has_value());
}

TEST(ParseObjectLine, AgreesWithTheGeneralParserOnMutatedLines) {
  const std::string base =
      R"({"content":"调用 \"工具\"\n\u4f60 😀 end","importance":"High","role":"assistant","success":true,)"
      R"("timestamp_ms":1700000000123,"token_count":42,"tool_call_id":"c1","tool_calls":[{"function":)"
      R"({"arguments":{"cmd":["ls","-l"],"n":1.5},"name":"run"},"id":"c1","type":"function"}]})";
  ASSERT_TRUE(parse_object_line(base).has_value());
  expect_same(base);
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    const std::string line = mutated(base, rng);
    SCOPED_TRACE(round);
    expect_same(line);
    if (::testing::Test::HasFailure()) break;
  }
}

// ---- read_message_line ----

// The message nlohmann's lenient parse of `line` gives under the session
// file's field rules, or nullopt when the line is skipped.
std::optional<HistoryMessage> reference_message(std::string_view line) {
  auto obj = json::parse_lenient(line);
  if (!obj || !obj->is_object()) return std::nullopt;
  const auto field = [&](const char* key) -> const json::Json* {
    auto it = obj->find(key);
    return it == obj->end() ? nullptr : &*it;
  };
  const auto string_of = [&](const char* key) -> std::optional<std::string> {
    const json::Json* v = field(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  const auto unsigned_of = [&](const char* key) -> std::uint64_t {
    const json::Json* v = field(key);
    return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
  };
  HistoryMessage m;
  auto role = string_of("role");
  if (!role) return std::nullopt;
  m.role = *role;
  m.content = string_of("content").value_or("");
  m.timestamp = timestamp_from_ms(unsigned_of("timestamp_ms"));
  if (auto name = string_of("importance"))
    m.importance = parse_importance(*name).value_or(MessageImportance::Low);
  m.token_count = unsigned_of("token_count");
  m.display_content = string_of("display_content");
  m.tool_call_id = string_of("tool_call_id");
  if (const json::Json* calls = field("tool_calls"); calls && calls->is_array()) {
    std::vector<HistoryToolCall> out;
    bool ok = true;
    for (const auto& c : *calls) {
      const bool good = c.is_object() && c.contains("id") && c["id"].is_string() && c.contains("type") &&
                        c["type"].is_string() && c.contains("function") && c["function"].is_object() &&
                        c["function"].contains("name") && c["function"]["name"].is_string() &&
                        c["function"].contains("arguments");
      if (!good) {
        ok = false;
        break;
      }
      out.push_back({c["id"].get<std::string>(),
                     c["type"].get<std::string>(),
                     {c["function"]["name"].get<std::string>(), c["function"]["arguments"]}});
    }
    if (ok) m.tool_calls = std::move(out);
  }
  if (const json::Json* v = field("success"); v && v->is_boolean()) m.success = v->get<bool>();
  return m;
}

// `got` with the reading time of `want` when both carry one: a time stamp
// past the clock's range reads as the time of reading.
HistoryMessage comparable(HistoryMessage got, const HistoryMessage& want) {
  const auto now = std::chrono::system_clock::now();
  const auto recent = [&](Timestamp t) { return t > now - std::chrono::minutes(1) && t <= now; };
  if (recent(got.timestamp) && recent(want.timestamp)) got.timestamp = want.timestamp;
  return got;
}

// A message read straight from its line equals the reference reading, and
// the whole file reader (straight or general) agrees with it as well.
void expect_same_message(std::string_view line, bool must_read_straight = false) {
  const auto want = reference_message(line);
  const auto straight = read_message_line(line);
  if (must_read_straight) {
    ASSERT_TRUE(straight.has_value()) << line;
  }
  if (straight) {
    ASSERT_TRUE(want.has_value()) << line;
    EXPECT_EQ(comparable(*straight, *want), *want) << line;
  }
  if (line.find('\n') != std::string_view::npos) return;  // a file line holds no line feed
  const auto file = parse_session_file(line);
  ASSERT_EQ(file.size(), want ? 1u : 0u) << line;
  if (want) {
    EXPECT_EQ(comparable(file[0], *want), *want) << line;
  }
}

TEST(ReadMessageLine, ReadsWrittenLinesStraight) {
  HistoryMessage full;
  full.role = "assistant";
  full.content = "调用 \"工具\"\n\\ 😀 \x01 end";
  full.display_content = "shown";
  full.tool_call_id = "c1";
  full.timestamp = Timestamp(std::chrono::milliseconds(1'700'000'000'123LL));
  full.token_count = 42;
  full.success = false;
  full.importance = MessageImportance::Critical;
  full.tool_calls = std::vector<HistoryToolCall>{
      {"c1", "function", {"run", json::Json{{"cmd", {"ls", "-l"}}, {"n", 1.5}, {"neg", -3}, {"z", nullptr}}}},
      {"c2", "function", {"noop", json::Json::object()}},
      {"c3", "function", {"text", "plain string arguments"}},
  };
  HistoryMessage bare;
  bare.role = "user";
  HistoryMessage no_calls = full;
  no_calls.tool_calls = std::vector<HistoryToolCall>{};
  for (const HistoryMessage& m : {full, bare, no_calls}) {
    std::string line = message_line(m);
    line.pop_back();
    expect_same_message(line, true);
    EXPECT_EQ(*read_message_line(line), m);
  }
}

TEST(ReadMessageLine, AgreesWithTheGeneralReadingOnEdgeCases) {
  const char* lines[] = {
      R"({"role":"user"})",
      R"({"content":"no role"})",
      R"({"role":1})",
      R"({"role":"user","role":"assistant"})",
      R"({"role":"user","content":5})",
      R"({"role":"user","content":null,"display_content":7,"tool_call_id":false})",
      R"({"role":"user","extra":{"a":[1,2]},"content":"x"})",
      R"({"role":"user","timestamp_ms":-5,"token_count":1.0})",
      R"({"role":"user","timestamp_ms":18446744073709551615,"token_count":18446744073709551616})",
      R"({"role":"user","importance":"high"})",
      R"({"role":"user","importance":3})",
      R"({"role":"user","success":null})",
      R"({"role":"user","success":true,"success":false})",
      R"({"role":"user","tool_calls":null})",
      R"({"role":"user","tool_calls":[]})",
      R"({"role":"user","tool_calls":[1]})",
      R"({"role":"user","tool_calls":[{"id":"1","type":"function","function":{"name":"n"}}]})",
      R"({"role":"user","tool_calls":[{"id":"1","type":"function","function":{"name":"n","arguments":null}}]})",
      R"({"role":"user","tool_calls":[{"id":"1","type":"function","function":{"name":"n","arguments":{"a":1,"a":2}}}]})",
      R"({"role":"user","tool_calls":[{"id":"1","id":"2","type":"function","function":{"name":"n","arguments":1}}]})",
      R"({"role":"user","tool_calls":[{"id":"1","type":"function","extra":0,"function":{"name":"n","arguments":1}}]})",
      R"({"role":"user","tool_calls":[{"id":"1","type":"function","function":{"name":"n","arguments":[1e2,-0,0.5]}}]})",
      R"({"role":"user","tool_calls":[{"id":"1","type":"function","function":{"name":"n","arguments":01}}]})",
      R"({"r\u006fle":"user","content":"\u00e9\ud83d\ude00"})",
      R"({"role":"user","content":"\ud83d"})",
      R"({"role":"user"} )",
      R"( {"role":"user"})",
      R"({"role":"user"}x)",
      R"({"role":"user",})",
      R"({})",
      R"([])",
      "{\"role\":\"user\",\"content\":\"bad \xff\"}",
      "{\"role\":\"user\",\"content\":\"tab\there\"}",
  };
  for (const char* line : lines) expect_same_message(line);
}

TEST(ReadMessageLine, AgreesWithTheGeneralReadingOnMutatedLines) {
  HistoryMessage m;
  m.role = "assistant";
  m.content = std::string(40, 'x') + " 中文 \"q\" \\ line\nbreak " + std::string(20, 'y');
  m.display_content = "d";
  m.tool_call_id = "c1";
  m.timestamp = Timestamp(std::chrono::milliseconds(1'700'000'000'123LL));
  m.token_count = 42;
  m.success = true;
  m.importance = MessageImportance::High;
  m.tool_calls = std::vector<HistoryToolCall>{
      {"c1", "function", {"run", json::Json{{"cmd", {"ls", "-l"}}, {"n", 1.5}, {"o", {{"k", true}}}}}}};
  std::string base = message_line(m);
  base.pop_back();
  expect_same_message(base, true);
  std::mt19937 rng(4242);
  for (int round = 0; round < 20000; ++round) {
    const std::string line = mutated(base, rng);
    SCOPED_TRACE(round);
    expect_same_message(line);
    if (::testing::Test::HasFailure()) break;
  }
}

// Strings are scanned many bytes at a time: wherever a byte that needs
// attention falls in such a block, inside a string or just after it, both
// readers agree with the general reading.
TEST(ReadMessageLine, AgreesWithTheGeneralReadingWhereverASpecialByteFalls) {
  const std::string specials[] = {
      "\x01",   "\x1f", "\t",     "\x7f",    "\xff",           "\xe4\xbd\xa0", "\xe4\xbd", "\xf0\x9f\x98\x80",
      "\\\"",   "\\\\", "\\n",    "\\u4f60", "\\ud83d\\ude00", "\\ud83d",      "\\q",      "\\u12",
      "\\\x01", "\"",   "\\\xe4", "\\",
  };
  for (const auto& special : specials) {
    for (std::size_t at = 0; at < 40; ++at) {
      // The content's text, then what follows its closing quote: white
      // space (a tab is below 0x20 too) and a short string holding the byte.
      const std::string inside = std::string(at, 'a') + special + std::string(40 - at, 'b') + "\"";
      const std::string after = std::string(at, 'a') + "\"\t,\"t\":\"" + special + "\"";
      for (const std::string& text : {inside, after}) {
        const std::string line = "{\"role\":\"user\",\"content\":\"" + text + ",\"tool_call_id\":\"c\"}";
        SCOPED_TRACE(line);
        expect_same(line);
        expect_same_message(line);
      }
    }
  }
}

}  // namespace
}  // namespace torvik::session
