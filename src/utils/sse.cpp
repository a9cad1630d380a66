#include "utils/sse.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "utils/text.h"

namespace torvik::sse {
namespace {

constexpr std::string_view kDataPrefix = "data:";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

SseDecoder::SseDecoder(DataHandler on_data) : on_data_(std::move(on_data)) {}

bool SseDecoder::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  // The next LF and the next CR at or after p (end when there is none),
  // each looked up again only once p has passed it.
  const char* next_lf = p;
  const char* next_cr = p;
  bool lf_known = false;
  bool cr_known = false;
  auto find = [&](char c) {
    const void* at = std::memchr(p, c, static_cast<std::size_t>(end - p));
    return at ? static_cast<const char*>(at) : end;
  };
  while (!stopped_ && p < end) {
    if (after_cr_) {
      after_cr_ = false;
      if (*p == '\n') {  // the LF of a CRLF
        ++p;
        continue;
      }
    }
    if (!lf_known || next_lf < p) {
      next_lf = find('\n');
      lf_known = true;
    }
    if (!cr_known || next_cr < p) {
      next_cr = find('\r');
      cr_known = true;
    }
    const char* eol = std::min(next_lf, next_cr);
    if (eol == end) {
      line_.append(p, static_cast<std::size_t>(end - p));
      break;
    }
    std::string_view piece(p, static_cast<std::size_t>(eol - p));
    p = eol + 1;
    if (*eol == '\r') {
      if (p == end) {
        after_cr_ = true;
      } else if (*p == '\n') {
        ++p;
      }
    }
    if (line_.empty()) {
      end_line(piece);
    } else {
      line_.append(piece);
      end_line(line_);
      line_.clear();
    }
  }
  return !stopped_;
}

bool SseDecoder::finish() {
  after_cr_ = false;
  if (!stopped_ && !line_.empty()) {
    end_line(line_);
    line_.clear();
  }
  if (!stopped_) end_event();
  return !stopped_;
}

void SseDecoder::end_line(std::string_view line) {
  if (line.empty()) {
    end_event();
    return;
  }
  if (line.starts_with(kDataPrefix)) {
    std::size_t i = kDataPrefix.size();
    while (i < line.size() && is_space(line[i])) ++i;
    std::string_view data = line.substr(i);
    if (text::valid_utf8_prefix_length(data) == data.size()) {
      event_data_.append(data);
    } else {
      event_data_.append(text::utf8_lossy(data));
    }
    event_ends_.push_back(event_data_.size());
  }
}

void SseDecoder::end_event() {
  std::size_t start = 0;
  for (std::size_t end : event_ends_) {
    ++data_lines_;
    if (!on_data_(std::string_view(event_data_).substr(start, end - start))) {
      stopped_ = true;
      break;
    }
    start = end;
  }
  event_data_.clear();
  event_ends_.clear();
}

}  // namespace torvik::sse
