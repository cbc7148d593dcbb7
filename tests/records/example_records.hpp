/*
 * Pairs plain structs with constexpr describe overloads that tell the codec how their fields are
 * read and written. The codec is given a type, selects its description through tag<T> and follows
 * the fields as listed there. That order fixes the positions of the array form, which missing
 * field is named first, and the order of the output. A defaulted field takes its member
 * initializer unless the description supplies a function. The equality operators let the tests
 * compare whole records.
 */
#pragma once
// Records the codec's tests read and write.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "records/common_enums.hpp"
#include "records/record.hpp"

namespace quaverlin::records::testing {

// Three required strings, the example of the request records.
struct OpenSubstrateSessionRequest {
  std::string project_id;
  std::string short_sid;
  std::string agent_config_id;
  friend bool operator==(const OpenSubstrateSessionRequest&, const OpenSubstrateSessionRequest&) = default;
};

using Request = OpenSubstrateSessionRequest;

constexpr auto describe(tag<OpenSubstrateSessionRequest>) {
  using R = OpenSubstrateSessionRequest;
  return record<R>("OpenSubstrateSessionRequest", field("project_id", &R::project_id),
                   field("short_sid", &R::short_sid), field("agent_config_id", &R::agent_config_id));
}

struct FontConfig {
  std::string font;
  // The value in a struct built by C++ code; a record read without this key gets 14 from the
  // description's function instead.
  std::uint32_t font_size = 12;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  bool bold = false;
  friend bool operator==(const FontConfig&, const FontConfig&) = default;
};

constexpr auto describe(tag<FontConfig>) {
  using R = FontConfig;
  // `note` has no default, so an object may omit it but an array may not stop before it. `isBold`
  // is accepted when reading, while writing uses `bold`. With no note, no tags and bold false,
  // only font and font_size are written.
  return record<R>("FontConfig", field("font", &R::font).defaulted(),
                   field("font_size", &R::font_size).defaulted_by([] { return 14u; }),
                   field("note", &R::note).skip_if_none(),
                   field("tags", &R::tags).defaulted().skip_if_empty(),
                   field("bold", &R::bold).defaulted().skip_if_false().alias("isBold"));
}

// One field of every supported kind.
struct Everything {
  std::string text;
  bool flag = false;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::size_t size = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  std::vector<std::string> list;
  std::map<std::string, std::uint32_t> map;
  OrderedMap<std::string> ordered;
  FontConfig font;
  DotZorvPolicy policy = DotZorvPolicy::ours;
  json::Value any;
  std::optional<std::int64_t> maybe;
  friend bool operator==(const Everything&, const Everything&) = default;
};

constexpr auto describe(tag<Everything>) {
  using R = Everything;
  // `word` sets the type name used in messages, so -1 for `size` reports "expected usize". `maybe`
  // can be absent from an object without being marked as defaulted.
  return record<R>("Everything", field("text", &R::text).defaulted(), field("flag", &R::flag).defaulted(),
                   field("u8", &R::u8).defaulted(), field("u16", &R::u16).defaulted(),
                   field("u32", &R::u32).defaulted(), field("u64", &R::u64).defaulted(),
                   field("size", &R::size).defaulted().word("usize"), field("i32", &R::i32).defaulted(),
                   field("i64", &R::i64).defaulted(), field("f64", &R::f64).defaulted(),
                   field("list", &R::list).defaulted(), field("map", &R::map).defaulted(),
                   field("ordered", &R::ordered).defaulted(), field("font", &R::font).defaulted(),
                   field("policy", &R::policy).defaulted(), field("any", &R::any).defaulted(),
                   field("maybe", &R::maybe));
}

}  // namespace quaverlin::records::testing

namespace quaverlin::records::testing {

// A required field, a defaulted one and an optional one without default.
struct Mixed {
  std::string a;
  // Kept when the key is absent: `{"a": "x"}` reads with b = 7, while an explicit null is refused.
  std::uint32_t b = 7;
  std::optional<std::string> c;
  friend bool operator==(const Mixed&, const Mixed&) = default;
};

constexpr auto describe(tag<Mixed>) {
  using R = Mixed;
  return record<R>("Mixed", field("a", &R::a), field("b", &R::b).defaulted(), field("c", &R::c));
}

// Every field defaulted: any shorter array reads, down to the empty one.
struct AllDefaulted {
  std::uint32_t count = 3;
  std::vector<std::string> names;
  // Has three outcomes: absent keeps true, null empties the optional, and a boolean replaces the
  // value.
  std::optional<bool> flag = true;
  friend bool operator==(const AllDefaulted&, const AllDefaulted&) = default;
};

constexpr auto describe(tag<AllDefaulted>) {
  using R = AllDefaulted;
  return record<R>("AllDefaulted", field("count", &R::count).defaulted(), field("names", &R::names).defaulted(),
                   field("flag", &R::flag).defaulted());
}

// A record of one field, for the singular length text.
struct Single {
  std::string only;
  friend bool operator==(const Single&, const Single&) = default;
};

constexpr auto describe(tag<Single>) { return record<Single>("Single", field("only", &Single::only)); }

}  // namespace quaverlin::records::testing
