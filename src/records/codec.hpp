#pragma once
// The reading and writing rules of every supported type, as templates over
// the descriptions of describe.hpp. The loops that do not depend on the
// type (object and array forms of records, enumeration names) live in
// codec.cpp behind small callbacks, so each record adds little code.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "records/decoder.hpp"
#include "records/describe.hpp"
#include "records/ordered_map.hpp"

namespace quaverlin::records {

// A type with a `describe(records::tag<T>)` function found by lookup.
template <class T>
concept Described = requires { describe(tag<T>{}); };

// The description of T, evaluated once at compile time. `describe` must be
// constexpr.
template <Described T>
inline constexpr auto description = describe(tag<T>{});

namespace detail {

template <class>
inline constexpr bool dependent_false = false;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T>
struct is_text_map : std::false_type {};
template <class T, class C, class A>
struct is_text_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct is_text_map<OrderedMap<T>> : std::true_type {};

// A non-owning reference to a callable, for the type-independent loops.
template <class Sig>
class FunctionRef;
template <class Ret, class... Args>
class FunctionRef<Ret(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<Ret, F&, Args...>)
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> Ret {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  Ret operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  Ret (*call_)(void*, Args...);
};

enum class Presence : std::uint8_t { required, optional, defaulted };

struct FieldPlan {
  std::string_view key;
  std::string_view alias;
  Presence presence;
};

// Reads a record in its object or array form: calls read_field(i) for each
// field met, fill_absent(i) for each field left without a value (after the
// presence rules passed).
Status read_record_fields(Decoder& d, std::string_view name, std::span<const FieldPlan> fields,
                          FunctionRef<Status(std::size_t)> read_field,
                          FunctionRef<void(std::size_t)> fill_absent);

// Reads the name of a variant without content ("ours" or {"ours": null}).
Status read_unit_variant(Decoder& d, std::string_view enum_name,
                         std::span<const std::string_view> names, std::size_t& index);

// "invalid length <n>, expected a tuple of size 2"
std::string tuple_length_fault(std::size_t length);

template <class F>
constexpr FieldPlan plan_of(const F& f) {
  Presence p = f.is_defaulted                                   ? Presence::defaulted
               : is_optional_v<typename F::member_type> ? Presence::optional
                                                              : Presence::required;
  return {f.key, f.alias_key, p};
}

template <class R, class... F>
constexpr std::array<FieldPlan, sizeof...(F)> plans_of(const RecordDescription<R, F...>& d) {
  return std::apply([](const auto&... f) { return std::array<FieldPlan, sizeof...(F)>{plan_of(f)...}; },
                    d.fields);
}

template <class T>
inline constexpr auto field_plans = plans_of(description<T>);

template <class T>
constexpr std::string_view integer_word() {
  if constexpr (std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  } else {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  }
}

}  // namespace detail

template <class T>
Status read(Decoder& d, T& out, std::string_view word = {});

// For hand-written enumerations whose variants carry content: reads the
// variant's name ("name" or {"name": content}) and gives its index among
// `names` and whether content follows. The rule then reads the content (or
// d.read_unit() for a variant without content) and closes with
// d.end_variant(); a name without content is complete as it stands.
struct VariantName {
  std::size_t index = 0;
  bool has_content = false;
};
Read<VariantName> read_variant_name(Decoder& d, std::string_view enum_name, std::span<const std::string_view> names);
template <class T>
json::Value write(const T& value);

namespace detail {

template <class R, class F>
Status read_field(Decoder& d, R& out, const F& f) {
  if constexpr (F::has_custom_rule) {
    return f.custom_rule.read(d, out.*(f.member));
  } else {
    return records::read(d, out.*(f.member), f.word_text);
  }
}

template <class R, class F>
void fill_absent(R& out, const F& f) {
  if constexpr (F::has_default_fn) {
    out.*(f.member) = f.default_fn();
  } else if constexpr (is_optional_v<typename F::member_type>) {
    // Defaulted optionals keep the record's own default; plain optionals are absent.
    if (!f.is_defaulted) (out.*(f.member)).reset();
  }
}

template <class R, class Fields, std::size_t... I>
Status read_field_at(Decoder& d, R& out, const Fields& fields, std::size_t i, std::index_sequence<I...>) {
  Status s;
  (void)((i == I && (s = detail::read_field(d, out, std::get<I>(fields)), true)) || ...);
  return s;
}

template <class R, class Fields, std::size_t... I>
void fill_absent_at(R& out, const Fields& fields, std::size_t i, std::index_sequence<I...>) {
  (void)((i == I && (detail::fill_absent(out, std::get<I>(fields)), true)) || ...);
}

template <class R>
Status read_record(Decoder& d, R& out) {
  constexpr auto& desc = description<R>;
  using Indices = std::make_index_sequence<std::remove_cvref_t<decltype(desc)>::field_count>;
  // Start from a default record: a member's own initializer must not leak
  // into the defaults of the record it holds.
  out = R{};
  return read_record_fields(
      d, desc.name, field_plans<R>,
      [&](std::size_t i) { return read_field_at(d, out, desc.fields, i, Indices{}); },
      [&](std::size_t i) { fill_absent_at(out, desc.fields, i, Indices{}); });
}

template <class E>
Status read_enumeration(Decoder& d, E& out) {
  constexpr auto& desc = description<E>;
  std::size_t index = 0;
  if (auto s = read_unit_variant(d, desc.name, desc.names, index); !s) return s;
  out = desc.entries[index].value;
  return {};
}

template <class T>
Status read_list(Decoder& d, T& out, std::string_view word) {
  out.clear();
  if (auto s = d.begin_list(); !s) return s;
  for (;;) {
    auto more = d.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    typename T::value_type element{};
    if (auto s = records::read(d, element, word); !s) return s;
    out.push_back(std::move(element));
  }
  return d.end_list();
}

template <class T>
Status read_text_map(Decoder& d, T& out, std::string_view word) {
  out.clear();
  if (auto s = d.begin_map(); !s) return s;
  std::string key;
  for (;;) {
    auto more = d.next_entry(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    typename T::mapped_type value{};
    if (auto s = records::read(d, value, word); !s) return s;
    // A key given twice keeps its first place and takes the later value.
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return d.end_map();
}

// A pair is written as a two-element array.
template <class T>
Status read_pair(Decoder& d, T& out, std::string_view word) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (auto s = d.begin_list(kExpected); !s) return s;
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = d.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return d.end_tuple(tuple_length_fault(i));
    auto s = i == 0 ? records::read(d, out.first, word) : records::read(d, out.second, word);
    if (!s) return s;
  }
  return d.end_tuple({});
}

template <class F, class M>
bool skipped_when_written(const F& f, const M& m) {
  if (f.skip & skip_always) return true;
  if constexpr (is_optional_v<M>) {
    if ((f.skip & skip_when_none) && !m.has_value()) return true;
  }
  if constexpr (requires { m.empty(); }) {
    if ((f.skip & skip_when_empty) && m.empty()) return true;
  }
  if constexpr (std::is_same_v<M, bool>) {
    if ((f.skip & skip_when_false) && !m) return true;
  }
  if constexpr (F::has_skip_pred) {
    if (f.skip_pred(m)) return true;
  }
  return false;
}

template <class R, class F>
void write_field(json::Object& out, const R& record, const F& f) {
  const auto& m = record.*(f.member);
  if (detail::skipped_when_written(f, m)) return;
  if constexpr (F::has_custom_rule) {
    out.insert_or_assign(std::string(f.key), f.custom_rule.write(m));
  } else {
    out.insert_or_assign(std::string(f.key), records::write(m));
  }
}

template <class R>
json::Value write_record(const R& record) {
  constexpr auto& desc = description<R>;
  json::Object out;
  out.reserve(desc.field_count);
  std::apply([&](const auto&... f) { (detail::write_field(out, record, f), ...); }, desc.fields);
  return out;
}

template <class E>
json::Value write_enumeration(E value) {
  for (const auto& e : description<E>.entries) {
    if (e.value == value) return std::string(e.name);
  }
  // A value outside the declared variants has no name; null is the one
  // honest rendering of it.
  return nullptr;
}

}  // namespace detail

// Reads the decoder's next value as T. `word` replaces the expected-type
// word of numbers ("usize" for a std::size_t).
template <class T>
Status read(Decoder& d, T& out, std::string_view word) {
  if constexpr (std::is_same_v<T, std::string>) {
    return d.read_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return d.read_bool(out);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    auto s = d.read_unsigned(std::numeric_limits<T>::max(), word.empty() ? detail::integer_word<T>() : word, v);
    if (s) out = static_cast<T>(v);
    return s;
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t v = 0;
    auto s = d.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           word.empty() ? detail::integer_word<T>() : word, v);
    if (s) out = static_cast<T>(v);
    return s;
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    auto s = d.read_float(word.empty() ? (sizeof(T) == 4 ? "f32" : "f64") : word, v);
    if (s) out = static_cast<T>(v);
    return s;
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return d.read_any(out);
  } else if constexpr (is_optional_v<T>) {
    auto null = d.consume_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      // std::optional<std::optional<T>>: null is kept apart from absence
      // (for fields where null asks to clear a stored value).
      if constexpr (is_optional_v<typename T::value_type>) out.emplace();
      else out.reset();
      return {};
    }
    out.emplace();
    return records::read(d, *out, word);
  } else if constexpr (detail::is_vector<T>::value) {
    return detail::read_list(d, out, word);
  } else if constexpr (detail::is_text_map<T>::value) {
    return detail::read_text_map(d, out, word);
  } else if constexpr (detail::is_pair<T>::value) {
    return detail::read_pair(d, out, word);
  } else if constexpr (Described<T>) {
    constexpr auto kind = std::remove_cvref_t<decltype(description<T>)>::kind;
    if constexpr (kind == DescriptionKind::record) {
      return detail::read_record(d, out);
    } else if constexpr (kind == DescriptionKind::enumeration) {
      return detail::read_enumeration(d, out);
    } else {
      return description<T>.rule.read(d, out);
    }
  } else {
    static_assert(detail::dependent_false<T>,
                  "records: no rule reads this type. Declare `constexpr auto "
                  "describe(records::tag<T>)` beside it (records::record, records::enumeration or "
                  "records::custom_type), or use a supported type (std::string, bool, integers, "
                  "double, std::optional, std::vector, std::pair, std::map<std::string, T>, "
                  "records::OrderedMap, json::Value).");
    return {};
  }
}

// Writes a value as JSON: records as objects with their keys in declaration
// order, enumerations as their names, an empty optional as null.
template <class T>
json::Value write(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return json::Value(value);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    // A text the record only points at is written as that text.
    return json::Value(std::string(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return json::Value(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return json::Value(static_cast<unsigned long long>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return json::Value(static_cast<long long>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return json::Value(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return value;
  } else if constexpr (is_optional_v<T>) {
    return value ? records::write(*value) : json::Value(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    json::Array out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(records::write(element));
    return out;
  } else if constexpr (detail::is_pair<T>::value) {
    return json::Array{records::write(value.first), records::write(value.second)};
  } else if constexpr (detail::is_text_map<T>::value) {
    json::Object out;
    out.reserve(value.size());
    for (const auto& [key, element] : value) out.insert_or_assign(key, records::write(element));
    return out;
  } else if constexpr (Described<T>) {
    constexpr auto kind = std::remove_cvref_t<decltype(description<T>)>::kind;
    if constexpr (kind == DescriptionKind::record) {
      return detail::write_record(value);
    } else if constexpr (kind == DescriptionKind::enumeration) {
      return detail::write_enumeration(value);
    } else {
      return description<T>.rule.write(value);
    }
  } else {
    static_assert(detail::dependent_false<T>,
                  "records: no rule writes this type. Declare `constexpr auto "
                  "describe(records::tag<T>)` beside it (records::record, records::enumeration or "
                  "records::custom_type), or use a supported type.");
    return {};
  }
}

}  // namespace quaverlin::records
