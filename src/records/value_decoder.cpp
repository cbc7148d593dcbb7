// Reading records from a parsed JSON value, keeping or taking it over.

#include <vector>

#include "json/unexpected.hpp"
#include "records/messages.hpp"
#include "records/record.hpp"

namespace quaverlin::records::detail {
namespace {

// Walks the value with one pointer and a stack: pending_ is the value the next read looks at, and
// frames_ holds the open containers. Opening a list, map or record pushes a frame, the next_ calls
// point pending_ at a child, and the matching end call pops the frame and points pending_ back at
// the container. The next_ calls use frames_.back() unchecked, so they need an open frame.
class ValueDecoder final : public Decoder {
 public:
  // With `take`, strings and values are moved out of `root`; without it the
  // value is only read (never written, although held through a non-const
  // pointer so that one class serves both forms).
  ValueDecoder(json::Value& root, bool take) : pending_(&root), take_(take) {}

  Read<ValueKind> peek_kind() override {
    switch (pending_->kind()) {
      case json::Kind::null: return ValueKind::null;
      case json::Kind::boolean: return ValueKind::boolean;
      case json::Kind::unsigned_integer:
      case json::Kind::negative_integer:
      case json::Kind::floating: return ValueKind::number;
      case json::Kind::string: return ValueKind::string;
      case json::Kind::array: return ValueKind::sequence;
      case json::Kind::object: return ValueKind::map;
    }
    return ValueKind::null;
  }

  // pending_ stays put, so after false the caller can go on to read the same value.
  Read<bool> consume_null() override { return pending_->is_null(); }

  Status read_string(std::string& out) override {
    if (!pending_->is_string()) return std::unexpected(fail_unexpected("a string"));
    // A moved-from string keeps its place in the container but its text is unspecified, so in
    // taking mode a value is good for one read.
    if (take_) out = std::move(pending_->as_string());
    else out = pending_->as_string();
    return {};
  }

  Status read_bool(bool& out) override {
    if (!pending_->is_bool()) return std::unexpected(fail_unexpected("a boolean"));
    out = pending_->as_bool();
    return {};
  }

  Status read_unsigned(std::uint64_t max, std::string_view word, std::uint64_t& out) override {
    switch (pending_->kind()) {
      case json::Kind::unsigned_integer:
        // With max 255, a 300 is an invalid value, and so is a negative integer below; a number of
        // floating kind falls to default and is an invalid type.
        if (pending_->as_unsigned() > max) {
          return std::unexpected(fail(invalid_value(describe_unsigned(pending_->as_unsigned()), word)));
        }
        out = pending_->as_unsigned();
        return {};
      case json::Kind::negative_integer:
        return std::unexpected(fail(invalid_value(describe_negative(pending_->as_negative()), word)));
      default: return std::unexpected(fail_unexpected(word));
    }
  }

  Status read_signed(std::int64_t min, std::int64_t max, std::string_view word, std::int64_t& out) override {
    switch (pending_->kind()) {
      case json::Kind::unsigned_integer:
        // The cast needs max to be zero or more, since a negative max would turn into a huge
        // bound. This branch checks max alone and the next one min alone: for -128 to 127, 200
        // fails here and -200 fails below.
        if (pending_->as_unsigned() > static_cast<std::uint64_t>(max)) {
          return std::unexpected(fail(invalid_value(describe_unsigned(pending_->as_unsigned()), word)));
        }
        out = static_cast<std::int64_t>(pending_->as_unsigned());
        return {};
      case json::Kind::negative_integer:
        if (pending_->as_negative() < min) {
          return std::unexpected(fail(invalid_value(describe_negative(pending_->as_negative()), word)));
        }
        out = pending_->as_negative();
        return {};
      default: return std::unexpected(fail_unexpected(word));
    }
  }

  Status read_float(std::string_view word, double& out) override {
    if (!pending_->is_number()) return std::unexpected(fail_unexpected(word));
    out = pending_->as_double();
    return {};
  }

  Status read_any(json::Value& out) override {
    if (take_) out = std::move(*pending_);
    else out = *pending_;
    return {};
  }

  // next_element and next_object_entry find the next child by index, so an unread child needs no
  // work to pass.
  Status skip_value() override { return {}; }

  Status begin_list(std::string_view expected) override {
    if (!pending_->is_array()) return std::unexpected(fail_unexpected(expected));
    frames_.push_back({pending_, 0});
    return {};
  }

  Read<bool> next_element() override {
    Frame& f = frames_.back();
    auto& elements = f.container->as_array();
    if (f.next >= elements.size()) return false;
    pending_ = &elements[f.next++];
    return true;
  }

  Status end_list() override {
    pop();
    return {};
  }

  Status end_tuple(std::string_view fault) override { return end_record(RecordForm::array, fault); }

  Status begin_map() override {
    if (!pending_->is_object()) return std::unexpected(fail_unexpected("a map"));
    frames_.push_back({pending_, 0});
    return {};
  }

  Read<bool> next_entry(std::string& key) override {
    auto entry = next_object_entry();
    if (!entry) return false;
    key = entry->first;
    return true;
  }

  Status end_map() override {
    pop();
    return {};
  }

  Read<RecordForm> begin_record(std::string_view name) override {
    if (pending_->is_object()) {
      frames_.push_back({pending_, 0});
      return RecordForm::object;
    }
    if (pending_->is_array()) {
      frames_.push_back({pending_, 0});
      return RecordForm::array;
    }
    return std::unexpected(fail_unexpected(record_text(name)));
  }

  Read<std::optional<std::string_view>> next_field() override {
    auto entry = next_object_entry();
    if (!entry) return std::optional<std::string_view>{};
    // The view points at the key inside the object, so it lasts only while that object's entries
    // stay unchanged.
    return std::optional<std::string_view>{entry->first};
  }

  Status end_record(RecordForm form, std::string_view fault) override {
    // Copied, because pop destroys the frame and the length check below still needs it. Popping
    // first also keeps the stack balanced on the error returns.
    Frame f = frames_.back();
    pop();
    if (!fault.empty()) return std::unexpected(fail(std::string(fault)));
    // Four elements with three read gives next 3 < 4 and an error with length 4. The caller's own
    // fault, if there is one, has already been returned instead.
    if (form == RecordForm::array && f.next < f.container->as_array().size()) {
      return std::unexpected(
          fail(invalid_length(f.container->as_array().size(), "fewer elements in array")));
    }
    return {};
  }

  Read<bool> begin_variant(std::string_view, std::string& name) override {
    if (pending_->is_string()) {
      name = pending_->as_string();
      return false;
    }
    if (pending_->is_object()) {
      auto& entries = pending_->as_object();
      if (entries.size() != 1) return std::unexpected(fail(invalid_value("map", "map with a single key")));
      auto& entry = *entries.begin();
      name = entry.first;
      // The payload is entered without a frame, which is why end_variant has nothing to pop. For
      // {"circle": 3} the name is circle, true is returned and the next read sees 3.
      pending_ = &entry.second;
      return true;
    }
    return std::unexpected(fail_unexpected("string or map"));
  }

  Status read_unit() override {
    if (!pending_->is_null()) return std::unexpected(fail_unexpected("unit"));
    return {};
  }

  Status end_variant() override { return {}; }

  ReadError fail(std::string message) override { return ReadError{std::move(message), std::nullopt}; }

  ReadError fail_unexpected(std::string_view expected) override {
    if (pending_->is_string()) return fail(invalid_type(describe_string(pending_->as_string()), expected));
    return fail(invalid_type(json::describe_unexpected(*pending_), expected));
  }

 private:
  struct Frame {
    json::Value* container;
    std::size_t next;
  };

  // Sets pending_ to the entry's value and hands back the entry, so that next_entry can copy the
  // key and next_field can view it; null means the object is used up.
  json::Object::Entry* next_object_entry() {
    Frame& f = frames_.back();
    auto& entries = f.container->as_object();
    if (f.next >= entries.size()) return nullptr;
    auto& entry = *(entries.begin() + static_cast<std::ptrdiff_t>(f.next++));
    pending_ = &entry.second;
    return &entry;
  }

  void pop() {
    pending_ = frames_.back().container;
    frames_.pop_back();
  }

  // Not owned, like the pointers in frames_: the root must outlive the decoder, and its containers
  // must not grow or shrink during the walk.
  json::Value* pending_;
  std::vector<Frame> frames_;
  bool take_;
};

}  // namespace

Status decode_value(const json::Value& value, DecodeBody body) {
  // The decoder only reads through this pointer when it does not take.
  ValueDecoder d(const_cast<json::Value&>(value), false);
  return body(d);
}

// Values are moved out as they are read, so when body fails partway the root may already be partly
// emptied.
Status decode_value_taking(json::Value& value, DecodeBody body) {
  ValueDecoder d(value, true);
  return body(d);
}

}  // namespace quaverlin::records::detail
