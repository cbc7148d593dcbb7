// The choices of select fields made from the trackers' list records, and the
// issue commands' result records.

#include <gtest/gtest.h>

#include "records/record.hpp"
#include "trackers/form_options.hpp"
#include "trackers/issue_command_records.hpp"

namespace quaverlin::trackers {
namespace {

// Pins down, as exact JSON text, what the option builders and the issue command results serialize
// to, so a renamed key or a moved member fails here. The first test feeds the builders records
// whose names or ids may be absent, null or of another type; the second writes results built in
// memory. The tests share no state and can run in any order.
TEST(FormOptions, JiraAllowedValuesUsersTaigaMembersAndTemplates) {
  auto values = records::from_json<std::vector<JiraAllowedValue>>(
      R"([{"id":"10001","name":"High"},{"id":3,"name":"Low"},{"value":"Blue"},{"id":null,"name":"N"},{"id":[1],"value":"v"},{}])");
  ASSERT_TRUE(values) << values.error().to_string();
  // An id that is present is kept as text even when it is no string: 3 becomes "3", null becomes
  // "null", [1] becomes "[1]". Only an absent id falls back to the value, and then to "".
  EXPECT_EQ(records::to_json(jira_allowed_values_to_options(*values, FormFieldValueType::option_id)),
            R"([{"id":"10001","label":"High","color":null},{"id":"3","label":"Low","color":null},)"
            R"({"id":"Blue","label":"Blue","color":null},{"id":"null","label":"N","color":null},)"
            R"({"id":"[1]","label":"v","color":null},{"id":"","label":"","color":null}])");
  for (const auto& option : jira_allowed_values_to_options(*values, FormFieldValueType::option_name)) {
    EXPECT_EQ(option.id, option.label);
  }
  EXPECT_EQ(records::to_json(jira_users_to_options({{"u1", std::string("Ann")}, {"u2", std::nullopt}})),
            R"([{"id":"u1","label":"Ann","color":null},{"id":"u2","label":"u2","color":null}])");
  EXPECT_EQ(records::to_json(map_tracker_items_to_options({{42, std::nullopt}, {-1, std::string("Bo")}})),
            R"([{"id":"42","label":"42","color":null},{"id":"-1","label":"Bo","color":null}])");
  // Only the third template has a name, so the id "2" can come only from its position.
  std::vector<config_records::GhIssueFormTemplate> templates(3);
  templates[2].name = "Feature";
  const auto options = issue_templates_to_options(templates);
  ASSERT_EQ(options.size(), 3U);
  EXPECT_EQ(options[2].id, "2");
  EXPECT_EQ(options[2].label, "Feature");
  EXPECT_TRUE(option_texts_to_options({}).empty());
}

TEST(IssueCommandRecords, UpdateOutcomeAndStatusGroups) {
  IssueDetail issue;
  issue.id = "7";
  const std::string detail = records::to_json(issue);
  // The same issue is written under "detail" on success and under "latest" on conflict.
  EXPECT_EQ(records::to_json(UpdateIssueResult{UpdateIssueResult::Outcome::success, issue}),
            R"({"type":"success","detail":)" + detail + "}");
  EXPECT_EQ(records::to_json(UpdateIssueResult{UpdateIssueResult::Outcome::conflict, issue}),
            R"({"type":"conflict","latest":)" + detail + "}");
  EXPECT_EQ(records::to_json(IssueStatusGroupsResponse{}),
            R"({"groups":[],"selected_group":null,"has_selected_group_preference":false})");
  // Both responses have a null group; only the flag tells a stored choice of no group from no
  // choice.
  IssueStatusGroupsResponse chosen_none{{}, std::nullopt, true};
  EXPECT_EQ(records::to_json(chosen_none), R"({"groups":[],"selected_group":null,"has_selected_group_preference":true})");
}

}  // namespace
}  // namespace quaverlin::trackers
