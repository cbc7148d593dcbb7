// Hand-written rules: a field accepted in two shapes, and an enumeration
// whose variants carry content. They read the same from every source.

#include <gtest/gtest.h>

#include "example_records.hpp"
#include "json/parse.hpp"
#include "records/messages.hpp"

namespace quaverlin::records::testing {
namespace {

// `args` may be one text or a list of texts.
struct Command {
  std::string name;
  std::vector<std::string> args;
  friend bool operator==(const Command&, const Command&) = default;
};

// Peeks at the value's kind without taking it, then reads either one string or, for every other
// kind, the ordinary list. A number therefore fails in the list reader, which is why `5` is
// reported as "expected a sequence".
Status read_args(Decoder& d, std::vector<std::string>& out) {
  auto kind = d.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::string) return read(d, out);
  // Leaves exactly one element, dropping whatever `out` held, so that front() exists and the text
  // is read straight into it.
  out.assign(1, std::string());
  return d.read_string(out.front());
}

// The writer mirrors read_args: one element goes out as bare text, none or several as a list. The
// list `["-l"]` is therefore written back as `"-l"`, which reads to the same vector.
constexpr auto describe(tag<Command>) {
  using R = Command;
  return record<R>("Command", field("name", &R::name),
                   field("args", &R::args).defaulted().custom(&read_args, [](const std::vector<std::string>& args) {
                     return args.size() == 1 ? json::Value(args.front()) : write(args);
                   }));
}

TEST(CustomRules, FieldInTwoShapesFromEverySource) {
  const Command one{"ls", {"-l"}};
  const Command two{"ls", {"-l", "-a"}};
  EXPECT_EQ(*from_json<Command>(R"({"name": "ls", "args": "-l"})"), one);
  EXPECT_EQ(*from_json<Command>(R"({"name": "ls", "args": ["-l", "-a"]})"), two);
  EXPECT_EQ(*from_value<Command>(*json::parse(R"({"name": "ls", "args": "-l"})")), one);
  EXPECT_EQ(*from_yaml<Command>("name: ls\nargs: -l\n"), one);
  EXPECT_EQ(*from_yaml<Command>("name: ls\nargs: [-l, -a]\n"), two);
  EXPECT_EQ(to_json(one), R"({"name":"ls","args":"-l"})");
  EXPECT_EQ(*from_yaml<Command>(to_yaml(two)), two);
  auto bad = from_json<Command>(R"({"name": "ls", "args": 5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid type: integer `5`, expected a sequence at line 1 column 24");
}

// "none", or {"branch": "<name>"}, or {"commit": "<id>"}.
struct BaseRef {
  // The enumerators' values serve as indexes into kBaseRefNames, so both must keep the same order:
  // branch is 1 and so is "branch".
  enum class Kind { none, branch, commit };
  Kind kind = Kind::none;
  std::string value;
  friend bool operator==(const BaseRef&, const BaseRef&) = default;
};

constexpr std::string_view kBaseRefNames[] = {"none", "branch", "commit"};

// Takes the name first, then the content its kind calls for, and closes with end_variant if there
// was content. `{"branch": "main"}` gives index 1, reads "main" into value, then closes the
// object; a bare `"none"` is finished after its name.
Status read_base_ref(Decoder& d, BaseRef& out) {
  auto variant = read_variant_name(d, "BaseRef", kBaseRefNames);
  if (!variant) return std::unexpected(std::move(variant.error()));
  out.kind = static_cast<BaseRef::Kind>(variant->index);
  if (out.kind == BaseRef::Kind::none) {
    if (!variant->has_content) return {};
    // The content of none must be null, and it has to be taken before the variant can be closed.
    if (auto s = d.read_unit(); !s) return s;
    return d.end_variant();
  }
  // A bare `"branch"` names a variant that needs a text but brings none.
  if (!variant->has_content) return std::unexpected(d.fail(invalid_type("unit variant", "newtype variant")));
  if (auto s = d.read_string(out.value); !s) return s;
  return d.end_variant();
}

json::Value write_base_ref(const BaseRef& ref) {
  std::string_view name = kBaseRefNames[static_cast<std::size_t>(ref.kind)];
  if (ref.kind == BaseRef::Kind::none) return std::string(name);
  return json::Object{{std::string(name), ref.value}};
}

// The rule belongs to the type and not to one field, so a BaseRef reads the same alone and as a
// vector element.
constexpr auto describe(tag<BaseRef>) { return custom_type<BaseRef>(&read_base_ref, &write_base_ref); }

TEST(CustomRules, EnumerationWithContent) {
  const BaseRef branch{BaseRef::Kind::branch, "main"};
  EXPECT_EQ(*from_json<BaseRef>(R"({"branch": "main"})"), branch);
  EXPECT_EQ(*from_value<BaseRef>(json::Value(json::Object{{"branch", "main"}})), branch);
  EXPECT_EQ(*from_json<BaseRef>(R"("none")"), BaseRef{});
  EXPECT_EQ(*from_json<BaseRef>(R"({"none": null})"), BaseRef{});
  EXPECT_EQ(to_json(branch), R"({"branch":"main"})");
  // Puts both written shapes in one list, an object and a bare name. The parentheses around the
  // expected vector keep the macro from splitting it at its comma.
  EXPECT_EQ(*from_json<std::vector<BaseRef>>(to_json(std::vector<BaseRef>{branch, BaseRef{}})),
            (std::vector<BaseRef>{branch, BaseRef{}}));

  // Positions tell how far reading got: column 24 in the last case is the closing quote of the
  // second key, after the first entry was read in full.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"("tag")", "unknown variant `tag`, expected one of `none`, `branch`, `commit` at line 1 column 5"},
      {R"("branch")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"({"branch": 1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"branch": "a", "commit": "b"})", "invalid value: map, expected map with a single key at line 1 column 24"},
  };
  for (const auto& [text, message] : failures) {
    auto r = from_json<BaseRef>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), message) << text;
  }
}

// A rule that takes its value whole before judging it.
struct Label {
  std::string text;
  friend bool operator==(const Label&, const Label&) = default;
};

// The entire value is consumed before its kind is checked, so every wrong shape gets the same
// message.
Status read_label(Decoder& d, Label& out) {
  json::Value v;
  if (auto s = d.read_any(v); !s) return s;
  if (!v.is_string()) return std::unexpected(d.fail("data did not match any variant of untagged enum Label"));
  out.text = v.as_string();
  return {};
}

constexpr auto describe(tag<Label>) {
  return custom_type<Label>(&read_label, [](const Label& l) { return json::Value(l.text); });
}

struct Labelled {
  Label label;
  friend bool operator==(const Labelled&, const Labelled&) = default;
};

constexpr auto describe(tag<Labelled>) { return record<Labelled>("Labelled", field("label", &Labelled::label)); }

TEST(CustomRules, WholeValueRuleRefusalPointsAtTheValue) {
  auto yaml = from_yaml<Labelled>("label:\n  a: {b: [1, 2]}\n");
  ASSERT_FALSE(yaml);
  EXPECT_EQ(yaml.error().to_string(),
            "label: data did not match any variant of untagged enum Label at line 2 column 3");
  auto text = from_json<Labelled>(R"({"label": {"a": 1}})");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "data did not match any variant of untagged enum Label at line 1 column 18");
  EXPECT_EQ(*from_yaml<Labelled>("label: x"), Labelled{Label{"x"}});
}

// 5000 nested arrays pass under a key that Request does not know. In Everything, `any` has to keep
// its value, and there the same text meets the recursion limit.
TEST(CustomRules, DeepUnknownValueInTextIsSkipped) {
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  auto r = from_json<Request>(R"({"zzz": )" + deep + R"(, "project_id": "p", "short_sid": "s", "agent_config_id": "c"})");
  ASSERT_TRUE(r) << r.error().to_string();
  auto limited = from_json<Everything>(R"({"any": )" + deep + "}");
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(CustomRules, StringsAreDescribedWithEscapes) {
  // The NUL is added as a one-character std::string, because a plain literal would end at it when
  // converted.
  auto r = from_value<std::uint32_t>(json::Value("a\"b\\c\n\t\r" + std::string(1, '\0') + "\x01"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"(invalid type: string "a\"b\\c\n\t\r\0\u{1}", expected u32)");
}

// A long value (a whole file read where a setting was meant) is quoted only
// in part, and never cut inside a character.
TEST(CustomRules, ALongStringIsQuotedInPart) {
  // 59 + 2 + 16 = 77 bytes. The two-byte character fills bytes 60 and 61, so a cut after 60 would
  // split it; the quote ends at 59 and shows nothing of the tail.
  const std::string secret = std::string(59, 'x') + "\xC3\xA9" + "token-at-the-end";
  auto r = from_value<std::uint32_t>(json::Value(secret));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "invalid type: string \"" + std::string(59, 'x') + "\" (first 59 of 77 bytes), expected u32");
}

}  // namespace
}  // namespace quaverlin::records::testing
