#include "uia/fuzzy_matcher.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include <unicode/uchar.h>

#include "utils/text.h"

namespace torvik::uia {

namespace {

struct SynonymRow {
  const char* key;
  std::initializer_list<const char*> entries;
};

const SynonymRow kSynonyms[] = {
    {"关闭", {"×", "X", "取消", "退出"}},
    {"确定", {"确认", "OK", "是", "好的"}},
    {"保存", {"储存", "存储", "Save"}},
    {"打开", {"开启", "启动", "Open"}},
    {"新建", {"新增", "创建", "New"}},
    {"删除", {"移除", "清除", "Delete"}},
    {"编辑", {"修改", "更改", "Edit"}},
    {"设置", {"设定", "配置", "选项", "Settings"}},
    {"帮助", {"说明", "Help"}},
    {"文件", {"档案", "File"}},
    {"查看", {"视图", "View"}},
    {"工具", {"Tools"}},
    {"窗口", {"视窗", "Window"}},
    {"0", {"零", "〇"}},
    {"1", {"一", "壹"}},
    {"2", {"二", "两", "贰"}},
    {"3", {"三", "叁"}},
    {"4", {"四", "肆"}},
    {"5", {"五", "伍"}},
    {"6", {"六", "陆"}},
    {"7", {"七", "柒"}},
    {"8", {"八", "捌"}},
    {"9", {"九", "玖"}},
    {"+", {"加", "＋", "加号", "加上"}},
    {"-", {"减", "－", "减号", "负", "减去"}},
    {"*", {"乘", "×", "✕", "乘号", "乘以"}},
    {"x", {"乘", "×", "✕", "*", "乘以"}},
    {"X", {"乘", "×", "✕", "*", "乘以"}},
    {"/", {"除", "÷", "除号", "除以"}},
    {"=", {"等于", "＝", "等号"}},
    {"加", {"+", "＋", "加上"}},
    {"减", {"-", "－", "减去"}},
    {"乘", {"*", "×", "✕", "x", "X", "乘以"}},
    {"×", {"*", "乘", "x", "X", "乘以"}},
    {"除", {"/", "÷", "除以"}},
    {"等于", {"=", "＝"}},
    {"乘以", {"乘", "*", "×", "x", "X"}},
    {"除以", {"除", "/", "÷"}},
    {"加上", {"加", "+"}},
    {"减去", {"减", "-"}},
    {"平方", {"x²", "^2", "二次方"}},
};

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = text::next_code_point(text, pos);
    out.push_back(cp.value_or(U'\uFFFD'));
    if (!cp) ++pos;
  }
  return out;
}

bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool all_numeric(const std::vector<char32_t>& text) {
  return std::all_of(text.begin(), text.end(), is_numeric);
}
bool all_numeric(std::string_view text) { return all_numeric(code_points(text)); }

// A label as it reads without its decoration: the white space around and
// between its words taken as one space, and a trailing ellipsis or colon
// ("Save…", "Open...", "Name:") dropped, since menus and forms add them to
// the very label the user reads.
std::string bare_label(std::string_view label) {
  std::string out;
  for (const char c : text::trim_white_space(label)) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out.push_back(space ? ' ' : c);
  }
  for (const std::string_view tail : {"…", "...", ":", "："}) {
    if (out.size() > tail.size() && std::string_view(out).ends_with(tail)) {
      out.resize(out.size() - tail.size());
      break;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The most a pair of different labels scores: two labels whose numbers
// differ ("Row 12", "Row 120") or that hold the same characters in another
// order ("Row 12", "Row 21") name different things, whatever their overlap.
constexpr double kDifferentLabels = 0.6;
// The most the character overlap of two texts scores: below the 0.95 of two
// texts that differ in case only.
constexpr double kMostOverlap = 0.94;

// The runs of numeric characters of a text, in order ("Row 12 of 30": 12,
// 30).
std::vector<std::u32string> numbers(const std::vector<char32_t>& text) {
  std::vector<std::u32string> out;
  bool in_number = false;
  for (char32_t c : text) {
    const bool numeric = is_numeric(c);
    if (numeric && !in_number) out.emplace_back();
    if (numeric) out.back() += c;
    in_number = numeric;
  }
  return out;
}

struct Overlap {
  double dice = 0.0;
  bool same_characters = false;  // every character matched: the same characters in another order
};

// The Dice coefficient over characters: each character of `a` is matched
// with the first not yet matched equal character of `b`.
Overlap dice(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  if (a.empty() && b.empty()) return {};
  std::vector<bool> used(b.size(), false);
  std::size_t matched = 0;
  for (char32_t c : a) {
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (!used[j] && b[j] == c) {
        used[j] = true;
        ++matched;
        break;
      }
    }
  }
  return {2.0 * static_cast<double>(matched) / static_cast<double>(a.size() + b.size()),
          matched == a.size() && matched == b.size()};
}

// Whether `candidate` is `query` followed by "按钮" (once or more), the
// query itself not ending so.
bool with_button_suffix(std::string_view query, std::string_view candidate) {
  constexpr std::string_view kButton = "按钮";
  if (!candidate.ends_with(kButton) || query.ends_with(kButton)) return false;
  while (candidate.ends_with(kButton)) candidate.remove_suffix(kButton.size());
  return candidate == query;
}

}  // namespace

ChineseFuzzyMatcher new_chinese_fuzzy_matcher() {
  ChineseFuzzyMatcher matcher;
  for (const SynonymRow& row : kSynonyms) {
    std::vector<std::string> entries(row.entries.begin(), row.entries.end());
    std::vector<std::string> lower;
    for (const std::string& entry : entries) lower.push_back(text::to_lower(entry));
    matcher.lower_synonyms_.emplace(text::to_lower(row.key), std::move(lower));
    matcher.synonyms.emplace_back(row.key, std::move(entries));
  }
  matcher.enable_synonyms = true;
  return matcher;
}

bool ChineseFuzzyMatcher::synonym_of(const std::string& key, const std::string& entry) const {
  auto [first, last] = lower_synonyms_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (std::find(it->second.begin(), it->second.end(), entry) != it->second.end()) return true;
  }
  return false;
}

double ChineseFuzzyMatcher::similarity(std::string_view a, std::string_view b) const {
  if (a == b) return 1.0;
  const std::string la = text::to_lower(a);
  const std::string lb = text::to_lower(b);
  if (la == lb) return 0.95;
  if (enable_synonyms && (synonym_of(la, lb) || synonym_of(lb, la))) return 0.9;
  const std::vector<char32_t> ca = code_points(la);
  const std::vector<char32_t> cb = code_points(lb);
  const bool other_numbers = numbers(ca) != numbers(cb);
  if (la.find(lb) != std::string::npos || lb.find(la) != std::string::npos) {
    const double shorter = static_cast<double>(std::min(a.size(), b.size()));
    const double longer = static_cast<double>(std::max(a.size(), b.size()));
    const double score = 0.7 + 0.15 * shorter / longer;
    // A number within a longer one ("123" in "1234") keeps its score; a
    // label within one with another number ("Row 15" in "Row 150") does not.
    const bool only_numbers = all_numeric(ca) && all_numeric(cb);
    return other_numbers && !only_numbers ? std::min(score, kDifferentLabels) : score;
  }
  const Overlap overlap = dice(ca, cb);
  if (other_numbers || overlap.same_characters) return std::min(overlap.dice, kDifferentLabels);
  return std::min(overlap.dice, kMostOverlap);
}

double ChineseFuzzyMatcher::match_score(std::string_view query, std::string_view candidate) const {
  if (all_numeric(query) && query.size() <= 2) {
    const double s = similarity(query, candidate);
    if (s >= 0.9) return s;
    if (all_numeric(candidate)) return 0.0;
    if (candidate.size() <= query.size() + 2 && candidate.find(query) != std::string_view::npos) return 0.5;
    return 0.0;
  }
  if (query.size() == 1 && !is_ascii_alnum(query[0]) && static_cast<unsigned char>(query[0]) < 0x80) {
    const double s = similarity(query, candidate);
    return s >= 0.9 ? s : 0.0;
  }
  if (text::count_code_points(query) <= 2) {
    const double s = similarity(query, candidate);
    if (s >= 0.9) return s;
  }
  if (with_button_suffix(query, candidate)) return 0.95;
  if (candidate.find('(') != std::string_view::npos && candidate.find(')') != std::string_view::npos) {
    const std::string_view before = candidate.substr(0, candidate.find('('));
    if (text::trim_white_space(before) == query) return 0.95;
  }
  return similarity(query, candidate);
}

bool ChineseFuzzyMatcher::names_same_element(std::string_view query, std::string_view candidate) const {
  if (bears_name(query, candidate)) return true;
  if (!enable_synonyms || query.empty() || candidate.empty()) return false;
  const std::string lq = text::to_lower(query);
  const std::string lc = text::to_lower(candidate);
  return synonym_of(lq, lc) || synonym_of(lc, lq);
}

bool ChineseFuzzyMatcher::bears_name(std::string_view query, std::string_view candidate) const {
  if (query == candidate) return true;
  // Most objects of a tree have no name: nothing to lower-case.
  if (query.empty() || candidate.empty()) return false;
  const std::string lq = text::to_lower(query);
  const std::string lc = text::to_lower(candidate);
  if (lq == lc) return true;
  const std::string bare_query = bare_label(lq);
  if (!bare_query.empty() && bare_query == bare_label(lc)) return true;
  if (with_button_suffix(query, candidate)) return true;
  // An access key: one letter or digit in parentheses, an optional "&"
  // before it, after the label itself; nothing but white space after.
  const std::size_t open = candidate.find('(');
  if (open == std::string_view::npos || text::trim_white_space(candidate.substr(0, open)) != query)
    return false;
  const std::size_t close = candidate.find(')', open);
  if (close == std::string_view::npos || !text::is_blank(candidate.substr(close + 1))) return false;
  std::string_view key = candidate.substr(open + 1, close - open - 1);
  if (key.starts_with('&')) key.remove_prefix(1);
  const std::vector<char32_t> key_points = code_points(key);
  return key_points.size() == 1 && u_isalnum(static_cast<UChar32>(key_points[0]));
}

bool is_all_numeric(std::string_view text) { return all_numeric(text); }

}  // namespace torvik::uia
