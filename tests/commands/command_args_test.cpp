// The readers of UI command arguments: lookup, the two presence patterns,
// the value rules and the one failure form.

#include <gtest/gtest.h>

#include <functional>

#include "commands/command_args.hpp"
#include "json/parse.hpp"

namespace quaverlin::commands {
namespace {

// EXPECT is used because ASSERT cannot return from a function that yields a value. Text that fails
// to parse marks the test failed and goes on with a default JSON value.
InvokePayload payload(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return InvokePayload(v ? std::move(*v) : json::Value());
}

// The u16 fields set the accepted range of cols and rows, 0 to 65535.
struct PtyResize {
  std::string session_id;
  std::uint16_t cols;
  std::uint16_t rows;
};

// A binding reads its arguments in declared order and stops at the first failure.
ArgResult<PtyResize> bind_pty_resize(const InvokePayload& p) {
  auto session_id = read_command_arg_string("pty_resize", "sessionId", p);
  // The reader's error is passed on unchanged, since it already names the argument and the
  // command.
  if (!session_id) return std::unexpected(session_id.error());
  auto cols = read_command_arg_u16("pty_resize", "cols", p);
  if (!cols) return std::unexpected(cols.error());
  auto rows = read_command_arg_u16("pty_resize", "rows", p);
  if (!rows) return std::unexpected(rows.error());
  return PtyResize{*session_id, *cols, *rows};
}

TEST(CommandArgs, BindingReadsArgumentsInOrderAndStopsAtTheFirstFailure) {
  auto ok = bind_pty_resize(payload(R"({"sessionId": "s1", "cols": 120, "rows": 40})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->session_id, "s1");
  EXPECT_EQ(ok->cols, 120);
  EXPECT_EQ(ok->rows, 40);
  // `rows` is wrong too, but never read.
  auto bad_cols = bind_pty_resize(payload(R"({"sessionId": "s1", "cols": 70000, "rows": "x"})"));
  // 70000 is a well-formed integer but exceeds the u16 limit of 65535, so it is reported as an
  // invalid value, not an invalid type.
  ASSERT_FALSE(bad_cols);
  EXPECT_EQ(bad_cols.error(),
            "invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16");
  auto missing = bind_pty_resize(payload(R"({"cols": 120, "rows": 40})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `sessionId` for command `pty_resize`: command pty_resize missing required key sessionId");
}

// One rejected payload, as JSON text, with the complete message it must give. Messages are
// compared whole, so a change in wording fails the test.
struct Failure {
  std::string payload;
  std::string message;
};

// A template lets readers with different value types share one table check: the result only has to
// convert to bool and offer error().
template <class Reader>
void expect_failures(Reader reader, const std::vector<Failure>& cases) {
  for (const auto& c : cases) {
    auto r = reader(payload(c.payload));
    // A failed ASSERT leaves this helper and skips its remaining cases, but the calling test
    // carries on with its next group.
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error(), c.message) << c.payload;
  }
}

TEST(CommandArgs, ValueRulesOfEachReader) {
  // A key that is present with null is a type error, while a key differing only in case counts as
  // missing, because lookup is case-sensitive.
  expect_failures([](const InvokePayload& p) { return read_command_arg_string("get_session", "sessionId", p); },
                  {{R"({"sessionId": null})",
                    "invalid args `sessionId` for command `get_session`: invalid type: null, expected a string"},
                   {R"({"sessionid": "s"})",
                    "invalid args `sessionId` for command `get_session`: command get_session missing required key "
                    "sessionId"}});
  // Being optional excuses absence, not a bad value. -1 has the right type but is out of range;
  // 10.0 is refused as a floating point number even though it is whole. The message says usize
  // although the reader is named for u64.
  expect_failures(
      [](const InvokePayload& p) { return read_command_arg_optional_u64("git_commit_log", "limit", p); },
      {{R"({"limit": -1})",
        "invalid args `limit` for command `git_commit_log`: invalid value: integer `-1`, expected usize"},
       {R"({"limit": 10.0})",
        "invalid args `limit` for command `git_commit_log`: invalid type: floating point `10.0`, expected usize"}});
  // Digits in a string are not converted to a number.
  expect_failures(
      [](const InvokePayload& p) { return read_command_arg_i64("get_pull_request_detail", "prNumber", p); },
      {{R"({"prNumber": "42"})",
        "invalid args `prNumber` for command `get_pull_request_detail`: invalid type: string \"42\", expected "
        "i64"}});
  // Neither 1 nor null stands in for a boolean; with a required reader, null is not taken as
  // false.
  expect_failures(
      [](const InvokePayload& p) { return read_command_arg_bool("delete_session", "deleteRemoteBranch", p); },
      {{R"({"deleteRemoteBranch": 1})",
        "invalid args `deleteRemoteBranch` for command `delete_session`: invalid type: integer `1`, expected a "
        "boolean"},
       {R"({"deleteRemoteBranch": null})",
        "invalid args `deleteRemoteBranch` for command `delete_session`: invalid type: null, expected a boolean"}});
  // Variant names match by exact case, so "Theirs" is unknown although "theirs" is accepted.
  expect_failures(
      [](const InvokePayload& p) {
        return read_command_arg_optional_dot_zorv_policy("create_session_merge_checkpoint", "dotZorvPolicy", p);
      },
      {{R"({"dotZorvPolicy": "Theirs"})",
        "invalid args `dotZorvPolicy` for command `create_session_merge_checkpoint`: unknown variant `Theirs`, "
        "expected one of `ours`, `theirs`, `fresh`"}});
  // One bad entry fails the whole map. The message names the argument `env` and the offending
  // value 2, but not the inner key "B".
  expect_failures([](const InvokePayload& p) { return read_command_arg_optional_string_map("pty_spawn", "env", p); },
                  {{R"({"env": {"A": "1", "B": 2}})",
                    "invalid args `env` for command `pty_spawn`: invalid type: integer `2`, expected a string"},
                   {R"({"env": []})", "invalid args `env` for command `pty_spawn`: invalid type: sequence, expected a map"}});
  // Each element must fit 0 to 255, so 256 fails the whole list. A string is not taken as a run of
  // bytes.
  expect_failures([](const InvokePayload& p) { return read_command_arg_bytes("pty_write", "data", p); },
                  {{R"({"data": [1, 256]})",
                    "invalid args `data` for command `pty_write`: invalid value: integer `256`, expected u8"},
                   {R"({"data": "abc"})",
                    "invalid args `data` for command `pty_write`: invalid type: string \"abc\", expected a sequence"}});
  expect_failures([](const InvokePayload& p) { return read_command_arg_f64("set_ui_zoom", "zoom", p); },
                  {{R"({"zoom": "1"})",
                    "invalid args `zoom` for command `set_ui_zoom`: invalid type: string \"1\", expected f64"}});
  expect_failures([](const InvokePayload& p) { return read_command_arg_usize("excavator_build_prompt", "agentIndex", p); },
                  {{R"({"agentIndex": -3})",
                    "invalid args `agentIndex` for command `excavator_build_prompt`: invalid value: integer `-3`, "
                    "expected usize"}});
  // The values inside the map are variant names too, so "Plain" fails on case just as a top-level
  // policy does.
  expect_failures([](const InvokePayload& p) { return read_command_arg_custom_fields("create_issue", "fieldValueTypes", p); },
                  {{R"({"fieldValueTypes": {"f": "Plain"}})",
                    "invalid args `fieldValueTypes` for command `create_issue`: unknown variant `Plain`, expected one "
                    "of `plain`, `option_id`, `option_name`, `account_id`"}});
}

TEST(CommandArgs, AcceptedValues) {
  // One payload serves all the readers below, which also shows that a reader pays no heed to keys
  // it was not asked for. Several numbers sit on the edge of their type: -2147483648 for i32,
  // 4294967295 for u32, 0 and 255 for bytes.
  auto p = payload(R"({"limit": 10, "zoom": 1, "policy": "theirs", "env": {}, "fields": {"a": [1, {"b": null}]},
                      "types": {"x": "option_id"}, "data": [0, 255], "args": ["a", ""], "prNumber": 42,
                      "sortOrder": -2147483648, "page": 4294967295, "sandboxed": false})");
  EXPECT_EQ(*read_command_arg_optional_u64("git_commit_log", "limit", p), 10u);
  // The integer 1 is accepted where a float is wanted, though the reverse, 10.0 for an integer, is
  // refused.
  EXPECT_EQ(*read_command_arg_f64("set_ui_zoom", "zoom", p), 1.0);
  EXPECT_EQ(*read_command_arg_optional_dot_zorv_policy("c", "policy", p), records::DotZorvPolicy::theirs);
  // Optional readers return two layers: the outer result says whether reading succeeded, the inner
  // optional whether a value was there. An empty object is a present, empty map, so value() is
  // valid here.
  EXPECT_TRUE(read_command_arg_optional_string_map("pty_spawn", "env", p)->value().empty());
  // Nested arrays, objects and nulls are kept as JSON, not flattened to strings.
  EXPECT_EQ(read_command_arg_optional_json_map("create_issue", "fields", p)->value().at("a"),
            json::Value(json::Array{1, json::Object{{"b", nullptr}}}));
  EXPECT_EQ(read_command_arg_custom_fields("create_issue", "types", p)->value().at("x"),
            records::FormFieldValueType::option_id);
  EXPECT_EQ(*read_command_arg_bytes("pty_write", "data", p), (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(*read_command_arg_string_list("pty_spawn", "args", p), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(*read_command_arg_i64("get_pull_request_detail", "prNumber", p), 42);
  EXPECT_EQ(*read_command_arg_optional_i32("update_project_group", "sortOrder", p), INT32_MIN);
  EXPECT_EQ(*read_command_arg_optional_u32("list_forge_repos", "page", p), 4294967295u);
  // An explicit false must stay distinct from absence: an empty optional does not compare equal to
  // false, so this fails if the value is lost.
  EXPECT_EQ(*read_command_arg_optional_bool("pty_spawn", "sandboxed", p), false);
}

TEST(CommandArgs, OptionalReadersGiveNothingForAbsentOrNull) {
  // Besides the absent key and the null, this covers a key in the wrong case and payloads that are
  // not objects. An array, a string equal to the key and a bare null all count as having no such
  // key.
  for (auto text : {R"({})", R"({"limit": null})", R"({"Limit": 5})", R"([1, 2])", R"("limit")", "null"}) {
    auto p = payload(text);
    auto limit = read_command_arg_optional_u64("git_commit_log", "limit", p);
    // Success with nothing inside is the expected outcome, so both layers are checked separately.
    ASSERT_TRUE(limit) << text;
    EXPECT_FALSE(limit->has_value()) << text;
    EXPECT_FALSE(read_command_arg_optional_dot_zorv_policy("c", "dotZorvPolicy", p)->has_value());
  }
}

TEST(CommandArgs, PayloadWithoutKeysFailsRequiredReaders) {
  // The array holds the wanted value, but arguments are found by name only, never by position.
  auto r = read_command_arg_string("get_session", "sessionId", payload(R"(["s1"])"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `sessionId` for command `get_session`: command get_session missing required key sessionId");
}

TEST(CommandArgs, BytesPayloadFailsEveryReader) {
  auto p = InvokePayload::from_bytes({1, 2, 3});
  const std::string cause =
      "invalid args `limit` for command `git_commit_log`: command git_commit_log expected a value for key limit but "
      "the IPC call used a bytes payload";
  // Even the optional reader fails here. Bytes have no keys to look up, and that is reported as an
  // error instead of being treated as an absent argument.
  auto optional = read_command_arg_optional_u64("git_commit_log", "limit", p);
  ASSERT_FALSE(optional);
  EXPECT_EQ(optional.error(), cause);
  auto required = read_command_arg_u32("git_commit_log", "limit", p);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(), cause);
}

TEST(CommandArgs, EmptyKeyOfARequiredReader) {
  // An empty key gets its own message in place of the usual missing-key one, although the payload
  // lacks that key as well.
  auto r = read_command_arg_string("odd_command", "", payload("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `` for command `odd_command`: command odd_command has an argument with no name with a "
            "non-optional value");
  // The optional reader makes no such check.
  EXPECT_TRUE(read_command_arg_optional_string("odd_command", "", payload("{}")));
}

// The optional label lets the tests tell a field that may be left out from the required id.
// Equality is defaulted so that whole records can be compared.
struct Checkpoint {
  std::string id;
  std::optional<std::string> label;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// Ties JSON keys to members for the record readers. The name given here is the one that appears in
// "expected struct Checkpoint", and the order of the fields is the order used when a record
// arrives as an array.
constexpr auto describe(records::tag<Checkpoint>) {
  using R = Checkpoint;
  return records::record<R>("Checkpoint", records::field("id", &R::id), records::field("label", &R::label));
}

TEST(CommandArgs, RecordArguments) {
  auto p = payload(R"({"config": {"id": "a"}, "list": [{"id": "b", "label": "x"}, ["c", null]], "bad": 5})");
  // The missing label key reads as an empty optional, not as a failure.
  EXPECT_EQ(*read_command_arg_record<Checkpoint>("update", "config", p), (Checkpoint{"a", std::nullopt}));
  EXPECT_EQ(*read_command_arg_app_config<Checkpoint>("update_portable_config", "config", p),
            (Checkpoint{"a", std::nullopt}));
  // A record may be written as an object or as an array of its fields. In ["c", null] the first
  // element becomes id and the second an empty label.
  EXPECT_EQ(*read_command_arg_record_list<Checkpoint>("update", "list", p),
            (std::vector<Checkpoint>{{"b", "x"}, {"c", std::nullopt}}));
  auto bad = read_command_arg_project_config<Checkpoint>("update_project_config", "bad", p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid args `bad` for command `update_project_config`: invalid type: integer `5`, expected struct "
            "Checkpoint");
  // The key is present, so this is a type error about null, not a missing-key error.
  auto null = read_command_arg_record<Checkpoint>("update", "none", payload(R"({"none": null})"));
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error(), "invalid args `none` for command `update`: invalid type: null, expected struct Checkpoint");
}

// The readers of single web-remote parameters give the bare reading message;
// the dispatcher puts its own prefix before it.
TEST(ParameterReaders, IntegersOfEachWidth) {
  // Turning each outcome into a string lets readers of different integer widths share one table.
  struct Row {
    std::string text;
    std::function<std::string(const json::Value&)> read;  // the value read, or the message
    std::string expected;
  };
  // The error here is an object rendered with to_string(), unlike the argument readers above,
  // whose error is already the finished string.
  auto show = [](const auto& r) { return r ? std::to_string(*r) : r.error().to_string(); };
  // The rows pair a type's largest value with a failing neighbour, such as 255 and 256 for u8.
  // 18446744073709551615 is the 64-bit maximum and must survive exactly; a detour through a double
  // would round it up by one. The lambdas refer to show, which therefore has to outlive the table.
  const std::vector<Row> rows = {
      {"255", [&](const json::Value& v) { return show(read_json_u8(v)); }, "255"},
      {"256", [&](const json::Value& v) { return show(read_json_u8(v)); }, "invalid value: integer `256`, expected u8"},
      {"65535", [&](const json::Value& v) { return show(read_json_u16(v)); }, "65535"},
      {"-1", [&](const json::Value& v) { return show(read_json_u16(v)); }, "invalid value: integer `-1`, expected u16"},
      {"1.0", [&](const json::Value& v) { return show(read_json_u16(v)); },
       "invalid type: floating point `1.0`, expected u16"},
      {"4294967295", [&](const json::Value& v) { return show(read_json_u32(v)); }, "4294967295"},
      {"null", [&](const json::Value& v) { return show(read_json_u32(v)); }, "invalid type: null, expected u32"},
      {"18446744073709551615", [&](const json::Value& v) { return show(read_json_usize(v)); },
       "18446744073709551615"},
      {R"("3")", [&](const json::Value& v) { return show(read_json_usize(v)); },
       "invalid type: string \"3\", expected usize"},
  };
  for (const auto& row : rows) {
    auto v = json::parse(row.text);
    ASSERT_TRUE(v) << row.text;
    EXPECT_EQ(row.read(*v), row.expected) << row.text;
  }
}

}  // namespace
}  // namespace quaverlin::commands
