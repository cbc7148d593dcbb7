/*
 * Stores key and value pairs in one vector and finds keys by scanning it from the front, so lookup
 * and insertion cost time linear in the size. Both ways of inserting search first and append only
 * on a miss, which keeps keys unique and in order.
 */
#pragma once
// A map from text keys that keeps the order in which keys were first
// inserted. Inserting a key again replaces its value in place.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quaverlin::records {

// Iterators and returned references point into the vector: an append that reallocates invalidates
// them, and so may an erase. A non-const iterator also exposes the key, which must not be changed,
// since uniqueness is checked only on insertion.
template <class T>
class OrderedMap {
 public:
  using key_type = std::string;
  using mapped_type = T;
  using value_type = std::pair<std::string, T>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  // Repeated keys collapse: {a,1}, {b,2}, {a,3} gives a=3, b=2.
  OrderedMap(std::initializer_list<value_type> entries) {
    for (const auto& e : entries) insert_or_assign(e.first, e.second);
  }

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const { return entries_.end(); }

  iterator find(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) return it;
    }
    return entries_.end();
  }
  [[nodiscard]] const_iterator find(std::string_view key) const {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) return it;
    }
    return entries_.end();
  }
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != end(); }

  // Returns the value of `key`, appending a default value when the key is new.
  T& operator[](std::string_view key) {
    if (auto it = find(key); it != end()) return it->second;
    return entries_.emplace_back(std::string(key), T{}).second;
  }
  T& insert_or_assign(std::string key, T value) {
    if (auto it = find(key); it != end()) {
      it->second = std::move(value);
      return it->second;
    }
    return entries_.emplace_back(std::move(key), std::move(value)).second;
  }
  // Later entries move up and keep their order. A key erased and inserted again goes to the end.
  // Returns false when the key was not there.
  bool erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return false;
    entries_.erase(it);
    return true;
  }

  // Order counts: the same entries inserted in a different order compare unequal.
  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

 private:
  std::vector<value_type> entries_;
};

}  // namespace quaverlin::records
