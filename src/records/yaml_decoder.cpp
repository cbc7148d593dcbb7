// Reading records from a YAML document.

#include <fmt/format.h>

#include <cmath>

#include "records/messages.hpp"
#include "records/record.hpp"
#include "records/yaml_document.hpp"

namespace quaverlin::records::detail {
namespace {

using yaml::Node;
using yaml::NodeKind;
using yaml::PlainScalar;
using yaml::ScalarStyle;
using yaml::resolve_plain;

// open and convert both compare against this, convert counting on from the frames already open, so
// a value taken whole can go no deeper than one read piece by piece.
constexpr std::size_t kNestingLimit = yaml::kMaxRecordDepth;
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Only plain scalars can be null, boolean or a number: a quoted "5", or a 5 tagged as a string,
// stays text. The tag test also covers the short form !!str, which libyaml expands to the full
// tag.
bool is_plain(const Node& n) { return n.kind == NodeKind::scalar && n.style == ScalarStyle::plain && n.tag != kStrTag; }

// ~, null, Null, NULL or nothing at all.
bool is_null_form(const Node& n) { return is_plain(n) && resolve_plain(n.text).kind == PlainScalar::Kind::null; }

// A key followed by nothing, or an empty document.
bool is_empty_value(const Node& n) { return is_plain(n) && n.text.empty(); }

// How a node is named in "invalid type" messages.
std::string describe_node(const Node& n) {
  if (n.kind == NodeKind::sequence) return "sequence";
  if (n.kind == NodeKind::mapping) return "map";
  if (!is_plain(n)) return describe_string(n.text);
  PlainScalar s = yaml::resolve_plain(n.text);
  switch (s.kind) {
    case PlainScalar::Kind::null: return "unit value";
    case PlainScalar::Kind::boolean: return fmt::format("boolean `{}`", s.boolean);
    case PlainScalar::Kind::unsigned_integer: return describe_unsigned(s.u);
    case PlainScalar::Kind::negative_integer: return describe_negative(s.i);
    case PlainScalar::Kind::floating: return describe_float(s.d);
    case PlainScalar::Kind::string: break;
  }
  return describe_string(n.text);
}

// Reads the document's nodes by index: pending_ is the node to read next, cursor_ the one errors
// point at, and frames_ the open collections. look() moves cursor_ onto pending_ at the start of a
// read, next_element and next_key choose the child, and pop returns to the collection. After
// next_key the two indexes differ, cursor_ being on the key and pending_ on its value, so a key
// the caller refuses is reported where it stands.
class YamlDecoder final : public Decoder {
 public:
  // Aliases can make a small text stand for a huge tree or a huge text; the
  // budgets bound what reading may produce: nodes opened, and bytes of
  // scalars copied out, a few times what the text itself holds.
  YamlDecoder(const yaml::Document& doc, std::size_t text_size)
      : doc_(doc),
        pending_(doc.root),
        cursor_(doc.root),
        budget_(100 * doc.nodes.size() + 10000),
        byte_limit_(4 * text_size + (std::size_t{1} << 20)),
        byte_budget_(byte_limit_) {}

  Read<ValueKind> peek_kind() override {
    const Node& n = look();
    if (n.kind == NodeKind::sequence) return ValueKind::sequence;
    if (n.kind == NodeKind::mapping) return ValueKind::map;
    if (!is_plain(n)) return ValueKind::string;
    switch (resolve_plain(n.text).kind) {
      case PlainScalar::Kind::null: return ValueKind::null;
      case PlainScalar::Kind::boolean: return ValueKind::boolean;
      case PlainScalar::Kind::string: return ValueKind::string;
      default: return ValueKind::number;
    }
  }

  Read<bool> consume_null() override { return is_null_form(look()); }

  Status read_string(std::string& out) override {
    const Node& n = look();
    if (n.kind != NodeKind::scalar) return std::unexpected(fail_unexpected("a string"));
    // Charged before the copy, so a long text repeated through aliases is refused before memory is
    // spent on it.
    if (auto s = charge(n.text.size()); !s) return s;
    out = n.text;
    return {};
  }

  Status read_bool(bool& out) override {
    const Node& n = look();
    if (!is_plain(n)) return std::unexpected(fail_unexpected("a boolean"));
    PlainScalar s = resolve_plain(n.text);
    if (s.kind != PlainScalar::Kind::boolean) return std::unexpected(fail_unexpected("a boolean"));
    out = s.boolean;
    return {};
  }

  Status read_unsigned(std::uint64_t max, std::string_view word, std::uint64_t& out) override {
    PlainScalar s = scalar_of(look());
    switch (s.kind) {
      case PlainScalar::Kind::unsigned_integer:
        if (s.u > max) return std::unexpected(fail(invalid_value(describe_unsigned(s.u), word)));
        out = s.u;
        return {};
      case PlainScalar::Kind::negative_integer:
        return std::unexpected(fail(invalid_value(describe_negative(s.i), word)));
      default: return std::unexpected(fail_unexpected(word));
    }
  }

  Status read_signed(std::int64_t min, std::int64_t max, std::string_view word, std::int64_t& out) override {
    PlainScalar s = scalar_of(look());
    switch (s.kind) {
      case PlainScalar::Kind::unsigned_integer:
        if (s.u > static_cast<std::uint64_t>(max)) {
          return std::unexpected(fail(invalid_value(describe_unsigned(s.u), word)));
        }
        out = static_cast<std::int64_t>(s.u);
        return {};
      case PlainScalar::Kind::negative_integer:
        if (s.i < min) return std::unexpected(fail(invalid_value(describe_negative(s.i), word)));
        out = s.i;
        return {};
      default: return std::unexpected(fail_unexpected(word));
    }
  }

  Status read_float(std::string_view word, double& out) override {
    PlainScalar s = scalar_of(look());
    switch (s.kind) {
      // Integers are accepted as floats but may round past 2^53: 9007199254740993 becomes
      // 9007199254740992.
      case PlainScalar::Kind::unsigned_integer: out = static_cast<double>(s.u); return {};
      case PlainScalar::Kind::negative_integer: out = static_cast<double>(s.i); return {};
      case PlainScalar::Kind::floating: out = s.d; return {};
      default: return std::unexpected(fail_unexpected(word));
    }
  }

  Status read_any(json::Value& out) override {
    look();
    // The depth starts at the number of open frames. On failure cursor_ stays on the nested node
    // that failed, so the position is exact while the path names only the value as a whole.
    if (auto s = convert(pending_, frames_.size(), out); !s) return s;
    // A rule that refuses the value it took whole points at the value itself.
    cursor_ = pending_;
    return {};
  }

  Status skip_value() override { return {}; }

  Status begin_list(std::string_view expected) override { return open(NodeKind::sequence, expected); }

  Read<bool> next_element() override {
    Frame& f = frames_.back();
    if (f.empty || f.next >= doc_.nodes[f.node].children.size()) return false;
    // Set before the child is read, so that path() can name it in errors, and before f.next is
    // raised, so the first child is [0].
    f.segment = fmt::format("[{}]", f.next);
    f.segment_is_index = true;
    pending_ = doc_.nodes[f.node].children[f.next++];
    return true;
  }

  Status end_list() override {
    pop();
    return {};
  }

  Status end_tuple(std::string_view fault) override {
    const Frame& f = frames_.back();
    std::size_t size = f.empty ? 0 : doc_.nodes[f.node].children.size();
    // Leftover elements are reported at the first unread one: with three children and two read,
    // cursor_ goes to children[2] and the message gives length 3. The path leaves out this frame,
    // as its segment names an element rather than the list.
    if (fault.empty() && f.next < size) {
      cursor_ = doc_.nodes[f.node].children[f.next];
      ReadError e = error_at(path(frames_.size() - 1), invalid_length(size, "fewer elements in array"));
      pop();
      return std::unexpected(std::move(e));
    }
    return end_record(RecordForm::array, fault);
  }

  Status begin_map() override { return open(NodeKind::mapping, "a map"); }

  Read<bool> next_entry(std::string& key) override {
    auto k = next_key("a string");
    if (!k) return std::unexpected(std::move(k.error()));
    if (!*k) return false;
    if (auto s = charge(doc_.nodes[**k].text.size()); !s) return std::unexpected(std::move(s.error()));
    key = doc_.nodes[**k].text;
    return true;
  }

  Status end_map() override {
    pop();
    return {};
  }

  Read<RecordForm> begin_record(std::string_view name) override {
    // Records are mappings in YAML; the array form is JSON's alone.
    if (auto s = open(NodeKind::mapping, record_text(name)); !s) return std::unexpected(std::move(s.error()));
    return RecordForm::object;
  }

  Read<std::optional<std::string_view>> next_field() override {
    auto k = next_key("field identifier");
    if (!k) return std::unexpected(std::move(k.error()));
    if (!*k) return std::optional<std::string_view>{};
    // No charge here, as no text is copied: the view points into the document and lasts as long as
    // it does.
    return std::optional<std::string_view>{doc_.nodes[**k].text};
  }

  Status end_record(RecordForm, std::string_view fault) override {
    if (fault.empty()) {
      pop();
      return {};
    }
    // A missing field is the fault of the mapping that lacks it.
    cursor_ = frames_.back().node;
    // This frame is left out of the path, because its segment still names the last key read and
    // not the mapping itself. If the mapping under server lacks a field and port was read last,
    // the message starts with "server: ".
    ReadError e = error_at(path(frames_.size() - 1), std::string(fault));
    pop();
    return std::unexpected(std::move(e));
  }

  Read<bool> begin_variant(std::string_view enum_name, std::string& name) override {
    const Node& n = look();
    // A variant is given by its name alone here, so an accepted node returns false, meaning no
    // payload follows. The raw text is used whatever it would resolve to, so a plain 5 or true is
    // a name as well.
    if (n.kind != NodeKind::scalar) {
      return std::unexpected(fail(invalid_type(describe_node(n), fmt::format("enum {}", enum_name))));
    }
    if (auto s = charge(n.text.size()); !s) return std::unexpected(std::move(s.error()));
    name = n.text;
    return false;
  }

  Status read_unit() override { return {}; }
  Status end_variant() override { return {}; }

  ReadError fail(std::string message) override { return error_at(path(frames_.size()), std::move(message)); }

  ReadError fail_unexpected(std::string_view expected) override {
    return fail(invalid_type(describe_node(doc_.nodes[cursor_]), expected));
  }

 private:
  struct Frame {
    std::size_t node;
    // Counts elements in a sequence but key and value pairs in a mapping, where the key's child
    // index is 2 * next.
    std::size_t next = 0;
    bool empty = false;   // an empty value read as an empty collection
    std::string segment;  // the path segment of the child being read
    bool segment_is_index = false;
  };

  // The node about to be read; errors from here on point at it.
  const Node& look() {
    cursor_ = pending_;
    return doc_.nodes[pending_];
  }

  // Collections and text that is not plain come back as a string, which sends them to the default
  // branch of the number readers.
  PlainScalar scalar_of(const Node& n) const {
    if (!is_plain(n)) {
      PlainScalar s;
      s.kind = PlainScalar::Kind::string;
      return s;
    }
    return resolve_plain(n.text);
  }

  // The shared way into lists, maps and records. An empty value passes for either kind and is
  // marked, so the next_ calls end at once: "tags:" with nothing after it reads as an empty list.
  // A null written as ~ has text, so it is refused.
  Status open(NodeKind kind, std::string_view expected) {
    const Node& n = look();
    bool empty = is_empty_value(n);
    if (n.kind != kind && !empty) return std::unexpected(fail_unexpected(expected));
    if (frames_.size() >= kNestingLimit) return std::unexpected(fail("recursion limit exceeded"));
    // Aliases can make a small text stand for a huge tree; stop expanding.
    if (budget_ == 0) return std::unexpected(fail("repetition limit exceeded"));
    // Paid on each opening, so a collection reached through several aliases costs again every
    // time. A document of 50 nodes starts with 100 * 50 + 10000 = 15000, shared with convert.
    --budget_;
    frames_.push_back(Frame{pending_, 0, empty, {}, false});
    return {};
  }

  Status charge(std::size_t bytes) {
    // Comparing before subtracting keeps the unsigned budget from wrapping. A text of 1000 bytes
    // allows 4 * 1000 + 1048576 = 1052576 bytes in total.
    if (bytes > byte_budget_) {
      return std::unexpected(
          fail(fmt::format("repetition limit exceeded: aliases repeat more than {} bytes of text", byte_limit_)));
    }
    byte_budget_ -= bytes;
    return {};
  }

  void pop() {
    pending_ = frames_.back().node;
    frames_.pop_back();
  }

  // The next key node of the open mapping, checked to be a scalar.
  Read<std::optional<std::size_t>> next_key(std::string_view expected) {
    Frame& f = frames_.back();
    const auto& children = doc_.nodes[f.node].children;
    // Children lie as key, value, key, value. In a mapping of two pairs, next 1 picks children 2
    // and 3, and next 2 gives 4 >= 4, the end.
    if (f.empty || 2 * f.next >= children.size()) return std::optional<std::size_t>{};
    std::size_t key = children[2 * f.next];
    std::size_t value = children[2 * f.next + 1];
    ++f.next;
    cursor_ = key;
    const Node& k = doc_.nodes[key];
    if (k.kind != NodeKind::scalar) return std::unexpected(fail(invalid_type(describe_node(k), expected)));
    f.segment = k.text;
    f.segment_is_index = false;
    pending_ = value;
    return std::optional<std::size_t>{key};
  }

  // Builds a JSON value by recursion, visiting an aliased node again at each use. Collections are
  // filled aside and moved into out at the end, so out is untouched when a child fails.
  Status convert(std::size_t index, std::size_t depth, json::Value& out) {
    const Node& n = doc_.nodes[index];
    cursor_ = index;
    if (n.kind == NodeKind::scalar) {
      if (auto s = charge(n.text.size()); !s) return s;
      if (!is_plain(n)) {
        out = n.text;
        return {};
      }
      PlainScalar s = resolve_plain(n.text);
      switch (s.kind) {
        case PlainScalar::Kind::null: out = nullptr; break;
        case PlainScalar::Kind::boolean: out = s.boolean; break;
        case PlainScalar::Kind::unsigned_integer: out = static_cast<unsigned long long>(s.u); break;
        case PlainScalar::Kind::negative_integer: out = static_cast<long long>(s.i); break;
        case PlainScalar::Kind::floating: out = s.d; break;
        case PlainScalar::Kind::string: out = n.text; break;
      }
      return {};
    }
    if (depth >= kNestingLimit) return std::unexpected(fail("recursion limit exceeded"));
    // All children are paid for before the first is visited, so a wide collection is refused
    // before reserve asks for memory. Scalars count here too, unlike in open, which charges for
    // collections alone.
    if (budget_ < n.children.size()) return std::unexpected(fail("repetition limit exceeded"));
    budget_ -= n.children.size();
    if (n.kind == NodeKind::sequence) {
      json::Array items;
      items.reserve(n.children.size());
      for (std::size_t child : n.children) {
        if (auto s = convert(child, depth + 1, items.emplace_back()); !s) return s;
      }
      out = std::move(items);
      return {};
    }
    json::Object entries;
    for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const Node& k = doc_.nodes[n.children[i]];
      if (k.kind != NodeKind::scalar) {
        // Converting the previous entry left cursor_ inside its value, so it is moved to this key
        // before fail() reads it.
        cursor_ = n.children[i];
        return std::unexpected(fail(invalid_type(describe_node(k), "a string")));
      }
      if (auto s = charge(k.text.size()); !s) return s;
      json::Value v;
      if (auto s = convert(n.children[i + 1], depth + 1, v); !s) return s;
      // A key given twice ends with the later value, though both are converted and charged.
      entries.insert_or_assign(k.text, std::move(v));
    }
    out = std::move(entries);
    return {};
  }

  // The dotted path of the value being read: "git.profiles.main", "tags[1]".
  std::string path(std::size_t frame_count) const {
    std::string out;
    for (std::size_t i = 0; i < frame_count; ++i) {
      const std::string& seg = frames_[i].segment;
      // The segment is empty while a collection is open but none of its children has been chosen
      // yet.
      if (seg.empty()) continue;
      // An index joins the name before it without a dot and gets a leading dot only when nothing
      // precedes it, so the first element of a list at the root is ".[0]".
      if (frames_[i].segment_is_index) {
        if (out.empty()) out.push_back('.');
      } else if (!out.empty()) {
        out += '.';
      }
      out += seg;
    }
    return out;
  }

  ReadError error_at(const std::string& where, std::string message) const {
    if (!where.empty()) message = fmt::format("{}: {}", where, message);
    return ReadError{std::move(message), doc_.nodes[cursor_].mark};
  }

  const yaml::Document& doc_;
  std::vector<Frame> frames_;
  std::size_t pending_;
  std::size_t cursor_;
  std::size_t budget_;
  std::size_t byte_limit_;
  std::size_t byte_budget_;
};

}  // namespace

Status decode_yaml_text(std::string_view text, DecodeBody body, const yaml::DocumentLimits& limits) {
  auto doc = yaml::parse_document(text, limits);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The decoder holds a reference to the document, so field names viewed through next_field are
  // gone once this function returns.
  YamlDecoder d(*doc, text.size());
  return body(d);
}

}  // namespace quaverlin::records::detail
