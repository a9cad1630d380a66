#pragma once

// Scores how well a query text (what the model asked to click) matches the
// label of a UI element: exact, case-insensitive, synonym, containment and
// character-overlap scores, with special rules for short numbers, single
// symbols, a trailing "按钮" and an access-key suffix such as "(S)".
//
// A click acts only on a label that names_same_element accepts; the scores
// rank those labels and tell which other labels come nearest.
//
// Two labels whose numbers differ ("Row 15", "Row 150") or that hold the
// same characters in another order ("Row 12", "Row 21") score at most 0.6,
// however much they overlap (two texts made only of digits, one within the
// other, keep their containment score); the overlap of any two texts scores
// at most 0.94, below two texts that differ in case only (0.95).
//
// Immutable after construction; safe to share between threads.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::uia {

class ChineseFuzzyMatcher {
 public:
  // The base score of two texts, 0 to 1.
  double similarity(std::string_view a, std::string_view b) const;
  // The score callers use: the special rules, then similarity.
  double match_score(std::string_view query, std::string_view candidate) const;
  // Whether `candidate` is the label of the element `query` names: equal,
  // equal but for case, a synonym, the query with a trailing "按钮", or the
  // query with an access key in parentheses ("保存(S)", "Save (&S)"). Any
  // other difference in letters or digits ("Uninstall" for "Install",
  // "Row 13" for "Row 12", "Save As" for "Save") makes it the label of
  // another element, however high it scores.
  bool names_same_element(std::string_view query, std::string_view candidate) const;
  // Whether `candidate` bears the name `query` itself: names_same_element
  // but for the synonyms (equal, or equal but for case, white space, a
  // trailing "按钮", an access key, a trailing ellipsis or colon). A label
  // bearing the name outranks every synonym of it.
  bool bears_name(std::string_view query, std::string_view candidate) const;

  // Keys and entries as the table writes them, in table order.
  std::vector<std::pair<std::string, std::vector<std::string>>> synonyms;
  bool enable_synonyms = true;

 private:
  friend ChineseFuzzyMatcher new_chinese_fuzzy_matcher();

  bool synonym_of(const std::string& key, const std::string& entry) const;
  // Lower-cased keys to their lower-cased entries (keys "x" and "X" merge).
  std::multimap<std::string, std::vector<std::string>> lower_synonyms_;
};

ChineseFuzzyMatcher new_chinese_fuzzy_matcher();

// True when every character is numeric (Unicode Nd, Nl or No); true for the
// empty text.
bool is_all_numeric(std::string_view text);

}  // namespace torvik::uia
