#include "tools/file/read_file_tools.h"

#include <optional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "file_tools_fixture.h"
#include "utils/encoding.h"

namespace torvik::tools::file {
namespace {

namespace fs = std::filesystem;
using testing::FileToolsTest;

using testing::kNihaoGbk;
using testing::kNihaoUtf8;

std::string header(const fs::path& path, std::uint64_t lines) {
  return fmt::format("File: {}\nLines: {}\n---\n", path.string(), lines);
}

class ReadByLinesTest : public FileToolsTest {
 protected:
  std::shared_ptr<ReadFileByLinesTool> tool = create_read_file_by_lines_tool(wd());
};

TEST_F(ReadByLinesTest, WholeFileIsNumbered) {
  auto path = make_file("three.txt", "a\nb\nc\n");
  ToolResult result = run(*tool, {{"path", "three.txt"}});
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.content, header(path, 3) + "   1 | a\n   2 | b\n   3 | c\n");
}

TEST_F(ReadByLinesTest, LineSplittingAndRanges) {
  struct Case {
    const char* name;
    std::string data;
    json::Json range;
    std::uint64_t total;
    std::string rows;
  };
  const Case cases[] = {
      {"empty file", "", json::Json::object(), 0, ""},
      {"CRLF", "a\r\nb\r\n", json::Json::object(), 2, "   1 | a\n   2 | b\n"},
      {"no final terminator", "a\nb", json::Json::object(), 2, "   1 | a\n   2 | b\n"},
      {"lone CR stays in the line", "a\rb\nc\r", json::Json::object(), 2, "   1 | a\rb\n   2 | c\r\n"},
      {"empty lines count", "\n\nx\n", json::Json::object(), 3, "   1 | \n   2 | \n   3 | x\n"},
      {"start past the end", "1\n2\n3\n4\n5\n", {{"start_line", 10}}, 5, ""},
      {"end past the end",
       "1\n2\n3\n4\n5\n",
       {{"start_line", 3}, {"end_line", 100}},
       5,
       "   3 | 3\n   4 | 4\n   5 | 5\n"},
      {"one line", "1\n2\n3\n", {{"start_line", 2}, {"end_line", 2}}, 3, "   2 | 2\n"},
      {"only end", "1\n2\n3\n", {{"end_line", 1}}, 3, "   1 | 1\n"},
      {"3.0 counts as absent", "1\n2\n", {{"start_line", 3.0}}, 2, "   1 | 1\n   2 | 2\n"},
      {"\"2\" counts as absent", "1\n2\n", {{"start_line", "2"}}, 2, "   1 | 1\n   2 | 2\n"},
  };
  for (const auto& c : cases) {
    auto path = make_file("case.txt", c.data);
    json::Json params = c.range;
    params["path"] = "case.txt";
    ToolResult result = run(*tool, params);
    EXPECT_TRUE(result.success) << c.name;
    EXPECT_EQ(result.content, header(path, c.total) + c.rows) << c.name;
  }
}

TEST_F(ReadByLinesTest, WideLineNumbersTakeTheRoomTheyNeed) {
  std::string data;
  for (int i = 1; i <= 12345; ++i) data += "x" + std::to_string(i) + "\n";
  auto path = make_file("long.txt", data);
  ToolResult result = run(*tool, {{"path", "long.txt"}, {"start_line", 12345}, {"end_line", 12345}});
  EXPECT_EQ(result.content, header(path, 12345) + "12345 | x12345\n");
}

TEST_F(ReadByLinesTest, RangeErrorsAreFailedResults) {
  make_file("f.txt", "1\n2\n3\n");
  const std::pair<json::Json, const char*> cases[] = {
      {{{"start_line", 3}, {"end_line", 2}}, "end_line must be >= start_line"},
      {{{"start_line", 0}}, "start_line must be >= 1"},
      {{{"end_line", 0}}, "end_line must be >= 1"},
      {{{"start_line", 0}, {"end_line", 0}}, "start_line must be >= 1"},
  };
  for (const auto& [range, message] : cases) {
    json::Json params = range;
    params["path"] = "f.txt";
    ToolResult result = run(*tool, params);
    EXPECT_FALSE(result.success) << message;
    EXPECT_EQ(result.display_content, std::string("Error: ") + message);
  }
}

TEST_F(ReadByLinesTest, EncodingsChosenAndDetected) {
  struct Case {
    const char* name;
    std::string data;
    json::Json extra;
    std::string rows;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"GBK detected", "a\n" + kNihaoGbk + "\n", json::Json::object(),
       "   1 | a\n   2 | " + kNihaoUtf8 + "\n"},
      {"gb2312 chosen", kNihaoGbk + "\n", {{"encoding", "gb2312"}}, "   1 | " + kNihaoUtf8 + "\n"},
      {"upper-case GBK means UTF-8",
       kNihaoGbk + "\n",
       {{"encoding", "GBK"}},
       "   1 | " + fffd + fffd + fffd + "\n"},
      {"UTF-8 detected", kNihaoUtf8 + "\n", {{"encoding", "auto"}}, "   1 | " + kNihaoUtf8 + "\n"},
      {"UTF-16LE mark wins over gbk",
       std::string("\xFF\xFE"
                   "a\0\n\0b\0\r\0\n\0",
                   12),
       {{"encoding", "gbk"}},
       "   1 | a\n   2 | b\n"},
      {"UTF-16BE range",
       std::string("\xFE\xFF\0a\0\n\0b\0\n\0c", 12),
       {{"start_line", 2}, {"end_line", 2}},
       "   2 | b\n"},
      {"UTF-8 mark dropped",
       "\xEF\xBB\xBF" + kNihaoUtf8 + "\nx\n",
       {{"encoding", "gbk"}},
       "   1 | " + kNihaoUtf8 + "\n   2 | x\n"},
      {"UTF-8 mark decides lines further down",
       "\xEF\xBB\xBFx\n" + kNihaoUtf8 + "\n",
       {{"encoding", "gbk"}, {"start_line", 2}},
       "   2 | " + kNihaoUtf8 + "\n"},
      {"line after the first starting like a mark",
       "a\n\xFF\xFE"
       "b\n",
       {{"encoding", "utf-8"}, {"start_line", 2}},
       "   2 | " + fffd + fffd + "b\n"},
  };
  for (const auto& c : cases) {
    auto path = make_file("enc.txt", c.data);
    json::Json params = c.extra;
    params["path"] = "enc.txt";
    ToolResult result = run(*tool, params);
    EXPECT_TRUE(result.success) << c.name;
    std::string content = result.content;
    EXPECT_EQ(content.substr(content.find("---\n") + 4), c.rows) << c.name;
  }
}

TEST_F(ReadByLinesTest, TooLargeOutputNamesTheRangeAndTheSize) {
  std::string line(6000, 'x');
  auto path = make_file("big.txt", line + "\n" + line + "\n" + line + "\n" + line + "\n" + line + "\n");
  ToolResult result = run(*tool, {{"path", "big.txt"}, {"start_line", 3}, {"end_line", 100}});
  EXPECT_FALSE(result.success);
  std::size_t size = header(path, 5).size() + 3 * (7 + 6000 + 1);
  EXPECT_EQ(result.display_content,
            fmt::format("Error: 你指定读取的第3行到第5行的内容过大(共{}字节, 超过16000字节限制)，请缩小范围",
                        size));
}

TEST_F(ReadByLinesTest, LargeRequestedRangesAreMeasuredExactlyWithoutHoldingThem) {
  // 3000 GBK lines of 400 bytes: more raw bytes than are held in memory, and
  // the decoded size differs from the raw size.
  std::string line;
  for (int i = 0; i < 100; ++i) line += kNihaoGbk;
  std::string data;
  for (int i = 0; i < 3000; ++i) data += line + "\n";
  auto path = make_file("gbk.txt", data);

  ToolResult all = run(*tool, {{"path", "gbk.txt"}});
  EXPECT_FALSE(all.success);
  std::size_t rows = 0;
  for (int i = 1; i <= 3000; ++i) rows += fmt::format("{:>4} | ", i).size() + 600 + 1;
  EXPECT_EQ(
      all.display_content,
      fmt::format("Error: 你指定读取的第1行到第3000行的内容过大(共{}字节, 超过16000字节限制)，请缩小范围",
                  header(path, 3000).size() + rows));

  std::string decoded_line;
  for (int i = 0; i < 100; ++i) decoded_line += kNihaoUtf8;
  ToolResult tail = run(*tool, {{"path", "gbk.txt"}, {"start_line", 2999}});
  EXPECT_EQ(tail.content, header(path, 3000) + "2999 | " + decoded_line + "\n3000 | " + decoded_line + "\n");
}

// The whole file decoded at once, then split into lines: what streaming must
// reproduce.
std::string whole_file_rows(const std::string& data, const std::optional<std::string>& encoding,
                            std::uint64_t& total) {
  const text::Encoding& chosen = !encoding ? text::detect_text_encoding(data, text::Encoding::gbk())
                                 : *encoding == "gbk" ? text::Encoding::gbk()
                                                      : text::Encoding::utf8();
  std::string decoded = text::decode(data, chosen).text;
  std::string rows;
  total = 0;
  std::size_t pos = 0;
  while (pos < decoded.size()) {
    std::size_t newline = decoded.find('\n', pos);
    std::size_t end = newline == std::string::npos ? decoded.size() : newline;
    std::string line = decoded.substr(pos, end - pos);
    if (newline != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    rows += fmt::format("{:>4} | {}\n", ++total, line);
    pos = newline == std::string::npos ? decoded.size() : newline + 1;
  }
  return rows;
}

TEST_F(ReadByLinesTest, StreamingMatchesDecodingTheWholeFile) {
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::string> encoding;
  };
  const Case cases[] = {
      {"only a UTF-8 mark", "\xEF\xBB\xBF", std::nullopt},
      {"only a UTF-8 mark, gbk chosen", "\xEF\xBB\xBF", "gbk"},
      {"UTF-8 mark and a newline", "\xEF\xBB\xBF\n", std::nullopt},
      {"UTF-8 mark and a line",
       "\xEF\xBB\xBF"
       "a",
       "utf-8"},
      {"only a UTF-16 mark", "\xFF\xFE", std::nullopt},
      {"GBK lead byte before a newline", "\xC4\n" + kNihaoGbk + "\n", "gbk"},
      {"four-byte sequence cut by a newline", "\x81\x30\n\x81\x30\x81\x30\n", "gbk"},
      {"cut UTF-8 before a newline", "\xE4\xBD\nx", "utf-8"},
      {"CR at the end", "a\r", std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = make_file("stream.txt", c.data);
    json::Json params = {{"path", "stream.txt"}};
    if (c.encoding) params["encoding"] = *c.encoding;
    std::uint64_t total = 0;
    std::string rows = whole_file_rows(c.data, c.encoding, total);
    ToolResult result = run(*tool, params);
    EXPECT_TRUE(result.success) << c.name;
    EXPECT_EQ(result.content, header(path, total) + rows) << c.name;
  }
}

TEST_F(ReadByLinesTest, MetadataLines) {
  auto path = make_file("m.txt", "hello\n");
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} +
                                              std::chrono::hours{13} + std::chrono::minutes{7} +
                                              std::chrono::seconds{45}));
  ToolResult result = run(*tool, {{"path", "m.txt"}, {"show_metadata", true}});
  EXPECT_EQ(result.content,
            "File: " + path.string() +
                "\nSize: 6 bytes\nModified: 2024-05-01 13:07:45\nLines: 1\n---\n   1 | hello\n");
}

TEST_F(ReadByLinesTest, PathProblems) {
  fs::create_directory(work() / "dir");
  EXPECT_EQ(run_failing(*tool, json::Json::object()), "Missing 'path' parameter");
  EXPECT_EQ(run_failing(*tool, {{"path", 5}}), "Missing 'path' parameter");
  EXPECT_EQ(run(*tool, {{"path", "none.txt"}}).display_content,
            "Error: File does not exist: " + (work() / "none.txt").string());
  EXPECT_EQ(run(*tool, {{"path", "dir"}}).display_content,
            "Error: Path is not a file: " + (work() / "dir").string());
  EXPECT_EQ(run_failing(*tool, {{"path", "../x.txt"}}),
            "Path '../x.txt' (expanded: '../x.txt') is outside the working directory");
  EXPECT_EQ(tool->validate_params({{"path", 1}}).error().message(), "Missing required parameter 'path'");
  EXPECT_TRUE(tool->validate_params({{"path", "a"}, {"start_line", "bad"}}).has_value());
}

class ReadByBytesTest : public FileToolsTest {
 protected:
  std::shared_ptr<ReadFileByBytesTool> tool = create_read_file_by_bytes_tool(wd());
};

TEST_F(ReadByBytesTest, SlicesAndTheirHeaders) {
  auto path = make_file("ten.txt", "0123456789");
  ToolResult middle =
      run(*tool, {{"path", "ten.txt"}, {"offset_bytes", 3}, {"length_bytes", 4}, {"show_metadata", true}});
  EXPECT_EQ(middle.content, "File: " + path.string() +
                                "\nSize: 10 bytes\nByteRange: [3..7) (4 bytes)\nEncoding: UTF-8\n---\n2345");

  ToolResult at_end = run(*tool, {{"path", "ten.txt"}, {"offset_bytes", 11}});
  EXPECT_TRUE(at_end.success);
  EXPECT_EQ(at_end.content, "File: " + path.string() + "\nByteRange: [11..11) (0 bytes)\n---\n");

  ToolResult beyond = run(*tool, {{"path", "ten.txt"}, {"offset_bytes", 12}});
  EXPECT_EQ(beyond.display_content, "Error: offset_bytes 12 is beyond file size 10");
}

TEST_F(ReadByBytesTest, AMarkAloneIsDumpedAsHex) {
  auto path = make_file("mark.txt", "\xEF\xBB\xBFz");
  ToolResult result = run(*tool, {{"path", "mark.txt"}, {"length_bytes", 3}});
  EXPECT_EQ(result.content,
            "File: " + path.string() + "\nByteRange: [1..4) (3 bytes)\n---\n00000000: EF BB BF \n");
}

TEST_F(ReadByBytesTest, EncodingsAndTheMark) {
  make_file("gbk.txt", kNihaoGbk);
  make_file("utf16.txt", std::string("\xFF\xFE\x60\x4F\x7D\x59", 6));
  const std::tuple<const char*, const char*, std::string, std::string> cases[] = {
      {"gbk.txt", "GBK", "GBK", kNihaoUtf8},  // upper case leads to detection
      {"gbk.txt", "gb2312", "GBK", kNihaoUtf8},
      {"gbk.txt", "utf-8", "UTF-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"utf16.txt", "gbk", "UTF-16LE", kNihaoUtf8},
  };
  for (const auto& [file, encoding, used, text] : cases) {
    ToolResult result = run(*tool, {{"path", file}, {"encoding", encoding}});
    EXPECT_NE(result.content.find("Encoding: " + used + "\n---\n" + text), std::string::npos)
        << file << encoding;
  }
}

TEST_F(ReadByBytesTest, SizeLimits) {
  make_file("k.txt", std::string(1000, 'k'));
  make_file("fifty.txt", std::string(50000, 'f'));
  make_file("bad.txt", std::string(15000, '\x80'));

  ToolResult capped = run(*tool, {{"path", "k.txt"}, {"length_bytes", 20000}});
  EXPECT_TRUE(capped.success);
  EXPECT_NE(capped.content.find("ByteRange: [1..1001) (1000 bytes)"), std::string::npos);

  ToolResult refused = run(*tool, {{"path", "fifty.txt"}, {"length_bytes", 20000}});
  EXPECT_EQ(refused.display_content,
            "Error: 你指定的从1字节开始读取20000字节的内容过大(共20000字节, 超过16000字节限制)，请缩小范围");

  // The slice fits but its decoded output does not.
  ToolResult output = run(*tool, {{"path", "bad.txt"}, {"encoding", "utf-8"}});
  EXPECT_FALSE(output.success);
  EXPECT_NE(output.display_content.find("你指定的从1字节开始读取15000字节的内容过大(共"), std::string::npos);
}

TEST_F(ReadByBytesTest, ParameterValidation) {
  const std::pair<json::Json, std::string> cases[] = {
      {{{"offset_bytes", 1}}, "Missing required parameter 'path'"},
      {{{"path", "a"}, {"offset_bytes", 0}}, "offset_bytes must be >= 1 (1-based)"},
      {{{"path", "a"}, {"offset_bytes", -4}}, "offset_bytes must be >= 1 (1-based)"},
      {{{"path", "a"}, {"length_bytes", 0}}, "length_bytes must be > 0"},
      {{{"path", "a"}, {"offset_bytes", 2.5}, {"length_bytes", "7"}}, ""},
      {{{"path", "a"}, {"offset_bytes", 0.0}}, ""},
  };
  for (const auto& [params, message] : cases) expect_validation(*tool, params, message);
}

}  // namespace
}  // namespace torvik::tools::file
