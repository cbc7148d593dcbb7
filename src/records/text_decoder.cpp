// Reading records straight from JSON text, failing at the first fault with
// its position.

#include "json/text_reader.hpp"
#include "records/messages.hpp"
#include "records/record.hpp"

namespace quaverlin::records::detail {
namespace {

ReadError from_parse_error(json::ParseError e) { return ReadError{std::move(e.message), e.position}; }

// Call only when `r` holds an error, since error() on a success is undefined. The message is moved
// out, so `r` is spent afterwards.
template <class T>
std::unexpected<ReadError> failed(std::expected<T, json::ParseError>& r) {
  return std::unexpected(from_parse_error(std::move(r.error())));
}

bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// Answers the codec's requests by peeking at the first character of the next value, then either
// reading it or reporting a mismatch. The reader is borrowed and must outlive the decoder. It
// moves forward through the text, so values have to be asked for in the order they stand.
class TextDecoder final : public Decoder {
 public:
  explicit TextDecoder(json::TextReader& reader) : r_(reader) {}

  Read<ValueKind> peek_kind() override {
    auto c = r_.peek_value_start();
    if (!c) return failed(c);
    switch (*c) {
      case 'n': return ValueKind::null;
      case 't':
      case 'f': return ValueKind::boolean;
      case '"': return ValueKind::string;
      case '[': return ValueKind::sequence;
      case '{': return ValueKind::map;
      // Anything else is left to the number reader, which names the fault.
      default: return ValueKind::number;
    }
  }

  // False means the value is not null and is still waiting to be read.
  Read<bool> consume_null() override {
    auto c = r_.peek_value_start();
    if (!c) return failed(c);
    if (*c != 'n') return false;
    if (auto s = r_.read_null(); !s) return failed(s);
    return true;
  }

  Status read_string(std::string& out) override {
    auto c = r_.peek_value_start();
    if (!c) return failed(c);
    if (*c != '"') return std::unexpected(fail_unexpected("a string"));
    auto s = r_.read_string();
    if (!s) return failed(s);
    out = std::move(*s);
    return {};
  }

  Status read_bool(bool& out) override {
    auto c = r_.peek_value_start();
    if (!c) return failed(c);
    if (*c != 't' && *c != 'f') return std::unexpected(fail_unexpected("a boolean"));
    auto b = r_.read_bool();
    if (!b) return failed(b);
    out = *b;
    return {};
  }

  Status read_unsigned(std::uint64_t max, std::string_view word, std::uint64_t& out) override {
    auto n = read_number(word);
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
      case json::Kind::unsigned_integer:
        // The reader yields any 64-bit number, so the narrower range of the member is enforced
        // here: with max 255, 256 is refused and `out` stays untouched.
        if (n->u > max) return std::unexpected(fail(invalid_value(describe_unsigned(n->u), word)));
        out = n->u;
        return {};
      case json::Kind::negative_integer:
        // A negative integer has the right kind but a wrong value, while a number read as floating
        // point, even 1.0, is a wrong type.
        return std::unexpected(fail(invalid_value(describe_negative(n->i), word)));
      default: return std::unexpected(fail(invalid_type(describe_float(n->d), word)));
    }
  }

  Status read_signed(std::int64_t min, std::int64_t max, std::string_view word, std::int64_t& out) override {
    auto n = read_number(word);
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
      case json::Kind::unsigned_integer:
        // Compared as unsigned before narrowing, so a number above the int64 range cannot wrap to
        // a negative one. `max` must not be negative, or the cast would turn it into a huge limit.
        if (n->u > static_cast<std::uint64_t>(max)) {
          return std::unexpected(fail(invalid_value(describe_unsigned(n->u), word)));
        }
        out = static_cast<std::int64_t>(n->u);
        return {};
      case json::Kind::negative_integer:
        if (n->i < min) return std::unexpected(fail(invalid_value(describe_negative(n->i), word)));
        out = n->i;
        return {};
      default: return std::unexpected(fail(invalid_type(describe_float(n->d), word)));
    }
  }

  Status read_float(std::string_view word, double& out) override {
    auto n = read_number(word);
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->kind) {
      // Integers are accepted for a float member; beyond 2^53 they may be rounded, as
      // 9007199254740993 becomes 9007199254740992.
      case json::Kind::unsigned_integer: out = static_cast<double>(n->u); break;
      case json::Kind::negative_integer: out = static_cast<double>(n->i); break;
      default: out = n->d; break;
    }
    return {};
  }

  Status read_any(json::Value& out) override {
    auto v = r_.read_value();
    if (!v) return failed(v);
    out = std::move(*v);
    return {};
  }

  Status skip_value() override {
    if (auto s = r_.skip_value(); !s) return failed(s);
    return {};
  }

  Status begin_list(std::string_view expected) override { return open('[', expected); }

  Read<bool> next_element() override {
    auto more = r_.next_element();
    if (!more) return failed(more);
    return *more;
  }

  Status end_list() override {
    if (auto s = r_.end_array(); !s) return failed(s);
    return {};
  }

  Status end_tuple(std::string_view fault) override { return end_record(RecordForm::array, fault); }

  Status begin_map() override { return open('{', "a map"); }

  Read<bool> next_entry(std::string& key) override {
    auto k = r_.next_key();
    if (!k) return failed(k);
    // The outer result carries a fault, the inner optional is empty when the object has no more
    // keys.
    if (!*k) return false;
    key = std::move(**k);
    return true;
  }

  Status end_map() override {
    if (auto s = r_.end_object(); !s) return failed(s);
    return {};
  }

  Read<RecordForm> begin_record(std::string_view name) override {
    auto c = r_.peek_value_start();
    if (!c) return failed(c);
    if (*c == '{') {
      if (auto s = r_.begin_object(); !s) return failed(s);
      return RecordForm::object;
    }
    if (*c == '[') {
      if (auto s = r_.begin_array(); !s) return failed(s);
      return RecordForm::array;
    }
    return std::unexpected(fail_unexpected(record_text(name)));
  }

  Read<std::optional<std::string_view>> next_field() override {
    auto k = r_.next_key();
    if (!k) return failed(k);
    if (!*k) return std::optional<std::string_view>{};
    // The returned view points into key_, which the next call overwrites, including a call made
    // for a nested record. The caller must match the key before reading the field's value.
    key_ = std::move(**k);
    return std::optional<std::string_view>{key_};
  }

  Status end_record(RecordForm form, std::string_view fault) override {
    // The bracket is taken before `fault` is looked at, because fail asks the reader for the
    // position. When closing fails as well, a non-empty `fault` is the one reported.
    auto closed = form == RecordForm::object ? r_.end_object() : r_.end_array();
    // A fault found at the end of the record points past its closing bracket.
    if (!fault.empty()) return std::unexpected(fail(std::string(fault)));
    if (!closed) return failed(closed);
    return {};
  }

  // Accepts both shapes of a variant. The text "a" gives the name and false, with nothing left to
  // read; {"a": 1} gives the name and true, after which the caller reads the content 1 and calls
  // end_variant.
  Read<bool> begin_variant(std::string_view, std::string& name) override {
    auto c = r_.peek_value_start();
    if (!c) return failed(c);
    if (*c == '"') {
      auto s = r_.read_string();
      if (!s) return failed(s);
      name = std::move(*s);
      return false;
    }
    if (*c != '{') return std::unexpected(fail_unexpected("string or map"));
    if (auto s = r_.begin_object(); !s) return failed(s);
    auto k = r_.next_key();
    if (!k) return failed(k);
    // An empty object names no variant.
    if (!*k) return std::unexpected(fail(invalid_value("map", "map with a single key")));
    name = std::move(**k);
    return true;
  }

  Status read_unit() override {
    auto null = consume_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (!*null) return std::unexpected(fail_unexpected("unit"));
    return {};
  }

  Status end_variant() override {
    // A second key is refused here, after the content was read: {"a": 1, "b": 2} fails once "b" is
    // met.
    auto k = r_.next_key();
    if (!k) return failed(k);
    if (*k) return std::unexpected(fail(invalid_value("map", "map with a single key")));
    if (auto s = r_.end_object(); !s) return failed(s);
    return {};
  }

  ReadError fail(std::string message) override { return from_parse_error(r_.error(std::move(message))); }

  // take_object_end has to run before fail, which builds the error from where the reader then
  // stands.
  ReadError fail_in_record(std::string message) override {
    r_.take_object_end();
    return fail(std::move(message));
  }

  // Consumes the mismatched value to learn its description. If that value is itself malformed, its
  // syntax error is returned in place of the type mismatch.
  ReadError fail_unexpected(std::string_view expected) override {
    auto what = r_.consume_unexpected();
    if (!what) return from_parse_error(std::move(what.error()));
    return fail(invalid_type(*what, expected));
  }

 private:
  // Pass only '[' or '{': anything other than '[' is opened as an object.
  Status open(char bracket, std::string_view expected) {
    auto c = r_.peek_value_start();
    if (!c) return failed(c);
    if (*c != bracket) return std::unexpected(fail_unexpected(expected));
    auto s = bracket == '[' ? r_.begin_array() : r_.begin_object();
    if (!s) return failed(s);
    return {};
  }

  // Checks only that a number starts here; kind and range are left to the callers. Characters that
  // peek_kind classed as a number for want of a better match are reported here as unexpected.
  Read<json::Number> read_number(std::string_view word) {
    auto c = r_.peek_value_start();
    if (!c) return failed(c);
    if (!starts_number(*c)) return std::unexpected(fail_unexpected(word));
    auto n = r_.read_number();
    if (!n) return failed(n);
    return *n;
  }

  json::TextReader& r_;
  std::string key_;
};

}  // namespace

Status decode_json_text(std::string_view text, DecodeBody body) {
  json::TextReader reader(text);
  TextDecoder d(reader);
  // Trailing text is checked only after the body succeeds, so a fault inside the value is reported
  // first. For `{} x` the body has already filled its record when finish fails, so the caller must
  // discard that record, as from_json does.
  if (auto s = body(d); !s) return s;
  if (auto s = reader.finish(); !s) return std::unexpected(from_parse_error(std::move(s.error())));
  return {};
}

}  // namespace quaverlin::records::detail
