#include "session/truncate.h"

#include <fmt/format.h>

#include "utils/text.h"

namespace torvik::session {
namespace {

std::size_t ceil_quarter(std::size_t n) { return n / 4 + (n % 4 != 0 ? 1 : 0); }

std::string marker(std::size_t count) { return fmt::format("…{} tokens 被截断…", count); }

// End of the kept head for a head budget of `h` bytes.
std::size_t head_end(std::string_view text, std::size_t h) {
  if (text::is_char_boundary(text, h)) {
    std::size_t lf = text.substr(0, h).rfind('\n');
    if (lf != std::string_view::npos) return lf + 1;
    return h;
  }
  while (h > 0 && !text::is_char_boundary(text, h)) --h;
  return h;
}

// Start of the kept tail when the tail budget starts at byte `s`.
std::size_t tail_start(std::string_view text, std::size_t s) {
  if (text::is_char_boundary(text, s)) {
    std::size_t lf = text.find('\n', s);
    if (lf != std::string_view::npos) return lf + 1;
    return s;
  }
  while (s < text.size() && !text::is_char_boundary(text, s)) ++s;
  return s;
}

}  // namespace

TruncateResult truncate_middle(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {std::string(text), TruncateKind::Unchanged, 0, 0};

  std::size_t count = ceil_quarter(text.size());
  std::string mark = marker(count);
  if (mark.size() >= limit) return {std::move(mark), TruncateKind::MarkerOnly, 0, 0};

  // The removed amount depends on the marker's length, which depends on the
  // removed amount: render up to five times, the fifth without comparing.
  std::size_t e = 0;
  std::size_t d = 0;
  for (int rendering = 1;; ++rendering) {
    std::size_t budget = limit - mark.size();
    std::size_t h = budget / 2;
    std::size_t t = budget - h;
    e = head_end(text, h);
    d = tail_start(text, text.size() - t);
    std::size_t removed = ceil_quarter(d - e);
    if (rendering == 5 || removed == count) break;
    count = removed;
    mark = marker(count);
  }

  std::string out;
  out.reserve(e + mark.size() + 1 + (text.size() - d));
  out.append(text.substr(0, e));
  out += mark;
  out += '\n';
  out.append(text.substr(d));
  return {std::move(out), TruncateKind::Cut, e, d};
}

}  // namespace torvik::session
