#pragma once

// Plain text from an HTML page, for reading by a model. Thread-safe.

#include <string>
#include <string_view>

namespace torvik::tools::network {

// The text of `html`, in this order:
//   1. every "<script ...>...</script>" block, then every "<style ...>...</style>"
//      block removed (tag names matched case-sensitively, the shortest block
//      from each opening tag);
//   2. every tag ("<" + one or more characters other than ">" + ">") replaced
//      by one blank;
//   3. "&nbsp;", "&lt;", "&gt;", "&amp;", "&quot;", "&#39;" replaced, one entity
//      after the other in this order, by a blank, "<", ">", "&", a double
//      quote and an apostrophe (so "&amp;quot;" ends as a double quote, while
//      "&amp;lt;" ends as "&lt;");
//   4. every run of white space (Unicode White_Space) replaced by one blank,
//      the result trimmed.
// Runs in time linear in the size of the input.
std::string html_to_text(std::string_view html);

// True when `text` contains "<html" or "<HTML".
bool looks_like_html(std::string_view text);

}  // namespace torvik::tools::network
