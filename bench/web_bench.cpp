// Plain text from a 10 MB HTML page (scripts, styles, tags, entities, white
// space and Chinese text mixed as on a real page). Reports the time per page
// and the bytes of HTML read per second.

#include <benchmark/benchmark.h>

#include <string>

#include "tools/network/html_text.h"

namespace {

std::string ten_megabyte_page() {
  const std::string section =
      "<div class=\"post\">\n  <h2><a href=\"/articles/42?ref=home&amp;x=1\">Article "
      "&quot;title&quot;</a></h2>\n"
      "  <script type=\"text/javascript\">var data = {a: 1, b: '<p>not text</p>'};</script>\n"
      "  <p>Lorem ipsum dolor sit amet, consectetur&nbsp;adipiscing elit &lt;b&gt; sed do eiusmod.</p>\n"
      "  <style>.post { margin: 0 } p > a { color: #333 }</style>\n"
      "  <p>网页内容分析：这是一段中文文本，用于测试。\t\t  Tabs   and    spaces.</p>\n"
      "  <ul><li>one</li><li>two &#39;quoted&#39;</li><li>1 &lt; 2</li></ul>\n</div>\n";
  std::string page = "<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n";
  while (page.size() < 10 * 1024 * 1024) page += section;
  page += "</body></html>\n";
  return page;
}

void BM_HtmlToText(benchmark::State& state) {
  const std::string page = ten_megabyte_page();
  for (auto _ : state) {
    std::string text = torvik::tools::network::html_to_text(page);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_HtmlToText)->Unit(benchmark::kMillisecond);

}  // namespace
