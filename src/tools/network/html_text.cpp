#include "tools/network/html_text.h"

#include "utils/text.h"

namespace torvik::tools::network {
namespace {

// `in` without the blocks that start with `open`, continue to the next ">"
// and end at the first `close` after it. When one opening tag has no
// complete block after it, no later one can have one either, so each byte is
// looked at a bounded number of times.
std::string remove_blocks(std::string_view in, std::string_view open, std::string_view close) {
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t start = in.find(open, pos);
    if (start == std::string_view::npos) break;
    std::size_t gt = in.find('>', start + open.size());
    if (gt == std::string_view::npos) break;
    std::size_t end = in.find(close, gt + 1);
    if (end == std::string_view::npos) break;
    out.append(in.substr(pos, start - pos));
    pos = end + close.size();
  }
  out.append(in.substr(pos));
  return out;
}

// Every "<" + [^>]+ + ">" replaced by one blank.
std::string replace_tags(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t lt = in.find('<', pos);
    if (lt == std::string_view::npos) break;
    if (lt + 1 < in.size() && in[lt + 1] != '>') {
      std::size_t gt = in.find('>', lt + 1);
      if (gt == std::string_view::npos) break;  // no tag can close after this point
      out.append(in.substr(pos, lt - pos));
      out += ' ';
      pos = gt + 1;
    } else {
      out.append(in.substr(pos, lt + 1 - pos));
      pos = lt + 1;
    }
  }
  out.append(in.substr(pos));
  return out;
}

// The six entity replacements, run one after the other, done in one pass:
// only the "&" that "&amp;" leaves can start a later entity ("&quot;" and
// "&#39;", which are replaced after it).
std::string replace_entities(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t amp = in.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(in.substr(i, amp - i));
    std::string_view rest = in.substr(amp);
    if (rest.starts_with("&nbsp;")) {
      out += ' ';
      i = amp + 6;
    } else if (rest.starts_with("&lt;")) {
      out += '<';
      i = amp + 4;
    } else if (rest.starts_with("&gt;")) {
      out += '>';
      i = amp + 4;
    } else if (rest.starts_with("&amp;quot;")) {
      out += '"';
      i = amp + 10;
    } else if (rest.starts_with("&amp;#39;")) {
      out += '\'';
      i = amp + 9;
    } else if (rest.starts_with("&amp;")) {
      out += '&';
      i = amp + 5;
    } else if (rest.starts_with("&quot;")) {
      out += '"';
      i = amp + 6;
    } else if (rest.starts_with("&#39;")) {
      out += '\'';
      i = amp + 5;
    } else {
      out += '&';
      i = amp + 1;
    }
  }
  if (i < in.size()) out.append(in.substr(i));
  return out;
}

std::string collapse_white_space(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool pending = false;
  std::size_t i = 0;
  while (i < in.size()) {
    if (std::size_t n = text::leading_white_space_length(in.substr(i))) {
      pending = true;
      i += n;
      continue;
    }
    if (pending && !out.empty()) out += ' ';
    pending = false;
    out += in[i++];
  }
  return out;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string text = remove_blocks(html, "<script", "</script>");
  text = remove_blocks(text, "<style", "</style>");
  text = replace_tags(text);
  text = replace_entities(text);
  return collapse_white_space(text);
}

bool looks_like_html(std::string_view text) {
  return text.find("<html") != std::string_view::npos || text.find("<HTML") != std::string_view::npos;
}

}  // namespace torvik::tools::network
