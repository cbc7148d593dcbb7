#include "json/value.hpp"

#include <cassert>
#include <functional>

namespace quaverlin::json {

namespace {

// Below this size a linear scan over the keys beats hashing them.
constexpr std::size_t kIndexThreshold = 16;

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

// Open addressing over positions in `entries_`; a slot holds position + 1, 0 is empty.
// It never owns keys, so moving the entries (which moves short strings' bytes) cannot
// invalidate it.
struct Object::Index {
  std::vector<std::uint32_t> slots;

  explicit Index(const std::vector<Entry>& entries) { rebuild(entries); }

  void rebuild(const std::vector<Entry>& entries) {
    std::size_t capacity = 64;
    while (capacity < entries.size() * 2 + 2) capacity *= 2;
    slots.assign(capacity, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) place(entries[i].first, i);
  }

  void place(std::string_view key, std::size_t position) {
    std::size_t mask = slots.size() - 1;
    std::size_t slot = hash_key(key) & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = static_cast<std::uint32_t>(position + 1);
  }

  // Keeps the table at most half full.
  void add(const std::vector<Entry>& entries, std::size_t position) {
    if ((position + 1) * 2 > slots.size()) {
      rebuild(entries);
      return;
    }
    place(entries[position].first, position);
  }

  [[nodiscard]] std::ptrdiff_t lookup(const std::vector<Entry>& entries, std::string_view key) const {
    std::size_t mask = slots.size() - 1;
    std::size_t slot = hash_key(key) & mask;
    while (slots[slot] != 0) {
      std::size_t position = slots[slot] - 1;
      if (entries[position].first == key) return static_cast<std::ptrdiff_t>(position);
      slot = (slot + 1) & mask;
    }
    return -1;
  }
};

Object::Object() = default;
Object::Object(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& entry : entries) insert_or_assign(entry.first, entry.second);
}
Object::Object(const Object& other) : entries_(other.entries_) { index_if_large(); }
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    entries_ = other.entries_;
    index_.reset();
    index_if_large();
  }
  return *this;
}
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

// The index is built when the object grows past the threshold, never by a
// lookup, so that concurrent reads of one object need no lock.
void Object::index_if_large() {
  if (!index_ && entries_.size() > kIndexThreshold) index_ = std::make_unique<Index>(entries_);
}

std::ptrdiff_t Object::position_of(std::string_view key) const {
  if (index_) return index_->lookup(entries_, key);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

const Value* Object::find(std::string_view key) const {
  auto position = position_of(key);
  return position < 0 ? nullptr : &entries_[static_cast<std::size_t>(position)].second;
}

Value* Object::find(std::string_view key) {
  auto position = position_of(key);
  return position < 0 ? nullptr : &entries_[static_cast<std::size_t>(position)].second;
}

Value& Object::append_new(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  if (index_) {
    index_->add(entries_, entries_.size() - 1);
  } else {
    index_if_large();
  }
  return entries_.back().second;
}

Value& Object::insert_or_assign(std::string key, Value value) {
  auto position = position_of(key);
  if (position >= 0) {
    Value& slot = entries_[static_cast<std::size_t>(position)].second;
    slot = std::move(value);
    return slot;
  }
  return append_new(std::move(key), std::move(value));
}

Value& Object::operator[](std::string_view key) {
  auto position = position_of(key);
  if (position >= 0) return entries_[static_cast<std::size_t>(position)].second;
  return append_new(std::string(key), Value());
}

bool Object::erase(std::string_view key) {
  auto position = position_of(key);
  if (position < 0) return false;
  entries_.erase(entries_.begin() + position);
  index_.reset();  // positions after the erased entry moved
  index_if_large();
  return true;
}

// Objects are equal when they hold the same keys with equal values, in any order.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (other == nullptr || !(*other == value)) return false;
  }
  return true;
}

double Value::as_double() const {
  switch (kind()) {
    case Kind::unsigned_integer: return static_cast<double>(as_unsigned());
    case Kind::negative_integer: return static_cast<double>(as_negative());
    case Kind::floating: return std::get<double>(v_);
    default: assert(false && "as_double on a value that is not a number"); return 0;
  }
}

}  // namespace quaverlin::json
