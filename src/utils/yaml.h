#pragma once

// Strict YAML reading for front matter: one document becomes a plain tree of
// nulls, scalars (with their text as written and whether they were quoted),
// sequences and mappings (entries in document order). A mapping whose keys
// are not all text or that names a key twice is kept with the reason, and
// reading its entries fails with it. The split of a Markdown file into its
// front matter and body lives here too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace torvik::yaml {

struct Node {
  enum class Kind { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  std::string scalar;       // Scalar: the text
  bool plain = true;        // Scalar: written without quotes or a tag, so it may be a boolean or number
  std::vector<Node> items;  // Sequence
  std::vector<std::pair<std::string, Node>> entries;  // Mapping, document order
  std::optional<std::string> key_error;               // Mapping: why its entries cannot be read
};

// Reads one YAML document; InvalidArgument with the reader's message when it
// is not well-formed.
Result<Node> load(std::string_view text);

// The entries of a mapping: InvalidArgument "映射的键必须是文本" for a key that
// is not text, "键 `<key>` 重复" for a key given twice.
Result<std::vector<std::pair<std::string, Node>>> mapping_entries(const Node& node);

// A plain scalar read as a boolean ("true"/"false" and their capitalised
// forms), an unsigned integer (decimal, in range) or a number; nullopt for
// any other node.
std::optional<bool> as_bool(const Node& node);
std::optional<std::uint64_t> as_unsigned(const Node& node);
std::optional<double> as_number(const Node& node);

// The parts of a Markdown file with front matter: the text starts with
// "---", optional white space and a line feed; the front matter runs to the
// first line feed followed by "---", optional white space and a line feed;
// the body is the rest. Both parts trimmed of Unicode white space; nullopt
// when the text has no such shape.
struct FrontMatterParts {
  std::string front_matter;
  std::string body;
};
std::optional<FrontMatterParts> split_front_matter(std::string_view text);

}  // namespace torvik::yaml
