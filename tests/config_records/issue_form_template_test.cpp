// GitHub issue-form templates read for the create-issue form.

#include <gtest/gtest.h>

#include <ostream>

#include "config_records/issue_form_template.hpp"
#include "support/record_checks.hpp"

namespace quaverlin::config_records {
namespace {

GhIssueFormTemplate decode_ok(std::string_view yaml) {
  return quaverlin::testing::expect_decoded(decode_issue_form_template(yaml), yaml);
}

std::string decode_error(std::string_view yaml) {
  return quaverlin::testing::expect_decode_error(decode_issue_form_template(yaml), yaml);
}

// The template mixes keys the record has with ones it lacks, such as title, assignees and the
// markdown value. The unknown ones must neither fail the decoding nor shift what is read after
// them.
TEST(IssueFormTemplate, ReadsTheKeysItKnowsAndSkipsTheRest) {
  auto t = decode_ok(
      "name: Bug report\n"
      "description: File a bug\n"
      "title: '[Bug]: '\n"
      "labels: [bug, triage]\n"
      "assignees: [octocat]\n"
      "body:\n"
      "  - type: markdown\n"
      "    attributes:\n"
      "      value: Thanks for taking the time!\n"
      "  - type: dropdown\n"
      "    id: version\n"
      "    attributes:\n"
      "      label: Version\n"
      "      multiple: true\n"
      "      options: [\"1.0\", '2', latest, {label: nightly, required: true}]\n"
      "    validations:\n"
      "      required: true\n"
      "  - type: textarea\n"
      "    attributes:\n"
      "      label: What happened?\n"
      "      placeholder: Tell us\n"
      "    validations:\n");
  EXPECT_EQ(t.name, "Bug report");
  EXPECT_EQ(t.labels, (std::vector<std::string>{"bug", "triage"}));
  ASSERT_EQ(t.body.size(), 3u);
  EXPECT_EQ(t.body[0].type, "markdown");
  // The only attribute of the markdown element is value, which the record does not keep, so its
  // attributes equal a default GhFormAttributes.
  EXPECT_EQ(t.body[0].attributes, GhFormAttributes{});
  EXPECT_FALSE(t.body[0].validations.required);
  EXPECT_EQ(t.body[1].id, "version");
  EXPECT_EQ(t.body[1].attributes.multiple, true);
  EXPECT_TRUE(t.body[1].validations.required);
  // Quoted "1.0" and '2' are strings in YAML and read as text, like the bare word latest; an
  // unquoted number is refused, as the NumberOption case shows. The mapping becomes a labeled
  // option that holds its label, and its own required key is not kept.
  EXPECT_EQ(t.body[1].attributes.options,
            (std::vector<GhFormOption>{{GhFormOption::Shape::text, "1.0"},
                                       {GhFormOption::Shape::text, "2"},
                                       {GhFormOption::Shape::text, "latest"},
                                       {GhFormOption::Shape::labeled, "nightly"}}));
  EXPECT_EQ(t.body[2].attributes.placeholder, "Tell us");
  // The template ends with a validations key that has nothing after it. That reads as the
  // defaults, so required is false, whereas an explicit ~ in the same place is an error (the
  // ValidationsTilde case).
  EXPECT_FALSE(t.body[2].validations.required);
}

// Only name is required. A missing description becomes an empty string, and missing labels and
// body become empty lists.
TEST(IssueFormTemplate, NameAloneIsATemplateWithNothingElse) {
  auto t = decode_ok("name: Empty\n");
  EXPECT_EQ(t, (GhIssueFormTemplate{"Empty", "", {}, {}}));
}

// One refused template. The expected text is a fragment to be found in the message, not the full
// message, and name becomes part of the test's name.
struct ErrorCase {
  const char* name;
  const char* yaml;
  const char* expected;
};

// Failures and test lists show the case by its name.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class IssueFormTemplateErrors : public ::testing::TestWithParam<ErrorCase> {};

// One bad element or option gives an error for the document as a whole; no template comes back
// with the bad part left out.
TEST_P(IssueFormTemplateErrors, FailTheWholeTemplate) {
  std::string message = decode_error(GetParam().yaml);
  EXPECT_NE(message.find(GetParam().expected), std::string::npos) << message;
}

// The cases cover missing required keys, values of the wrong kind, and options that are neither a
// string nor a mapping with one string label. All bad options share one message, so it does not
// tell which rule was broken. A label given twice is tried in flow and in block form, and both
// must be refused. GoogleTest builds the test names from the case names, so a new case needs a
// unique one made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, IssueFormTemplateErrors,
    ::testing::Values(
        ErrorCase{"EmptyDocument", "", "missing field `name`"},
        ErrorCase{"NoName", "description: x\n", "missing field `name`"},
        ErrorCase{"LabelsAsWord", "name: a\nlabels: bug\n", "a sequence"},
        ErrorCase{"ElementWithoutType", "name: a\nbody:\n  - id: x\n", "missing field `type`"},
        ErrorCase{"ValidationsTilde", "name: a\nbody:\n  - type: input\n    validations: ~\n",
                  "struct GhFormValidations"},
        ErrorCase{"NumberOption", "name: a\nbody:\n  - type: dropdown\n    attributes:\n      options: [1]\n",
                  "data did not match any variant of untagged enum GhFormOption"},
        ErrorCase{"BooleanOption", "name: a\nbody:\n  - type: dropdown\n    attributes:\n      options: [true]\n",
                  "data did not match any variant of untagged enum GhFormOption"},
        ErrorCase{"NullOption", "name: a\nbody:\n  - type: dropdown\n    attributes:\n      options: [~]\n",
                  "data did not match any variant of untagged enum GhFormOption"},
        ErrorCase{"MappingWithoutLabel",
                  "name: a\nbody:\n  - type: checkboxes\n    attributes:\n      options:\n        - required: true\n",
                  "data did not match any variant of untagged enum GhFormOption"},
        ErrorCase{"NumberLabel",
                  "name: a\nbody:\n  - type: checkboxes\n    attributes:\n      options:\n        - label: 5\n",
                  "data did not match any variant of untagged enum GhFormOption"},
        ErrorCase{"LabelTwice",
                  "name: a\nbody:\n  - type: dropdown\n    attributes:\n      options:\n        - {label: A, label: B}\n",
                  "data did not match any variant of untagged enum GhFormOption"},
        ErrorCase{"LabelTwiceInBlockForm",
                  "name: a\nbody:\n  - type: checkboxes\n    attributes:\n      options:\n        - label: A\n"
                  "          required: true\n          label: B\n",
                  "data did not match any variant of untagged enum GhFormOption"}),
    [](const auto& info) { return info.param.name; });

// A repository's template is read as the record alone: text nested deeper
// than the record, even under a key the record skips, or larger than any
// real form, is refused before it is parsed.
TEST(IssueFormTemplate, ATemplateOverTheLimitsIsRefused) {
  // The 200 brackets are closed again, so the text is well formed and only its depth, past the
  // limit of 128, can be the reason for the refusal.
  const std::string deep = "name: a\nextra: " + std::string(200, '[') + std::string(200, ']') + "\n";
  EXPECT_NE(decode_error(deep).find("nested deeper than 128 levels"), std::string::npos) << decode_error(deep);
  // 300 << 10 is 307,200 bytes of description. The check looks for "larger than" alone, so the
  // exact limit can change below that size without touching this test.
  const std::string large = "name: a\ndescription: " + std::string(300 << 10, 'x') + "\n";
  // The failure output is cut to 200 characters, so that a message quoting the input cannot flood
  // the log.
  EXPECT_NE(decode_error(large).find("larger than"), std::string::npos) << decode_error(large).substr(0, 200);
}

// The list holds a labeled option and a plain one, since each has its own written form and must
// come back in the same shape. The JSON goes through the general record reader, the YAML through
// the template decoder with its limits.
TEST(IssueFormTemplate, RecordSurvivesJsonAndYaml) {
  auto t = decode_ok(
      "name: Feature\nlabels: [enhancement]\nbody:\n"
      "  - type: checkboxes\n    attributes:\n      label: Terms\n      options:\n        - label: I agree\n        - plain\n");
  auto from_json = records::from_json<GhIssueFormTemplate>(records::to_json(t));
  ASSERT_TRUE(from_json.has_value()) << from_json.error().to_string();
  EXPECT_EQ(*from_json, t);
  auto from_yaml = decode_issue_form_template(records::to_yaml(t));
  ASSERT_TRUE(from_yaml.has_value()) << from_yaml.error().to_string();
  EXPECT_EQ(*from_yaml, t);
}

}  // namespace
}  // namespace quaverlin::config_records
