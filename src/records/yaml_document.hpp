#pragma once
// A YAML document as a tree of nodes, read with libyaml's event parser.
// Aliases point at the node of their anchor, so the tree is shared where
// the text repeats a node. Positions are 1-based line and column.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/parse.hpp"
#include "records/read_error.hpp"
#include "records/yaml_limits.hpp"

namespace quaverlin::records::yaml {

enum class NodeKind { scalar, sequence, mapping };
enum class ScalarStyle { plain, quoted, block };

struct Node {
  NodeKind kind = NodeKind::scalar;
  ScalarStyle style = ScalarStyle::plain;
  std::string text;  // the scalar's text
  std::string tag;   // the resolved tag when one was written ("tag:yaml.org,2002:str")
  json::Position mark;
  // Sequence: the elements. Mapping: key and value, alternating.
  std::vector<std::size_t> children;
};

struct Document {
  std::vector<Node> nodes;
  std::size_t root = 0;
};

// A text without any node reads as one empty plain scalar; more than one
// document fails. A text over `limits` fails before it is parsed, or where
// the parser's events go deeper than they allow.
std::expected<Document, ReadError> parse_document(std::string_view text, const DocumentLimits& limits = {});

// The YAML 1.2 core schema reading of a plain scalar.
struct PlainScalar {
  enum class Kind { null, boolean, unsigned_integer, negative_integer, floating, string };
  Kind kind = Kind::string;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};
PlainScalar resolve_plain(std::string_view text);

}  // namespace quaverlin::records::yaml
