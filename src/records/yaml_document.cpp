/*
 * Turns YAML text into a flat Document of nodes with libyaml, and decides what an unquoted scalar
 * means. parse_document checks the limits, then pulls one event at a time and passes it to a
 * TreeBuilder, which appends the node and links it to the innermost open collection. Links are
 * indexes into doc.nodes, so an alias simply attaches the same node again. Scalars are stored as
 * raw text with their style; resolve_plain is a separate step that gives a plain text its type
 * when a reader asks. Failures come back as a ReadError, with a position where one is known.
 */
#include "records/yaml_document.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "records/yaml_limits.hpp"

namespace quaverlin::records::yaml {
namespace {

constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";

json::Position position_of(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

ReadError parser_error(const yaml_parser_t& parser) {
  std::string problem = parser.problem != nullptr ? parser.problem : "unknown YAML error";
  // A reader error arises on the raw input, before lines are tracked, so it has an offset instead
  // of a mark.
  if (parser.error == YAML_READER_ERROR) {
    return ReadError{fmt::format("{} at position {}", problem, parser.problem_offset), std::nullopt};
  }
  if (parser.error == YAML_MEMORY_ERROR) return ReadError{"out of memory while parsing YAML", std::nullopt};
  return ReadError{std::move(problem), position_of(parser.problem_mark)};
}

// Owns the libyaml parser for one parse; a copy would have the same buffers deleted twice.
struct Parser {
  yaml_parser_t p{};
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Frees the event's strings at the end of its scope, so text has to be copied into a node before
// then.
struct Event {
  yaml_event_t e{};
  ~Event() { yaml_event_delete(&e); }
};

std::string_view text_of(const yaml_char_t* s) {
  return s == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(s));
}

class TreeBuilder {
 public:
  explicit TreeBuilder(Document& doc) : doc_(doc) {}

  // Adds a node under the open collection (or as the root).
  std::size_t add(Node node) {
    // Pushing may move the nodes in memory, so a reference to a node must not be kept across this
    // call; the index stays good.
    doc_.nodes.push_back(std::move(node));
    std::size_t index = doc_.nodes.size() - 1;
    attach(index);
    return index;
  }

  // An alias comes through here with the index of a node that already has a parent, so one node
  // can be a child in several places.
  void attach(std::size_t index) {
    if (open_.empty()) doc_.root = index;
    else doc_.nodes[open_.back().node].children.push_back(index);
  }

  void open(std::size_t index, std::string anchor) { open_.push_back({index, std::move(anchor)}); }

  // An anchor names its node once the node is complete, so an alias inside
  // its own anchor's node is unknown rather than a cycle.
  void close() {
    Open o = std::move(open_.back());
    open_.pop_back();
    // An anchor name used again is overwritten; aliases met earlier were attached by index and
    // keep the old node.
    if (!o.anchor.empty()) anchors_[o.anchor] = o.node;
  }

  // For scalars, which are complete as soon as they are added; collections get their name in
  // close().
  void name(std::string anchor, std::size_t index) {
    if (!anchor.empty()) anchors_[std::move(anchor)] = index;
  }

  std::optional<std::size_t> find_anchor(const std::string& anchor) const {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return std::nullopt;
    return it->second;
  }

 private:
  struct Open {
    std::size_t node;
    std::string anchor;
  };
  Document& doc_;
  std::vector<Open> open_;
  std::unordered_map<std::string, std::size_t> anchors_;
};

Node node_of(NodeKind kind, const yaml_event_t& e, const yaml_char_t* tag) {
  Node n;
  n.kind = kind;
  n.tag = std::string(text_of(tag));
  n.mark = position_of(e.start_mark);
  return n;
}

bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters because isxdigit is undefined for negative chars. For base 2 the upper
    // bound is '2', so only 0 and 1 pass.
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : c >= '0' && c < static_cast<char>('0' + base);
    if (!ok) return false;
  }
  return true;
}

// Digits of an unsigned integer in decimal, 0x hex, 0o octal or 0b binary.
std::optional<std::uint64_t> parse_magnitude(std::string_view s) {
  int base = 10;
  // 0x1F gives 31, 0o17 gives 15 and 0b101 gives 5. A bare 0x is too short for this branch and is
  // refused by the leading zero rule below.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    // A leading zero followed by digits is text in YAML 1.2.
    return std::nullopt;
  }
  if (!all_digits(s, base)) return std::nullopt;
  std::uint64_t v = 0;
  // Digits that do not fit in 64 bits fail here. resolve_plain then tries decimal ones as a float,
  // so 18446744073709551616 becomes about 1.8e19.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Checks the shape before from_chars sees the text, since from_chars would also accept words such
// as inf and nan. It takes .5, 5. and 1e3, and refuses a lone dot and 1e.
bool float_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::optional<double> parse_float(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return HUGE_VAL;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  if (!float_syntax(s)) return std::nullopt;
  // from_chars does not accept a leading plus sign.
  if (s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // A number out of double's range, such as 1e999, gives no value here and so is not resolved as a
  // float.
  if (ec != std::errc{} || ptr != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

PlainScalar resolve_plain(std::string_view s) {
  using K = PlainScalar::Kind;
  PlainScalar out;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    out.kind = K::null;
    return out;
  }
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    out.kind = K::boolean;
    out.boolean = s[0] == 't' || s[0] == 'T';
    return out;
  }
  bool negative = s[0] == '-';
  std::string_view magnitude = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (auto m = parse_magnitude(magnitude)) {
    // Zero has no negative integer form, so -0 becomes unsigned 0.
    if (!negative || *m == 0) {
      out.kind = K::unsigned_integer;
      out.u = *m;
      return out;
    }
    if (*m <= std::uint64_t{1} << 63) {
      out.kind = K::negative_integer;
      // Subtracting as unsigned and then casting also reaches the lowest value: a magnitude of
      // 2^63, which does not fit a positive int64_t, gives -2^63. Larger magnitudes skip this
      // branch and go on to the float test.
      out.i = static_cast<std::int64_t>(0 - *m);
      return out;
    }
  }
  // Leading zeros before digits make text, not a number of any kind.
  bool zero_led_digits = magnitude.size() > 1 && magnitude[0] == '0' && all_digits(magnitude, 10);
  // Without the check 007, which parse_magnitude refuses, would come back as the float 7. 0.5
  // still gets through, as its dot is not a digit.
  if (auto d = zero_led_digits ? std::nullopt : parse_float(s)) {
    out.kind = K::floating;
    out.d = *d;
    return out;
  }
  return out;
}

std::expected<Document, ReadError> parse_document(std::string_view text, const DocumentLimits& limits) {
  if (auto refused = check_document_limits(text, limits)) return std::unexpected(std::move(*refused));
  Document doc;
  Parser parser;
  // libyaml keeps a pointer to the input, not a copy, so text must stay alive for the whole loop.
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  TreeBuilder tree(doc);
  int documents = 0;
  // The scan above reads brackets as this parser does in nearly every case;
  // the parser's own events hold the true depth, and reading stops there
  // (the parser's time grows with the square of the depth).
  std::size_t depth = 0;
  for (;;) {
    Event ev;
    if (yaml_parser_parse(&parser.p, &ev.e) == 0) return std::unexpected(parser_error(parser.p));
    const yaml_event_t& e = ev.e;
    if (e.type == YAML_SEQUENCE_START_EVENT || e.type == YAML_MAPPING_START_EVENT) {
      // With a limit of 2, [[[ stops at the third bracket. An alias adds no depth here even if its
      // node is deeply nested, so code that walks the nodes has to bound its own depth.
      if (++depth > limits.max_depth) {
        return std::unexpected(ReadError{fmt::format("YAML document nested deeper than {} levels", limits.max_depth),
                                         position_of(e.start_mark)});
      }
    }
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        // A stream without any document, such as one of comments alone, still gets a node, so that
        // doc.root refers to a real one.
        if (documents == 0) {
          Node empty;
          empty.mark = {1, 1};
          tree.add(std::move(empty));
        }
        return doc;
      case YAML_DOCUMENT_START_EVENT:
        // Refused at its start event, before a second root could replace the first in attach().
        if (++documents > 1) {
          return std::unexpected(ReadError{std::string(kMoreThanOneDocument), position_of(e.start_mark)});
        }
        break;
      case YAML_ALIAS_EVENT: {
        std::string anchor(text_of(e.data.alias.anchor));
        auto target = tree.find_anchor(anchor);
        if (!target) {
          return std::unexpected(
              ReadError{fmt::format("unknown anchor `{}`", anchor), position_of(e.start_mark)});
        }
        tree.attach(*target);
        break;
      }
      case YAML_SCALAR_EVENT: {
        Node n = node_of(NodeKind::scalar, e, e.data.scalar.tag);
        // The length is passed because a double-quoted scalar can hold a zero byte, where text_of
        // would stop.
        n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        switch (e.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n.style = ScalarStyle::quoted; break;
          case YAML_LITERAL_SCALAR_STYLE:
          case YAML_FOLDED_SCALAR_STYLE: n.style = ScalarStyle::block; break;
          default: n.style = ScalarStyle::plain; break;
        }
        tree.name(std::string(text_of(e.data.scalar.anchor)), tree.add(std::move(n)));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        // add runs first, as an argument, so the node is attached to its parent before it becomes
        // the open collection itself.
        tree.open(tree.add(node_of(NodeKind::sequence, e, e.data.sequence_start.tag)),
                  std::string(text_of(e.data.sequence_start.anchor)));
        break;
      case YAML_MAPPING_START_EVENT:
        tree.open(tree.add(node_of(NodeKind::mapping, e, e.data.mapping_start.tag)),
                  std::string(text_of(e.data.mapping_start.anchor)));
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        tree.close();
        break;
      default: break;
    }
  }
}

}  // namespace quaverlin::records::yaml
