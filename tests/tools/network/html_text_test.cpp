#include "tools/network/html_text.h"

#include <string>

#include <gtest/gtest.h>

namespace torvik::tools::network {
namespace {

TEST(HtmlToText, Table) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<html><body><p>Hello</p><p>world</p></body></html>", "Hello world"},
      // Scripts and styles go with their content, across lines.
      {"a<script type=\"x\">var s = '<p>';\n</script>b", "ab"},
      {"a<style>\np { color: red }\n</style>b<script>1</script>c", "abc"},
      // Each block ends at the first closing tag after it.
      {"<script>1</script>keep<script>2</script>", "keep"},
      // An opening tag without its block is an ordinary tag.
      {"x<script>never closed", "x never closed"},
      {"<SCRIPT>upper</SCRIPT>", "upper"},
      // Tags become blanks; "<" without a tag stays.
      {"a<br>b", "a b"},
      {"1 < 2 and 3 > 2", "1 2"},  // "< 2 and 3 >" has the form of a tag
      {"a <> b", "a <> b"},
      {"a<b", "a<b"},
      {"<a <b>text", "text"},
      // Entities, replaced one after the other.
      {"&lt;tag&gt; &amp; &quot;q&quot; &#39;s&#39;", "<tag> & \"q\" 's'"},
      {"&amp;lt;", "&lt;"},
      {"&amp;quot;", "\""},
      {"&amp;#39;", "'"},
      {"&amp;amp;", "&amp;"},
      {"a&nbsp;&nbsp;b", "a b"},
      {"&unknown; & alone", "&unknown; & alone"},
      // White space, Unicode blanks included, collapses and is trimmed.
      {"  a \t\n\r b\f\v c  ", "a b c"},
      {"a\u00a0\u3000b\u2003", "a b"},
      {"中文<p>段落</p>", "中文 段落"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(html_to_text(c.html), c.text);
  }
}

TEST(HtmlToText, LargePageOfUnclosedTagsAndScripts) {
  // Inputs that make a backtracking matcher quadratic stay correct here.
  std::string page(200000, '<');
  EXPECT_EQ(html_to_text(page), page);
  std::string scripts;
  for (int i = 0; i < 20000; ++i) scripts += "<script>";
  EXPECT_EQ(html_to_text(scripts + "tail"), "tail");
}

TEST(LooksLikeHtml, OnlyTheTwoSpellings) {
  EXPECT_TRUE(looks_like_html("x <html lang=en>"));
  EXPECT_TRUE(looks_like_html("<HTML>"));
  EXPECT_FALSE(looks_like_html("<Html>"));
  EXPECT_FALSE(looks_like_html("<body>plain</body>"));
}

}  // namespace
}  // namespace torvik::tools::network
