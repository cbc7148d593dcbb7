// The GitHub requests and records against GitHub's published OpenAPI
// description: every path, query parameter and body member the client sends
// exists there, and every key its records require is one GitHub promises.

#include <gtest/gtest.h>

#include <set>

#include "json/parse.hpp"
#include "trackers/published_schemas.hpp"

namespace quaverlin::trackers {
namespace {

// Parses the OpenAPI description once for the suite and compares names written out in the tests
// with the names found in it. Lookups chain through `at`, which answers null for a missing step,
// and `resolve`, which follows a reference; the resulting sets end in `expect_subset`. No request
// is sent and no client code runs here, so a change to a request or record has to be repeated in
// these lists by hand.
class GitHubDescription : public ::testing::Test {
 protected:
  // The test framework calls this once before the suite's first test. The tests share the parsed
  // value and only read it, and the references they hold point into it until the teardown frees
  // it.
  static void SetUpTestSuite() {
    const auto path = testing::schema_folder() / "@octokit" / "openapi" / "generated" / "api.github.com.json";
    auto parsed = json::parse(testing::read_text(path));
    ASSERT_TRUE(parsed) << "npm/tracker_schemas is not installed: " << path;
    description_ = new json::Value(std::move(*parsed));
  }
  static void TearDownTestSuite() {
    delete description_;
    description_ = nullptr;
  }

  // Walks one key per step and returns a reference into the document, or the shared static null
  // once a step is no object or lacks the key. Since null is no object either, a further lookup on
  // the result gives null again. The value passed in must outlive the returned reference.
  static const json::Value& at(const json::Value& value, std::initializer_list<std::string_view> keys) {
    static const json::Value kNull;
    const json::Value* v = &value;
    for (const auto key : keys) {
      v = v->is_object() ? v->find(key) : nullptr;
      if (v == nullptr) return kNull;
    }
    return *v;
  }
  // Follows one reference only: the target is returned as it stands, even if it is a reference
  // itself.
  static const json::Value& resolve(const json::Value& value) {
    const auto& ref = at(value, {"$ref"});
    if (!ref.is_string()) return value;
    // "#/components/<kind>/<name>"
    const std::string& text = ref.as_string();
    // For "#/components/parameters/owner" the search from index 2 finds the slash at 12, so the
    // kind starts at 13; the next slash is at 23, so the name starts at 24. The kind is then 24 -
    // 13 - 1 = 10 characters long, "parameters".
    const auto kind_at = text.find('/', 2) + 1;
    const auto name_at = text.find('/', kind_at) + 1;
    return at(*description_, {"components", text.substr(kind_at, name_at - kind_at - 1), text.substr(name_at)});
  }
  // The path template is a single key, slashes and braces included, so it must be spelled exactly
  // as in the description.
  static const json::Value& operation(std::string_view path, std::string_view method) {
    return at(*description_, {"paths", path, method});
  }
  static std::set<std::string> parameters(const json::Value& op) {
    std::set<std::string> names;
    const auto& list = at(op, {"parameters"});
    if (!list.is_array()) return names;
    // A parameter may be given in place or as a reference, so it is resolved before its name is
    // read.
    for (const auto& p : list.as_array()) names.insert(at(resolve(p), {"name"}).as_string());
    return names;
  }
  // A parameter that is not found gives an empty set, and `expect_subset` then fails for each
  // value wanted of it.
  static std::set<std::string> enum_of(const json::Value& op, std::string_view parameter) {
    std::set<std::string> values;
    for (const auto& p : at(op, {"parameters"}).as_array()) {
      const auto& resolved = resolve(p);
      if (at(resolved, {"name"}).as_string() != parameter) continue;
      for (const auto& v : at(resolved, {"schema", "enum"}).as_array()) values.insert(v.as_string());
    }
    return values;
  }
  static std::set<std::string> keys_of(const json::Value& object) {
    std::set<std::string> keys;
    if (object.is_object()) {
      for (const auto& [key, value] : object.as_object()) keys.insert(key);
    }
    return keys;
  }
  // The request body may be a reference too, hence the resolve between the two lookups.
  static std::set<std::string> body_members(const json::Value& op) {
    return keys_of(at(resolve(at(op, {"requestBody"})), {"content", "application/json", "schema", "properties"}));
  }
  static std::set<std::string> strings_of(const json::Value& array) {
    std::set<std::string> out;
    if (array.is_array()) {
      for (const auto& v : array.as_array()) out.insert(v.as_string());
    }
    return out;
  }
  // Checks one direction only: names that GitHub offers and the client does not use are fine. The
  // expectation does not stop the loop, so one run reports each missing name.
  static void expect_subset(const std::set<std::string>& wanted, const std::set<std::string>& offered,
                            std::string_view what) {
    for (const auto& w : wanted) EXPECT_TRUE(offered.count(w)) << what << ": " << w;
  }

  static json::Value* description_;
};
json::Value* GitHubDescription::description_ = nullptr;

TEST_F(GitHubDescription, ListingParametersExist) {
  const auto& list = operation("/repos/{owner}/{repo}/issues", "get");
  expect_subset({"state", "per_page", "sort", "direction", "page", "assignee"}, parameters(list), "list");
  expect_subset({"open", "closed", "all"}, enum_of(list, "state"), "state");
  expect_subset({"created", "updated"}, enum_of(list, "sort"), "sort");
  expect_subset({"asc", "desc"}, enum_of(list, "direction"), "direction");
  EXPECT_TRUE(operation("/user", "get").is_object());
  EXPECT_TRUE(operation("/repos/{owner}/{repo}/contents/{path}", "get").is_object());
  expect_subset({"per_page"}, parameters(operation("/repos/{owner}/{repo}/issues/{issue_number}/comments", "get")),
                "comments");
}

TEST_F(GitHubDescription, BodiesSentAreOnesGitHubTakes) {
  expect_subset({"title", "body", "labels", "assignees", "milestone"},
                body_members(operation("/repos/{owner}/{repo}/issues", "post")), "create");
  const auto& patch = operation("/repos/{owner}/{repo}/issues/{issue_number}", "patch");
  expect_subset({"title", "body", "state", "labels", "assignees", "milestone"}, body_members(patch), "update");
  // `body_members` keeps only the names of the members, so reaching the enum of `state` takes a
  // walk of its own.
  const auto& state = at(resolve(at(patch, {"requestBody"})), {"content", "application/json", "schema", "properties", "state"});
  expect_subset({"open", "closed"}, strings_of(at(state, {"enum"})), "update state");
  expect_subset({"body"}, body_members(operation("/repos/{owner}/{repo}/issues/{issue_number}/comments", "post")),
                "comment");
}

TEST_F(GitHubDescription, RecordsRequireOnlyWhatGitHubPromises) {
  const auto& issue = at(*description_, {"components", "schemas", "issue"});
  // These keys must be in GitHub's own required list, because a record that insists on a key
  // GitHub may leave out would fail to decode. The keys checked against the properties below need
  // only exist.
  expect_subset({"number", "html_url", "title", "state", "labels", "created_at", "updated_at"},
                strings_of(at(issue, {"required"})), "issue required");
  expect_subset({"assignees", "user", "milestone", "pull_request", "body", "comments"}, keys_of(at(issue, {"properties"})),
                "issue members");
  const auto& comment = at(*description_, {"components", "schemas", "issue-comment"});
  expect_subset({"id", "created_at"}, strings_of(at(comment, {"required"})), "comment required");
  expect_subset({"user", "body"}, keys_of(at(comment, {"properties"})), "comment members");
  expect_subset({"login"}, strings_of(at(*description_, {"components", "schemas", "simple-user", "required"})), "user");
}

}  // namespace
}  // namespace quaverlin::trackers
