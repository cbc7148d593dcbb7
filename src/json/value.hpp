#pragma once
// The JSON value of the system: objects keep the order of their keys and never
// hold one key twice; numbers keep their class (unsigned, negative, floating).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quaverlin::json {

class Value;

enum class Kind { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

using Array = std::vector<Value>;

// Ordered map with unique keys. Lookup is linear for small objects and goes
// through a hash index, built once an object grows large, for large ones, so
// filling a large object key by key stays linear. Const access never changes
// the object, so one object may be read from several threads at once. Keys
// must not be changed through iterators. Two objects are equal when they hold
// the same keys with equal values, whatever their order.
class Object {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Object();
  Object(std::initializer_list<Entry> entries);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Defined below Value: their bodies need the complete entry type.
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  iterator begin();
  iterator end();
  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;

  [[nodiscard]] const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key in place (keeping its position) or appends.
  Value& insert_or_assign(std::string key, Value value);
  // Returns the value of `key`, appending null when the key is new.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);
  void reserve(std::size_t n);

  friend bool operator==(const Object& a, const Object& b);

 private:
  struct Index;
  [[nodiscard]] std::ptrdiff_t position_of(std::string_view key) const;  // -1 when absent
  Value& append_new(std::string key, Value value);
  void index_if_large();
  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;
};

class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int n) { set_integer(static_cast<std::int64_t>(n)); }
  Value(long n) { set_integer(static_cast<std::int64_t>(n)); }
  Value(long long n) { set_integer(static_cast<std::int64_t>(n)); }
  Value(unsigned n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(unsigned long n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(unsigned long long n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::null; }
  [[nodiscard]] bool is_bool() const { return kind() == Kind::boolean; }
  [[nodiscard]] bool is_number() const {
    auto k = kind();
    return k == Kind::unsigned_integer || k == Kind::negative_integer || k == Kind::floating;
  }
  [[nodiscard]] bool is_string() const { return kind() == Kind::string; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::array; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::object; }

  // Accessors; calling one of the wrong kind is a programming error (asserted).
  [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
  [[nodiscard]] std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  [[nodiscard]] std::int64_t as_negative() const { return std::get<std::int64_t>(v_); }
  [[nodiscard]] double as_double() const;  // any number, converted to the nearest double
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  [[nodiscard]] const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  [[nodiscard]] const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object member lookup; nullptr when this is not an object or has no such key.
  [[nodiscard]] const Value* find(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
  }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  void set_integer(std::int64_t n) {
    if (n < 0) v_ = n; else v_ = static_cast<std::uint64_t>(n);
  }
  // Order matches Kind. A negative integer is always < 0.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline Object::iterator Object::begin() { return entries_.begin(); }
inline Object::iterator Object::end() { return entries_.end(); }
inline Object::const_iterator Object::begin() const { return entries_.begin(); }
inline Object::const_iterator Object::end() const { return entries_.end(); }
inline void Object::reserve(std::size_t n) { entries_.reserve(n); }

}  // namespace quaverlin::json
