#include "utils/regex.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

namespace torvik::regex {
namespace {

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Errors are returned to the caller; RE2 itself logs nothing.
std::unique_ptr<const re2::RE2> build(std::string_view pattern, const Options& options) {
  re2::RE2::Options re2_options;
  re2_options.set_log_errors(false);
  re2_options.set_never_nl(options.never_newline);
  std::string flags;
  if (options.multi_line) flags += "(?m)";
  if (options.case_insensitive) flags += "(?i)";
  if (!flags.empty()) return std::make_unique<const re2::RE2>(flags + std::string(pattern), re2_options);
  return std::make_unique<const re2::RE2>(piece(pattern), re2_options);
}

}  // namespace

Regex::Regex(std::unique_ptr<const re2::RE2> re) : re_(std::move(re)) {}
Regex::Regex(Regex&& other) noexcept = default;
Regex& Regex::operator=(Regex&& other) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view pattern, const Options& options) {
  auto re = build(pattern, options);
  if (!re->ok()) return fail(ErrorCode::InvalidArgument, re->error());
  return Regex(std::move(re));
}

Regex Regex::fixed(std::string_view pattern) {
  auto re = build(pattern, {});
  if (!re->ok()) {
    fmt::print(stderr, "invalid built-in regular expression '{}': {}\n", pattern, re->error());
    std::abort();
  }
  return Regex(std::move(re));
}

bool Regex::partial_match(std::string_view text) const { return re2::RE2::PartialMatch(piece(text), *re_); }

std::optional<Match> Regex::find(std::string_view text, std::size_t start) const {
  if (start > text.size()) return std::nullopt;
  const int count = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(count));
  if (!re_->Match(piece(text), start, text.size(), re2::RE2::UNANCHORED, found.data(), count))
    return std::nullopt;
  std::vector<std::string_view> groups;
  groups.reserve(found.size());
  for (const auto& g : found) groups.emplace_back(g.data(), g.size());
  return Match(static_cast<std::size_t>(found[0].data() - text.data()), std::move(groups));
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  // In an RE2 rewrite only the backslash is special; doubling it makes the
  // replacement literal.
  std::string rewrite;
  rewrite.reserve(replacement.size());
  for (char c : replacement) {
    if (c == '\\') rewrite += '\\';
    rewrite += c;
  }
  std::string out(text);
  re2::RE2::GlobalReplace(&out, *re_, rewrite);
  return out;
}

}  // namespace torvik::regex
