#include "display/console_renderer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace torvik::display {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct PipeCloser {
  void operator()(std::FILE* f) const { pclose(f); }
};
// The read end of a pipe fed by a child shell that prints `data`.
using Pipe = std::unique_ptr<std::FILE, PipeCloser>;

File file_with(const std::string& data) {
  File f(std::tmpfile());
  std::fwrite(data.data(), 1, data.size(), f.get());
  std::rewind(f.get());
  return f;
}

std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

Pipe pipe_printing(const std::string& printf_format) {
  std::string command = "printf '" + printf_format + "'";
  return Pipe(popen(command.c_str(), "r"));
}

TEST(ConsoleRenderer, WritesLinesAndTextAndIgnoresMessages) {
  File in = file_with("");
  File out(std::tmpfile());
  ConsoleRenderer r(in.get(), out.get());
  r.render_line("abc");
  r.render_text("继续？");
  r.render_text("");
  r.render_line("");
  r.render_message(DisplayMessage{"assistant_final", "hidden", "s1", true, true}, false);
  r.render_message(DisplayMessage{"assistant_thought", "piece", std::nullopt, std::nullopt, std::nullopt},
                   true);
  r.render_message(std::nullopt, false);
  EXPECT_EQ(contents(out.get()), "abc\n继续？\n");
}

TEST(ConsoleRenderer, ReadLineTrimsAndRejects) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> reads;  // successive read_line results
  };
  const std::vector<Case> cases = {
      {"spaces and CRLF", "  Yes \r\n", {"Yes", ""}},
      {"several lines", "one\ntwo\n\nthree", {"one", "two", "", "three", ""}},
      {"unicode white space", "\xE3\x80\x80全角\xC2\xA0\t\n", {"全角"}},
      {"inner spaces kept", "a  b\n", {"a  b"}},
      {"invalid utf-8 line", "ok\n\xFF\xFE bad\nafter\n", {"ok", "", "after"}},
      {"end of input, every time", "", {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File in = file_with(c.input);
    File out(std::tmpfile());
    ConsoleRenderer r(in.get(), out.get());
    for (const auto& expected : c.reads) EXPECT_EQ(r.read_line(), expected);
    EXPECT_EQ(contents(out.get()), "");
  }
}

TEST(ConsoleRenderer, ConfirmationPrintsPromptAndLowersAnswer) {
  struct Case {
    std::optional<std::string> prompt;
    std::string input;
    std::string answer;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"继续？", "  Yes \r\n", "yes", "继续？"},
      {std::nullopt, "Q\n", "q", ""},
      {"> ", "ÄÖÜ ΣΑΣ\n", "äöü σας", "> "},  // full Unicode lower-casing
      {"? ", "", "", "? "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    File in = file_with(c.input);
    File out(std::tmpfile());
    ConsoleRenderer r(in.get(), out.get());
    std::optional<std::string_view> prompt;
    if (c.prompt) prompt = *c.prompt;
    EXPECT_EQ(r.request_confirmation(prompt, "ynq"), c.answer);
    EXPECT_EQ(contents(out.get()), c.printed);
  }
}

TEST(ConsoleRenderer, ReadsFromAPipe) {
  Pipe in = pipe_printing("  first \\r\\nsk-secret-123\\nlast");
  ASSERT_NE(in, nullptr);
  File out(std::tmpfile());
  ConsoleRenderer r(in.get(), out.get());
  EXPECT_EQ(r.read_line(), "first");
  // A pipe is not a terminal: the secret is read as a plain line, and
  // nothing is echoed or printed for it.
  EXPECT_EQ(r.read_secret_line(), "sk-secret-123");
  EXPECT_EQ(r.read_secret_line(), "last");
  EXPECT_EQ(r.read_secret_line(), "");
  EXPECT_EQ(r.read_line(), "");
  EXPECT_EQ(contents(out.get()), "");
}

TEST(ConsoleRenderer, InputEndedTellsTheEndFromAnEmptyLine) {
  File in = file_with("one\n\nlast");
  File out(std::tmpfile());
  ConsoleRenderer r(in.get(), out.get());
  std::vector<std::pair<std::string, bool>> seen;
  for (int i = 0; i < 5; ++i) {
    std::string line = r.read_line();
    seen.emplace_back(line, r.input_ended());
  }
  const std::vector<std::pair<std::string, bool>> expected = {
      {"one", false}, {"", false}, {"last", false}, {"", true}, {"", true}};
  EXPECT_EQ(seen, expected);
  // Renderers that read nothing never report an end.
  struct Silent : DisplayRenderer {
    void render_line(std::string_view) override {}
    void render_text(std::string_view) override {}
    void render_message(const std::optional<DisplayMessage>&, bool) override {}
  } silent;
  EXPECT_EQ(silent.read_line(), "");
  EXPECT_FALSE(silent.input_ended());
}

TEST(ConsoleRenderer, UnwritableOutputIsLostQuietly) {
  testing::TempHome home;
  testing::write_file(home.work() / "ro.txt", "");
  File in = file_with("answer\n");
  File out(std::fopen((home.work() / "ro.txt").c_str(), "r"));  // writes fail
  ASSERT_NE(out, nullptr);
  ConsoleRenderer r(in.get(), out.get());
  r.render_line("lost");
  r.render_text("lost too");
  EXPECT_EQ(r.request_confirmation("prompt", "yn"), "answer");
}

TEST(ConsoleRenderer, OutputToAPipeWithoutReaderIsLostQuietly) {
  // The default disposition ends the process on SIGPIPE; the renderer must
  // not depend on whoever started it to have changed that.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGPIPE, &default_action, &previous), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // the reader has gone
  File out(fdopen(fds[1], "w"));
  ASSERT_NE(out, nullptr);
  File in = file_with("yes\n");
  ConsoleRenderer r(in.get(), out.get());
  r.render_line("lost");
  r.render_text("lost too");
  EXPECT_EQ(r.request_confirmation("prompt", "yn"), "yes");
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  out.reset();
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ConsoleRenderer, ConcurrentLinesAreNotInterleaved) {
  File in = file_with("");
  File out(std::tmpfile());
  ConsoleRenderer r(in.get(), out.get());
  const std::string a(200, 'a');
  const std::string b(200, 'b');
  {
    std::jthread t1([&] {
      for (int i = 0; i < 200; ++i) r.render_line(a);
    });
    std::jthread t2([&] {
      for (int i = 0; i < 200; ++i) r.render_line(b);
    });
  }
  std::string all = contents(out.get());
  size_t lines = 0;
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = all.substr(pos, end - pos);
    EXPECT_TRUE(line == a || line == b);
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 400u);
}

}  // namespace
}  // namespace torvik::display
