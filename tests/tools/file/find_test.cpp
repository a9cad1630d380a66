#include "tools/file/find_tool.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <set>
#include <sstream>

#include "file_tools_fixture.h"

namespace torvik::tools::file {
namespace {

namespace fs = std::filesystem;
using testing::FileToolsTest;

using testing::kNihaoGbk;
using testing::kNihaoUtf8;

// The result lines of a search (after its first line), as a set.
std::set<std::string> result_lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text.substr(text.find('\n') + 1));
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

class FindTest : public FileToolsTest {
 protected:
  void SetUp() override {
    make_file("src/main.rs", "fn main() {}\n");
    make_file("src/domain.txt", "plain\n");
    make_file("lib.rs/inner.txt", "x\n");
  }

  std::string search(json::Json params) {
    ToolResult result = run(*tool, params);
    EXPECT_TRUE(result.success);
    return result.content;
  }

  std::shared_ptr<FindTool> tool = create_find_tool(wd());
};

TEST_F(FindTest, NameSearchGlobsAndRegularExpressions) {
  std::string glob = search({{"pattern", "*.RS"}});
  EXPECT_EQ(glob.substr(0, glob.find('\n')), "Found 2 items matching glob pattern '*.RS' (type: filename):");
  EXPECT_EQ(result_lines(search({{"pattern", "*.RS"}})), (std::set<std::string>{"src/main.rs", "lib.rs"}));
  EXPECT_EQ(search({{"pattern", "*.RS"}, {"case_insensitive", false}}),
            "No files found matching glob pattern '*.RS' (type: filename, scanned 6 items)");
  EXPECT_EQ(result_lines(search({{"pattern", "main"}})),
            (std::set<std::string>{"src/main.rs", "src/domain.txt"}));
  EXPECT_EQ(search({{"pattern", "main"}, {"type", "file"}})
                .rfind("Found 2 items matching regex pattern 'main' (type: file):\n", 0),
            0u);
  EXPECT_EQ(result_lines(search({{"pattern", ".*\\.rs"}, {"type", "file"}})),
            (std::set<std::string>{"src/main.rs"}));
  EXPECT_EQ(result_lines(search({{"pattern", "*.rs"}, {"type", "dir"}})), (std::set<std::string>{"lib.rs"}));
  EXPECT_EQ(result_lines(search({{"pattern", "[md]*.???"}, {"type", "any"}})),
            (std::set<std::string>{"src/domain.txt"}));
  EXPECT_EQ(result_lines(search({{"pattern", "^in+er|MAIN"}, {"case_insensitive", false}})),
            (std::set<std::string>{"lib.rs/inner.txt"}));
  // A "?" makes a glob of what was meant as a regular expression.
  EXPECT_EQ(search({{"pattern", "(?-i)inner"}}),
            "No files found matching glob pattern '(?-i)inner' (type: filename, scanned 6 items)");

  EXPECT_EQ(run_failing(*tool, {{"pattern", "["}}).rfind("Invalid regular expression pattern '[': ", 0), 0u);
}

TEST_F(FindTest, DepthLimits) {
  make_file("a/b/c/d/deep.txt", "");
  EXPECT_EQ(search({{"pattern", "work"}, {"max_depth", 0}}),
            "Found 1 items matching regex pattern 'work' (type: filename):\n");
  EXPECT_EQ(result_lines(search({{"pattern", "*"}, {"max_depth", 1}})),
            (std::set<std::string>{"", "src", "lib.rs", "a"}));
  EXPECT_EQ(result_lines(search({{"pattern", "*.txt"}})),
            (std::set<std::string>{"src/domain.txt", "lib.rs/inner.txt"}));
  EXPECT_EQ(result_lines(search({{"pattern", "*.txt"}, {"max_depth", -1}})),
            (std::set<std::string>{"src/domain.txt", "lib.rs/inner.txt", "a/b/c/d/deep.txt"}));
  EXPECT_EQ(result_lines(search({{"pattern", "*.txt"}, {"max_depth", "7"}})),
            (std::set<std::string>{"src/domain.txt", "lib.rs/inner.txt"}));
}

TEST_F(FindTest, ResultCaps) {
  for (int i = 0; i < 1005; ++i) make_file(fmt::format("many/f{}.log", i), "");
  std::string three = search({{"pattern", "*.log"}, {"max_results", 3}});
  EXPECT_EQ(three.substr(0, three.find('\n')),
            "Found 3+ items matching glob pattern '*.log' (type: filename):");
  EXPECT_NE(three.find("\n... truncated, showing first 3 matches (scanned "), std::string::npos);
  EXPECT_EQ(std::count(three.begin(), three.end(), '\n'), 4);

  std::string capped = search({{"pattern", "*.log"}, {"max_results", 5000}, {"path", "many"}});
  EXPECT_EQ(capped.substr(0, capped.find('\n')),
            "Found 1000+ items matching glob pattern '*.log' (type: filename):");
}

TEST_F(FindTest, DirectoryLinksAreNotFollowed) {
  fs::create_directory_symlink(work() / "src", work() / "linked");
  EXPECT_EQ(result_lines(search({{"pattern", "*.rs"}, {"max_depth", -1}})),
            (std::set<std::string>{"src/main.rs", "lib.rs"}));
  EXPECT_EQ(result_lines(search({{"pattern", "linked"}})), (std::set<std::string>{"linked"}));
  EXPECT_EQ(search({{"pattern", "linked"}, {"type", "dir"}}),
            "No files found matching regex pattern 'linked' (type: dir, scanned 7 items)");
  EXPECT_EQ(search({{"pattern", "fn"}, {"type", "content"}, {"max_depth", -1}})
                .rfind("Found 1 content matches for 'fn' in 1 files (scanned 3 files):\n", 0),
            0u);
}

TEST_F(FindTest, ContentSearch) {
  make_file("text/crlf.txt", "first\r\nsecond ERROR here\r\n");
  make_file("text/gbk.txt", "ok\n" + kNihaoGbk + " error\n");
  make_file("text/photo.PNG", "error in an image name\n");
  make_file("text/nul.dat", std::string("error\0", 6));
  make_file("text/control.dat", "error\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f");
  std::string content = search({{"pattern", "error"}, {"type", "content"}, {"path", "text"}});
  EXPECT_EQ(content.substr(0, content.find('\n')),
            "Found 2 content matches for 'error' in 2 files (scanned 5 files):");
  EXPECT_EQ(result_lines(content), (std::set<std::string>{"text/crlf.txt:2: second ERROR here",
                                                          "text/gbk.txt:2: " + kNihaoUtf8 + " error"}));

  // A file given directly skips the binary test.
  EXPECT_EQ(search({{"pattern", "image"}, {"type", "content"}, {"path", "text/photo.PNG"}}),
            "Found 1 content matches for 'image' in 1 files (scanned 1 files):\ntext/photo.PNG:1: error in "
            "an image "
            "name");
  EXPECT_EQ(search({{"pattern", "ERROR"}, {"type", "content"}, {"path", "text"}, {"case_insensitive", false}})
                .rfind("Found 1 content matches for 'ERROR' in 1 files", 0),
            0u);
  EXPECT_EQ(search({{"pattern", "absent"}, {"type", "content"}, {"path", "text"}}),
            "No content matches found for pattern 'absent' (scanned 5 files)");
  std::string truncated =
      search({{"pattern", "e"}, {"type", "content"}, {"path", "text"}, {"max_results", 1}});
  EXPECT_NE(truncated.find("\n... truncated, showing first 1 matches (scanned "), std::string::npos);
}

// Content search over a tree gives the results of searching one file after
// the other in walk order, however the files are shared among threads:
// the first matches in walk order, the truncation line counting the files
// up to the one that filled the results, binary files skipped.
TEST_F(FindTest, ContentSearchMatchesEachLineAlone) {
  // Pieces of a file are matched all at once before line by line; what
  // matches is still what matches a line taken alone (anchors at its ends,
  // nothing across a line end, its line end and a leading byte-order mark
  // dropped), in small files and in pieces of a large one.
  const std::string lines = "alpha beta\nbeta\n\ngamma alpha\nlast";
  const std::string big = std::string(100000, 'x') + "\n" + lines;
  make_file("m/lines.txt", lines);
  make_file("m/big.txt", big);
  make_file("m/crlf.txt", "one beta\r\ntwo\r\n");
  make_file("m/mark.txt",
            "first\n\xEF\xBB\xBF"
            "beta second\n");
  struct Case {
    std::string pattern;
    std::set<std::string> found;
  };
  const Case cases[] = {
      {"^beta$", {"m/lines.txt:2: beta", "m/big.txt:3: beta"}},
      {"alpha$", {"m/lines.txt:4: gamma alpha", "m/big.txt:5: gamma alpha"}},
      {"\\Agamma", {"m/lines.txt:4: gamma alpha", "m/big.txt:5: gamma alpha"}},
      {"(?-m)^last", {"m/lines.txt:5: last", "m/big.txt:6: last"}},
      {"beta\\s+gamma", {}},
      {"beta[^x]{2}gamma", {}},
      {"^$", {"m/lines.txt:3: ", "m/big.txt:4: "}},
      {"beta$",
       {"m/lines.txt:1: alpha beta", "m/lines.txt:2: beta", "m/big.txt:2: alpha beta", "m/big.txt:3: beta",
        "m/crlf.txt:1: one beta"}},
      {"^beta s", {"m/mark.txt:2: beta second"}},
  };
  for (const auto& c : cases) {
    std::string content =
        search({{"pattern", c.pattern}, {"type", "content"}, {"path", "m"}, {"case_insensitive", false}});
    std::set<std::string> found = c.found.empty() ? std::set<std::string>{} : result_lines(content);
    EXPECT_EQ(found, c.found) << c.pattern << "\n" << content;
    if (c.found.empty()) {
      EXPECT_EQ(content.rfind("No content matches", 0), 0u) << c.pattern << content;
    }
  }
}

TEST_F(FindTest, ContentSearchKeepsWalkOrder) {
  // A large file with its one match at the end, among small files with
  // many matches each: its search finishes after theirs.
  make_file("tree/a/big.txt", std::string(4 << 20, 'x') + "\nhit big\n");
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 40; ++f) {
      std::string body;
      for (int line = 0; line < 5; ++line) body += fmt::format("{} {} {}\n", line % 2 ? "hit" : "miss", d, f);
      make_file(fmt::format("tree/d{}/f{}.txt", d, f), body);
    }
    make_file(fmt::format("tree/d{}/z.bin", d), "hit in a binary name\n");
    make_file(fmt::format("tree/d{}/nul.txt", d), std::string("hit\0", 4));
  }
  make_file("tree/a/cr.txt", "hit crlf\r\nmiss\r\nhit last line without end");

  // What a search of one file after the other gives, in the walk's order.
  struct Expected {
    std::vector<std::string> lines;
    std::uint64_t scanned = 0;
    std::uint64_t matched = 0;
    std::uint64_t scanned_at_full = 0;
    std::uint64_t matched_at_full = 0;
  };
  auto expect_for = [&](std::size_t max_results) {
    Expected e;
    for (const auto& entry : fs::recursive_directory_iterator(work() / "tree")) {
      if (!entry.is_regular_file()) continue;
      ++e.scanned;
      std::string name = entry.path().filename().string();
      if (name == "nul.txt" || name.ends_with(".bin")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      bool any = false;
      std::uint64_t number = 0;
      for (std::string line; std::getline(in, line) && e.lines.size() < max_results;) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("hit") == std::string::npos) continue;
        e.lines.push_back(
            fmt::format("{}:{}: {}", fs::relative(entry.path(), work()).string(), number, line));
        any = true;
      }
      if (any) ++e.matched;
      if (e.lines.size() >= max_results) {
        e.scanned_at_full = e.scanned;
        e.matched_at_full = e.matched;
        break;
      }
    }
    return e;
  };

  for (std::size_t max_results : {7u, 100u, 1000u}) {
    Expected want = expect_for(max_results);
    std::string got = search({{"pattern", "hit"},
                              {"type", "content"},
                              {"path", "tree"},
                              {"max_depth", -1},
                              {"max_results", max_results}});
    std::string text =
        "Found " +
        (want.scanned_at_full ? fmt::format("{}+", max_results) : std::to_string(want.lines.size())) +
        " content matches for 'hit' in " + std::to_string(want.matched) + " files (scanned " +
        std::to_string(want.scanned) + " files):";
    for (const auto& line : want.lines) text += "\n" + line;
    if (want.scanned_at_full) {
      text += fmt::format("\n... truncated, showing first {} matches (scanned {} files, matched {} files)",
                          max_results, want.scanned_at_full, want.matched_at_full);
    }
    EXPECT_EQ(got, text) << max_results;
  }
}

TEST_F(FindTest, ContentEncodings) {
  // A UTF-8 file whose first 4096 bytes end inside a character.
  std::string utf8 = std::string(4094, 'a') + "\n" + kNihaoUtf8 + " target\n";
  make_file("enc/cut.txt", utf8);
  EXPECT_EQ(search({{"pattern", "target"}, {"type", "content"}, {"path", "enc/cut.txt"}}),
            "Found 1 content matches for 'target' in 1 files (scanned 1 files):\nenc/cut.txt:2: " +
                kNihaoUtf8 + " target");

  make_file("enc/gbk.txt", kNihaoGbk + "\n");
  const std::pair<const char*, std::string> cases[] = {
      {"GBK", kNihaoUtf8},
      {"gb18030", kNihaoUtf8},
      {"auto", kNihaoUtf8},
      {"utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"latin1", "\xC3\x84\xC3\xA3\xC2\xBA\xC3\x83"},
      {"no-such-label", kNihaoUtf8},
  };
  for (const auto& [encoding, text] : cases) {
    EXPECT_EQ(
        search({{"pattern", "."}, {"type", "content"}, {"path", "enc/gbk.txt"}, {"encoding", encoding}}),
        "Found 1 content matches for '.' in 1 files (scanned 1 files):\nenc/gbk.txt:1: " + text)
        << encoding;
  }

  // A byte-order mark at the start of a line decides that line's encoding.
  make_file("enc/mixed.txt", std::string("\xFF\xFE"
                                         "h\0i\0",
                                         6) +
                                 "\nplain hi\n");
  EXPECT_EQ(result_lines(search({{"pattern", "hi"}, {"type", "content"}, {"path", "enc/mixed.txt"}})),
            (std::set<std::string>{"enc/mixed.txt:1: hi", "enc/mixed.txt:2: plain hi"}));
}

TEST_F(FindTest, LongLinesAreFoundWhole) {
  // Longer than several reads, so each spans many buffers.
  const std::string long_text = std::string(300000, 'a') + " target " + std::string(300000, 'b');
  std::string long_gbk;
  for (int i = 0; i < 100000; ++i) long_gbk += kNihaoGbk;
  std::string long_gbk_decoded;
  for (int i = 0; i < 100000; ++i) long_gbk_decoded += kNihaoUtf8;
  struct Case {
    std::string content;
    std::string encoding;
    std::string pattern;
    std::vector<std::string> found;  // the result lines, in order
  };
  const Case cases[] = {
      {long_text + "\nshort target\n",
       "auto",
       "target",
       {"long/f.txt:1: " + long_text, "long/f.txt:2: short target"}},
      {"x\r\n" + long_text + "\r\n", "utf-8", "target", {"long/f.txt:2: " + long_text}},
      {"first\n" + long_text, "auto", "target", {"long/f.txt:2: " + long_text}},
      {long_text + "\n" + long_text + "\n",
       "auto",
       "target",
       {"long/f.txt:1: " + long_text, "long/f.txt:2: " + long_text}},
      {long_gbk + "\n" + kNihaoGbk + "\n",
       "gbk",
       kNihaoUtf8,
       {"long/f.txt:1: " + long_gbk_decoded, "long/f.txt:2: " + kNihaoUtf8}},
      {"none\n" + long_text + "\n", "auto", "nothing", {}},
  };
  for (const auto& c : cases) {
    make_file("long/f.txt", c.content);
    std::string header =
        c.found.empty()
            ? fmt::format("No content matches found for pattern '{}' (scanned 1 files)", c.pattern)
            : fmt::format("Found {} content matches for '{}' in 1 files (scanned 1 files):", c.found.size(),
                          c.pattern);
    std::string expected = header;
    for (const auto& line : c.found) expected += "\n" + line;
    for (const char* path : {"long/f.txt", "long"}) {
      std::string got =
          search({{"pattern", c.pattern}, {"type", "content"}, {"path", path}, {"encoding", c.encoding}});
      EXPECT_TRUE(got == expected) << path << ": " << got.substr(0, 200);
    }
  }
}

TEST_F(FindTest, KernelFileSystemsAreNotSearched) {
  // /proc holds files whose reading never ends or waits for the kernel
  // (/proc/kmsg); a content search passes over proc and sysfs.
  for (const char* root : {"/proc", "/sys", "/proc/self"}) {
    auto result = run_bounded(*tool, {{"pattern", "x"}, {"type", "content"}, {"path", root}});
    ASSERT_TRUE(result.has_value()) << root << ": " << result.error().message();
    EXPECT_EQ(result->content, "No content matches found for pattern 'x' (scanned 0 files)") << root;
  }
}

// Lowers the process's limit of open descriptors to a few more than are
// open now, for the life of the object.
class FewDescriptors {
 public:
  explicit FewDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlim_t open_now = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
    rlimit lowered = saved_;
    lowered.rlim_cur = open_now + static_cast<rlim_t>(spare);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST_F(FindTest, RunningOutOfDescriptorsIsAFailure) {
  fs::path deep = work() / "deep";
  for (int i = 0; i < 40; ++i) deep /= "d";
  fs::create_directories(deep);
  make_file((fs::path("deep") / fs::relative(deep, work() / "deep") / "target.txt").string(), "target\n");
  for (const char* type : {"filename", "content"}) {
    std::string message;
    {
      FewDescriptors few(8);
      ASSERT_TRUE(few.ok());
      auto result =
          tool->execute({{"pattern", "target"}, {"type", type}, {"path", "deep"}, {"max_depth", -1}}, {});
      message = result ? "succeeded: " + result->content : result.error().message();
    }
    EXPECT_NE(message.find("Too many open files"), std::string::npos) << type << ": " << message;
    EXPECT_EQ(message.rfind("Failed to read directory ", 0), 0u) << type << ": " << message;
  }
}

TEST_F(FindTest, Failures) {
  EXPECT_EQ(
      run_failing(*tool, {{"pattern", "x"}, {"path", "nope"}}),
      "Search path does not exist: '" + (work() / "nope").string() + "'. Please check the path parameter.");
  EXPECT_EQ(run_failing(*tool, {{"pattern", "x"}, {"type", "files"}}),
            "Invalid search type 'files'. Use 'filename', 'content', 'file', 'dir', or 'any'");
  EXPECT_EQ(run_failing(*tool, {{"pattern", "x"}, {"path", "src/main.rs"}}),
            "Search path is not a directory: '" + (work() / "src/main.rs").string() +
                "'. For filename search, the 'path' parameter must point to a directory.");
  EXPECT_EQ(run_failing(*tool, {{"pattern", "(x"}, {"type", "content"}})
                .rfind("Invalid regular expression pattern '(x': ", 0),
            0u);
  EXPECT_EQ(run_failing(*tool, {{"path", "."}}),
            "Missing required parameter 'pattern'. For filename search use glob like '*.txt' or regex like "
            "'.*\\.txt'. "
            "For content search use regex like 'error|warning'");
}

TEST_F(FindTest, ParameterValidation) {
  const std::pair<json::Json, std::string> cases[] = {
      {{{"pattern", "x"}, {"paht", "."}},
       "Unsupported parameter 'paht'. Supported parameters are: pattern, path, type, case_insensitive, "
       "encoding, "
       "max_results, max_depth. Please check your parameter names for typos."},
      {{{"path", "."}},
       "Missing required parameter 'pattern' (string): search pattern. For filename search: glob like "
       "'*.rs' or regex like '.*\\.rs'. For content search: regex like 'error|warning'."},
      {{{"pattern", "x"}, {"path", 1}},
       "Parameter 'path' must be a string. Example: \".\" or \"src/\" or \"/absolute/path\""},
      {{{"pattern", "x"}, {"type", 1}},
       "Parameter 'type' must be a string: \"filename\", \"content\", \"file\", \"dir\", or \"any\""},
      {{{"pattern", "x"}, {"type", "folder"}},
       "Parameter 'type' must be one of: \"filename\" (search file/dir names, default), \"content\" (search "
       "file "
       "contents), \"file\" (files only), \"dir\" (directories only), or \"any\" (both files and dirs)"},
      {{{"pattern", "x"}, {"case_insensitive", "yes"}}, "Parameter 'case_insensitive' must be a boolean"},
      {{{"pattern", "x"}, {"encoding", 8}},
       "Parameter 'encoding' must be a string. Examples: 'auto', 'utf-8', 'gbk', 'gb18030'"},
      {{{"pattern", "x"}, {"max_results", "10"}}, "Parameter 'max_results' must be an integer (1..=1000)"},
      {{{"pattern", "x"}, {"max_depth", true}},
       "Parameter 'max_depth' must be an integer. Use -1 for unlimited depth, 0 for current directory only, "
       "or positive "
       "number for max levels"},
      {{{"pattern", "x"}, {"max_results", 2.5}, {"max_depth", -7}}, ""},
  };
  for (const auto& [params, message] : cases) expect_validation(*tool, params, message);
}

}  // namespace
}  // namespace torvik::tools::file
