// The user's decision for one conflicted file, as the front end sends it:
// the choice by name or as an object of one entry, the record as an object
// or as the array of its values.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base_update/blocked_files.hpp"
#include "json/parse.hpp"
#include "records/record.hpp"

namespace quaverlin::base_update {
namespace {

// Parses each row's JSON, reads the value as a FileResolutionChoice, and compares either the three
// fields or the whole error message. One parameterized test serves all the rows of the table at
// the end, so a further form of the decision needs only another row.
struct Case {
  std::string name;
  std::string json;
  // Empty marks a row whose reading must fail; only then is the error text below compared.
  std::optional<FileResolutionChoice> expected;
  std::string error;
};

class FileResolutionChoiceReading : public ::testing::TestWithParam<Case> {};

TEST_P(FileResolutionChoiceReading, ReadsEveryFormOfTheDecision) {
  const Case& c = GetParam();
  // Command arguments arrive parsed: the value reader is the one they meet.
  auto value = json::parse(c.json);
  // Rows of both kinds hold well-formed JSON, so an expected failure comes from the record reader
  // and not from the parser.
  ASSERT_TRUE(value);
  auto read = records::from_value<FileResolutionChoice>(*value);
  if (c.expected) {
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->path, c.expected->path);
    EXPECT_EQ(read->choice, c.expected->choice);
    EXPECT_EQ(read->custom_merged_text, c.expected->custom_merged_text);
  } else {
    ASSERT_FALSE(read);
    // The message is compared whole, so a change of its wording in the reader breaks these rows.
    EXPECT_EQ(read.error().message, c.error);
  }
}

using enum ResolutionChoice;

// An array gives path, choice and text in that order, and the text may be left out: two or three
// elements are read, one or four refused, each with its own message. An empty object is reported
// for its path, the first field missing. Among object choices, {"ours":null} reads as ours, while
// {"ours":1} fails because the entry's value must be null. Each row's name becomes part of a test
// name, so it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Forms, FileResolutionChoiceReading,
    ::testing::Values(
        Case{"ChoiceByName", R"({"path":"a.txt","choice":"theirs"})", FileResolutionChoice{"a.txt", theirs, {}}, ""},
        Case{"ChoiceAsObject", R"({"path":"a.txt","choice":{"ours":null}})", FileResolutionChoice{"a.txt", ours, {}},
             ""},
        Case{"MergedObjectWithText", R"({"choice":{"merged":null},"path":"a.txt","customMergedText":"x\n"})",
             FileResolutionChoice{"a.txt", merged, "x\n"}, ""},
        Case{"NullTextIsAbsent", R"({"path":"a","choice":"skip","customMergedText":null})",
             FileResolutionChoice{"a", skip, {}}, ""},
        Case{"ArrayOfTwo", R"(["a",{"theirs":null}])", FileResolutionChoice{"a", theirs, {}}, ""},
        Case{"ArrayOfThree", R"(["a","merged","t"])", FileResolutionChoice{"a", merged, "t"}, ""},
        Case{"ObjectChoiceWithContent", R"({"path":"a","choice":{"ours":1}})", std::nullopt,
             "invalid type: integer `1`, expected unit"},
        Case{"ObjectChoiceOfTwoEntries", R"({"path":"a","choice":{"ours":null,"theirs":null}})", std::nullopt,
             "invalid value: map, expected map with a single key"},
        Case{"UnknownVariantInObject", R"({"path":"a","choice":{"Ours":null}})", std::nullopt,
             "unknown variant `Ours`, expected one of `merged`, `ours`, `theirs`, `skip`"},
        Case{"ChoiceOfAnotherType", R"({"path":"a","choice":1})", std::nullopt,
             "invalid type: integer `1`, expected string or map"},
        Case{"MissingPathBeforeChoice", R"({})", std::nullopt, "missing field `path`"},
        Case{"MissingChoice", R"({"path":"a"})", std::nullopt, "missing field `choice`"},
        Case{"ArrayOfOne", R"(["a"])", std::nullopt,
             "invalid length 1, expected struct FileResolutionChoice with 3 elements"},
        Case{"ArrayOfFour", R"(["a","ours",null,1])", std::nullopt, "invalid length 4, expected fewer elements in array"},
        Case{"NeitherObjectNorArray", R"("a")", std::nullopt,
             "invalid type: string \"a\", expected struct FileResolutionChoice"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace quaverlin::base_update
