#pragma once
// Records written straight to compact JSON text, without the value tree
// records::write builds first: a large reply (every row of a diff, every
// session) is written once, from its records. The text is the one
// json::to_string(records::write(value)) gives.
//
// JsonText holds JSON written ahead (a reply whose shape is chosen at run
// time); it is put into the text of what holds it as it stands.

#include <charconv>
#include <string>
#include <type_traits>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/codec.hpp"

namespace quaverlin::records {

struct JsonText {
  std::string text;
};

// Read as any JSON value; written, on the value route, as the value it holds.
constexpr auto describe(tag<JsonText>) {
  return custom_type<JsonText>(
      [](Decoder& d, JsonText& out) -> Status {
        json::Value value;
        if (auto s = d.read_any(value); !s) return s;
        out.text = json::to_string(value);
        return {};
      },
      [](const JsonText& in) {
        auto read = json::parse(in.text);
        return read ? std::move(*read) : json::Value();
      });
}

template <class T>
void write_text(std::string& out, const T& value);

namespace detail {

template <class T>
void write_integer_text(std::string& out, T value) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

template <class R, class F>
void write_field_text(std::string& out, bool& first, const R& record, const F& f) {
  const auto& m = record.*(f.member);
  if (detail::skipped_when_written(f, m)) return;
  if (!first) out += ',';
  first = false;
  json::write_quoted(out, f.key);
  out += ':';
  if constexpr (F::has_custom_rule) {
    json::write_compact(out, f.custom_rule.write(m));
  } else {
    records::write_text(out, m);
  }
}

}  // namespace detail

template <class T>
void write_text(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    json::write_quoted(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    detail::write_integer_text(out, static_cast<unsigned long long>(value));
  } else if constexpr (std::is_integral_v<T>) {
    detail::write_integer_text(out, static_cast<long long>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    json::write_compact(out, json::Value(static_cast<double>(value)));
  } else if constexpr (std::is_same_v<T, json::Value>) {
    json::write_compact(out, value);
  } else if constexpr (std::is_same_v<T, JsonText>) {
    out += value.text;
  } else if constexpr (is_optional_v<T>) {
    if (value) records::write_text(out, *value);
    else out += "null";
  } else if constexpr (detail::is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      records::write_text(out, element);
    }
    out += ']';
  } else if constexpr (detail::is_pair<T>::value) {
    out += '[';
    records::write_text(out, value.first);
    out += ',';
    records::write_text(out, value.second);
    out += ']';
  } else if constexpr (detail::is_text_map<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out += ',';
      first = false;
      json::write_quoted(out, key);
      out += ':';
      records::write_text(out, element);
    }
    out += '}';
  } else if constexpr (Described<T>) {
    constexpr auto kind = std::remove_cvref_t<decltype(description<T>)>::kind;
    if constexpr (kind == DescriptionKind::record) {
      out += '{';
      bool first = true;
      std::apply([&](const auto&... f) { (detail::write_field_text(out, first, value, f), ...); },
                 description<T>.fields);
      out += '}';
    } else if constexpr (kind == DescriptionKind::enumeration) {
      json::write_compact(out, detail::write_enumeration(value));
    } else {
      json::write_compact(out, description<T>.rule.write(value));
    }
  } else {
    static_assert(detail::dependent_false<T>, "records: no rule writes this type.");
  }
}

// Compact JSON text of a value, written straight from it.
template <class T>
std::string json_text(const T& value) {
  std::string out;
  records::write_text(out, value);
  return out;
}

}  // namespace quaverlin::records
