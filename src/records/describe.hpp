#pragma once
// The declaration language of records and enumerations. A type is made
// readable and writable by one `describe(records::tag<T>)` function beside
// it, found by argument-dependent lookup, returning one of:
//   records::record<R>("Name", records::field("key", &R::member)...)
//   records::enumeration<E>("Name", {{E::a, "a"}, {E::b, "b"}})
//   records::custom_type<T>(read_fn, write_fn)   (a hand-written rule)
// See record.hpp for the rules the descriptions stand for.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace quaverlin::records {

template <class T>
struct tag {
  using type = T;
};

namespace detail {
struct None {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

enum SkipRule : std::uint8_t {
  skip_when_none = 1,
  skip_when_empty = 2,
  skip_when_false = 4,
  skip_always = 8,
};
}  // namespace detail

template <class T>
inline constexpr bool is_optional_v = detail::is_optional<T>::value;

// A hand-written rule for one field or one type:
//   read:  Status(Decoder&, T&)  — reads the next value of the decoder;
//   write: json::Value(const T&).
template <class ReadFn, class WriteFn>
struct Rule {
  ReadFn read;
  WriteFn write;
};

// One field of a record. Built by records::field and refined by chaining.
template <class R, class M, class Default = detail::None, class SkipIf = detail::None,
          class Custom = detail::None>
struct Field {
  using record_type = R;
  using member_type = M;

  std::string_view key;
  M R::*member;
  std::string_view alias_key{};
  std::string_view word_text{};
  bool is_defaulted = false;
  std::uint8_t skip = 0;
  Default default_fn{};
  SkipIf skip_pred{};
  Custom custom_rule{};

  static constexpr bool has_default_fn = !std::is_same_v<Default, detail::None>;
  static constexpr bool has_skip_pred = !std::is_same_v<SkipIf, detail::None>;
  static constexpr bool has_custom_rule = !std::is_same_v<Custom, detail::None>;

  // Absent → the member's value in a default-constructed record.
  [[nodiscard]] constexpr Field defaulted() const {
    Field f = *this;
    f.is_defaulted = true;
    return f;
  }
  // Absent → fn().
  template <class Fn>
  [[nodiscard]] constexpr Field<R, M, Fn, SkipIf, Custom> defaulted_by(Fn fn) const {
    return {key, member, alias_key, word_text, true, skip, fn, skip_pred, custom_rule};
  }
  // Writing leaves the key out when the optional holds nothing.
  [[nodiscard]] constexpr Field skip_if_none() const {
    static_assert(is_optional_v<M>, "skip_if_none() needs a std::optional member");
    return with_skip(detail::skip_when_none);
  }
  // Writing leaves the key out when the list, map or text is empty.
  [[nodiscard]] constexpr Field skip_if_empty() const { return with_skip(detail::skip_when_empty); }
  // Writing leaves the key out when the flag is false.
  [[nodiscard]] constexpr Field skip_if_false() const {
    static_assert(std::is_same_v<M, bool>, "skip_if_false() needs a bool member");
    return with_skip(detail::skip_when_false);
  }
  // Writing leaves the key out when pred(member) is true.
  template <class Pred>
  [[nodiscard]] constexpr Field<R, M, Default, Pred, Custom> skip_if(Pred pred) const {
    return {key, member, alias_key, word_text, is_defaulted, skip, default_fn, pred, custom_rule};
  }
  // Read, never written.
  [[nodiscard]] constexpr Field never_written() const { return with_skip(detail::skip_always); }
  // A second key accepted for this field ("duplicate field" when both occur).
  [[nodiscard]] constexpr Field alias(std::string_view second_key) const {
    Field f = *this;
    f.alias_key = second_key;
    return f;
  }
  // The expected-type word of a number field in messages ("usize").
  [[nodiscard]] constexpr Field word(std::string_view w) const {
    Field f = *this;
    f.word_text = w;
    return f;
  }
  // A hand-written rule for this field alone:
  //   read_fn:  records::Status(records::Decoder&, M&)
  //   write_fn: json::Value(const M&)
  template <class ReadFn, class WriteFn>
  [[nodiscard]] constexpr Field<R, M, Default, SkipIf, Rule<ReadFn, WriteFn>> custom(
      ReadFn read_fn, WriteFn write_fn) const {
    return {key,  member,     alias_key, word_text, is_defaulted,
            skip, default_fn, skip_pred, Rule<ReadFn, WriteFn>{read_fn, write_fn}};
  }

 private:
  [[nodiscard]] constexpr Field with_skip(std::uint8_t bit) const {
    Field f = *this;
    f.skip = static_cast<std::uint8_t>(f.skip | bit);
    return f;
  }
};

template <class R, class M>
[[nodiscard]] constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member};
}

enum class DescriptionKind { record, enumeration, custom };

template <class R, class... Fields>
struct RecordDescription {
  static constexpr DescriptionKind kind = DescriptionKind::record;
  static constexpr std::size_t field_count = sizeof...(Fields);
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class R, class... Fields>
[[nodiscard]] constexpr RecordDescription<R, Fields...> record(std::string_view name, Fields... fields) {
  static_assert((std::is_same_v<typename Fields::record_type, R> && ...),
                "every field of records::record<R> must point into R");
  static_assert(std::is_default_constructible_v<R>, "a record must be default-constructible");
  return {name, std::tuple<Fields...>{fields...}};
}

template <class E>
struct EnumEntry {
  E value;
  std::string_view name;
};

template <class E, std::size_t N>
struct EnumDescription {
  static constexpr DescriptionKind kind = DescriptionKind::enumeration;
  std::string_view name;
  std::array<EnumEntry<E>, N> entries;
  std::array<std::string_view, N> names;
};

// The variants in declaration order; messages list the names in this order.
template <class E, std::size_t N>
[[nodiscard]] constexpr EnumDescription<E, N> enumeration(std::string_view name,
                                                          const EnumEntry<E> (&entries)[N]) {
  EnumDescription<E, N> d{name, {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    d.entries[i] = entries[i];
    d.names[i] = entries[i].name;
  }
  return d;
}

template <class T, class ReadFn, class WriteFn>
struct CustomDescription {
  static constexpr DescriptionKind kind = DescriptionKind::custom;
  Rule<ReadFn, WriteFn> rule;
};

// A type read and written by hand-written rules (for example an enumeration
// whose variants carry content, or a value accepted in several shapes):
//   read_fn:  records::Status(records::Decoder&, T&)
//   write_fn: json::Value(const T&)
template <class T, class ReadFn, class WriteFn>
[[nodiscard]] constexpr CustomDescription<T, ReadFn, WriteFn> custom_type(ReadFn read_fn, WriteFn write_fn) {
  return {Rule<ReadFn, WriteFn>{read_fn, write_fn}};
}

}  // namespace quaverlin::records
