// The shared pieces of the issue operations: the readers of form values,
// the one-line preview, the tracker kinds, paging cursors and the records'
// JSON form.

#include <gtest/gtest.h>

#include <limits>

#include "json/parse.hpp"
#include "records/record.hpp"
#include "trackers/issue_inputs.hpp"
#include "trackers/list_paging.hpp"

namespace quaverlin::trackers {
namespace {

// The parse result is unwrapped without a check, so the tables below must hold valid JSON text. A
// bare word needs its inner quotes, as in R"("3")", to become a JSON string rather than a number.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// An update replaces the tracker's whole list: an ill-shaped value is
// refused rather than read as the empty list, which would clear it; a
// creation refuses it rather than leave it out. A null clears the list.
TEST(IssueInputs, ListGettersTellMissingFromIllShaped) {
  // The create and update columns are compared only when refused is false; in refused rows they
  // are mere placeholders.
  struct Case {
    std::optional<std::string> labels;  // JSON text; none = key missing
    std::vector<std::string> create;
    // Two kinds of nothing are kept apart here: nullopt means the key was missing and the list
    // stays as it is, while an empty vector means the list is to be cleared. Creation has no such
    // difference, so a missing key, null and [] all give an empty list there.
    std::optional<std::vector<std::string>> update;
    bool refused;
  };
  const std::vector<Case> cases{
      {R"(["a","b"])", {"a", "b"}, std::vector<std::string>{"a", "b"}, false},
      {"[]", {}, std::vector<std::string>{}, false},
      {R"("a")", {}, std::nullopt, true},
      {R"(["a",1])", {}, std::nullopt, true},
      {"{}", {}, std::nullopt, true},
      {"null", {}, std::vector<std::string>{}, false},
      {std::nullopt, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.labels.value_or("missing"));
    CreateIssueInput create;
    UpdateIssueInput update;
    // For the missing row no key is added at all, which differs from adding a JSON null: the
    // update getters return nullopt for the first and an empty list for the second.
    if (c.labels) {
      create.fields.emplace("labels", parsed(*c.labels));
      update.fields.emplace("labels", parsed(*c.labels));
      update.fields.emplace("assignees", parsed(*c.labels));
      create.fields.emplace("assignees", parsed(*c.labels));
    }
    for (const auto& got : {get_create_labels(create), get_create_assignees(create)}) {
      if (c.refused) {
        // ASSERT rather than EXPECT, because error() may be read only on a failed result. A
        // failure here leaves the whole test, so later rows are not run.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), error::ErrorCode::invalid_operation);
      } else {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.create);
      }
    }
    for (const auto& got : {get_update_labels(update), get_update_assignees(update)}) {
      if (c.refused) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), error::ErrorCode::invalid_operation);
      } else {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.update);
      }
    }
  }
  // The refusal names the offending key in quotes, so the text must follow the getter that was
  // called and not a fixed field.
  UpdateIssueInput named;
  named.fields.emplace("assignees", "ann");
  EXPECT_EQ(get_update_assignees(named).error().text(), "\"assignees\" must be a list of texts");
}

TEST(IssueInputs, NumbersAndTexts) {
  // Numbers are taken both as JSON integers and as strings of digits with an optional sign.
  // Anything else gives nullopt: fractions, a leading space, a lone sign, a boolean. The 64-bit
  // limits are read exactly, and one past the maximum, 9223372036854775808, is refused in both
  // forms rather than clamped or rounded.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> numbers{
      {"3", 3},       {R"("3")", 3},     {R"("+7")", 7},   {R"("-2")", -2},     {"2.5", std::nullopt},
      {R"("2.5")", std::nullopt},        {R"(" 3")", std::nullopt},            {R"("")", std::nullopt},
      {R"("+")", std::nullopt},          {"true", std::nullopt},               {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt}, {R"("-9223372036854775808")", std::numeric_limits<std::int64_t>::min()},
      {R"("9223372036854775808")", std::nullopt}, {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
  for (const auto& [text, expected] : numbers) {
    const FieldValues fields{{"weight", parsed(text)}};
    EXPECT_EQ(field_number(fields, "weight"), expected) << text;
  }
  // Unlike field_number, field_text does not convert: the number 20260101 counts as no text, just
  // like a missing key.
  EXPECT_EQ(field_text({{"due_date", "2026-01-01"}}, "due_date"), "2026-01-01");
  EXPECT_EQ(field_text({{"due_date", 20260101}}, "due_date"), std::nullopt);
  EXPECT_EQ(field_text({}, "due_date"), std::nullopt);
}

TEST(IssueInputs, MarkdownPreview) {
  // A body with nothing left after stripping gives nullopt, not an empty string, as "***" shows.
  // Markers count by position: ">" and "#" go at the start of a line but stay inside "a>b" and
  // "a#b". A link keeps its text, while an image is dropped together with its alt text.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases{
      {std::nullopt, std::nullopt},
      {std::string(""), std::nullopt},
      {std::string(" \n\t "), std::nullopt},
      {std::string("***"), std::nullopt},
      {std::string("# Title\n\nSome *bold* text"), std::string("Title Some bold text")},
      {std::string("- first\n- second"), std::string("first second")},
      {std::string("> quoted words"), std::string("quoted words")},
      {std::string("a>b"), std::string("a>b")},
      {std::string("a - b"), std::string("a b")},
      {std::string("a-b"), std::string("a-b")},
      {std::string("See [the docs](https://x.y/z) now"), std::string("See the docs now")},
      {std::string("Look ![alt text](img.png) here"), std::string("Look here")},
      {std::string("`snake_case`"), std::string("snakecase")},
      {std::string("##Heading"), std::string("Heading")},
      {std::string("a#b"), std::string("a#b")},
      {std::string("[open link"), std::string("open link")},
  };
  for (const auto& [body, preview] : cases) {
    EXPECT_EQ(strip_markdown_preview(body), preview) << body.value_or("(none)");
  }
  // An unbroken run has no space to cut at, so it is cut at exactly 120 characters before the
  // dots.
  EXPECT_EQ(strip_markdown_preview(std::string(300, 'a')), std::string(120, 'a') + "...");
  std::string words;
  for (int i = 0; i < 300; ++i) words += (i > 0 ? " " : "") + std::string("abcd");
  // Twenty-four words of four letters with 23 spaces make 119 characters. A 25th word would pass
  // 120, so the cut falls back to the end of the last whole word.
  std::string first24;
  for (int i = 0; i < 24; ++i) first24 += (i > 0 ? " " : "") + std::string("abcd");
  EXPECT_EQ(strip_markdown_preview(words), first24 + "...");
  // Each of these letters takes two bytes in UTF-8. The expected preview is 65 whole letters, or
  // 130 bytes, and has no dots after it, unlike the ASCII cases above.
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "ж";
  std::string first65;
  for (int i = 0; i < 65; ++i) first65 += "ж";
  EXPECT_EQ(strip_markdown_preview(cyrillic), first65);
}

TEST(IssueInputs, TrackerKindsAndCapabilities) {
  // Letter case is ignored, but surrounding space is not trimmed, so " jira" is unknown.
  const std::vector<std::pair<std::string, std::optional<IssueTrackerKind>>> kinds{
      {"GitHub", IssueTrackerKind::github}, {"JIRA", IssueTrackerKind::jira}, {"Taiga", IssueTrackerKind::taiga},
      {"linear", IssueTrackerKind::linear}, {"gitea", std::nullopt},          {" jira", std::nullopt}};
  for (const auto& [text, kind] : kinds) {
    auto parsed_kind = parse_issue_tracker_kind(text);
    if (kind) {
      EXPECT_EQ(parsed_kind, *kind) << text;
    } else {
      ASSERT_FALSE(parsed_kind) << text;
      // The message repeats the text as it was given, including its leading space.
      EXPECT_EQ(parsed_kind.error(), "Unknown issue tracker type: " + text);
    }
  }
  // The whole JSON text is compared, so the order of the keys is fixed along with the flags.
  EXPECT_EQ(records::to_json(tracker_capabilities(IssueTrackerKind::linear)),
            R"({"can_create":true,"can_edit":true,"can_close_reopen":true,"can_comment":true,"can_attach":false})");
  EXPECT_TRUE(tracker_capabilities(IssueTrackerKind::taiga).can_attach);
}

TEST(IssueInputs, PageCursors) {
  // A cursor that is no number or does not fit in 32 bits falls back to page 1, while "0" is a
  // valid number and is kept as 0. The largest accepted page is 4294967295.
  const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> pages{
      {std::nullopt, 1}, {std::string("3"), 3}, {std::string("+3"), 3}, {std::string("0"), 0},
      {std::string("abc"), 1}, {std::string("-1"), 1}, {std::string("+"), 1}, {std::string(""), 1},
      {std::string("99999999999"), 1}, {std::string("4294967295"), 4294967295U}};
  for (const auto& [cursor, page] : pages) EXPECT_EQ(page_number(cursor), page) << cursor.value_or("none");
  // The second argument is the number of items received. A full page of 100 points to the next
  // page, and 99 items mean the list has ended.
  EXPECT_EQ(next_page_cursor(0, 100), "1");
  // The next page is computed in more than 32 bits; otherwise the largest page would wrap round to
  // "0".
  EXPECT_EQ(next_page_cursor(4294967295U, 100), "4294967296");
  EXPECT_EQ(next_page_cursor(3, 99), std::nullopt);
}

TEST(IssueRecords, WriteEveryKeyAndReadValueTypesStrictly) {
  // Default records show that unset optional values are written as null and empty lists as [], so
  // a reader finds every key.
  EXPECT_EQ(records::to_json(IssueInfo{}),
            R"({"id":"","url":"","title":"","state":"","is_closed":false,"labels":[],"assignees":[],"created_at":"",)"
            R"("updated_at":"","body_preview":null,"comment_count":null})");
  EXPECT_EQ(records::to_json(IssueDetail{}),
            R"({"id":"","url":"","title":"","description":null,"state":"","is_closed":false,"labels":[],"assignees":[],)"
            R"("author":"","created_at":"","updated_at":"","comments":[],"attachments":[],"metadata":{}})");
  // A field's current value is arbitrary JSON and is nested as it is, not written as an escaped
  // string.
  FormField field;
  field.current_value = parsed(R"({"a":[1,2]})");
  EXPECT_EQ(records::to_json(field),
            R"({"key":"","label":"","field_type":"text","required":false,"options":[],"current_value":{"a":[1,2]},)"
            R"("contexts":[],"refresh_on_change":false,"value_type":"plain"})");
  // Both ways of writing a record must agree: the value tree equals the parsed text.
  EXPECT_EQ(records::to_value(IssueDetail{}), json::parse(records::to_json(IssueDetail{})).value());
  // Value types are matched by exact case, unlike the tracker kinds.
  EXPECT_EQ(records::from_json<FormFieldValueType>(R"("option_id")"), FormFieldValueType::option_id);
  EXPECT_FALSE(records::from_json<FormFieldValueType>(R"("Option_Id")"));
  // A known size of 0 must be written as 0 and not be taken for a missing size.
  IssueAttachment empty_file;
  empty_file.size = 0;
  EXPECT_NE(records::to_json(empty_file).find(R"("size":0)"), std::string::npos);
}

}  // namespace
}  // namespace quaverlin::trackers
