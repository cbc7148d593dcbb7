// Bitbucket pull requests and repositories as this system's records, and the
// repository page addresses.

#include <gtest/gtest.h>

#include "forge/api_base.hpp"
#include "forge/bitbucket_mapping.hpp"
#include "records/record.hpp"

namespace quaverlin::forge {
namespace {

// The state is pasted in unescaped, so it must not hold a quote or a backslash. The text in more
// lands behind the last member and has to begin with its own comma. value() throws if the result
// does not read as a pull request.
bitbucket::PullRequest pull_request(std::string state, std::string more = "") {
  return records::from_json<bitbucket::PullRequest>(
             R"({"id":42,"title":"Fix","state":")" + state +
             R"(","source":{"branch":{"name":"feat"},"commit":{"hash":"abc"}},)"
             R"("destination":{"branch":{"name":"main"}},"links":{"html":{"href":"https://bb/pr/42"}})" + more + "}")
      .value();
}

// Four exact words are translated, two of them to "closed"; other text passes through as it came.
// "open" is therefore right by passing through, while "Merged" and "OPEN " with its trailing space
// stay as they are.
TEST(BitbucketPullRequestMapping, TranslatesTheUpperCaseStatesOnly) {
  const std::vector<std::pair<std::string, std::string>> states{
      {"OPEN", "open"},          {"MERGED", "merged"}, {"DECLINED", "closed"}, {"SUPERSEDED", "closed"},
      {"open", "open"},          {"Merged", "Merged"}, {"DRAFT", "DRAFT"},     {"", ""},
      {"OPEN ", "OPEN "},
  };
  for (const auto& [given, shown] : states) {
    const PullRequestInfo info = map_bitbucket_pull_request(pull_request(given));
    EXPECT_EQ(info.state, shown) << given;
    EXPECT_FALSE(info.draft) << given;
  }
  // Comparing the whole JSON pins the names and order of the fields as well: id becomes number,
  // and links.html.href becomes url. The source commit's hash "abc" is read but does not appear in
  // this record.
  EXPECT_EQ(records::to_json(map_bitbucket_pull_request(pull_request("OPEN"))),
            R"({"number":42,"url":"https://bb/pr/42","title":"Fix","state":"open","draft":false,)"
            R"("head_branch":"feat","base_branch":"main"})");
}

// A draft is what the forge calls one.
TEST(BitbucketPullRequestMapping, TheDraftIsTheAnswersOwn) {
  // A missing draft and a null one both count as false, so an answer without the field is not
  // refused.
  for (const auto& [more, draft] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {R"(,"draft":null)", false}, {R"(,"draft":false)", false}, {R"(,"draft":true)", true}}) {
    EXPECT_EQ(map_bitbucket_pull_request(pull_request("OPEN", more)).draft, draft) << more;
  }
}

// The clone argument is the inside of a JSON array, so links are joined with commas and an empty
// string gives no links. The workspace and mainbranch arguments are whole members that begin with
// a comma; an empty string leaves the member out.
std::string repo_json(const std::string& full_name, const std::string& workspace, const std::string& clone,
                      const std::string& mainbranch) {
  return R"({"full_name":")" + full_name + R"(","name":"app","is_private":true,"updated_on":"2026-02-03T04:05:06Z",)" +
         R"("links":{"html":{"href":"https://bb/web"},"clone":[)" + clone + "]}" + workspace + mainbranch + "}";
}

TEST(BitbucketRepositoryMapping, OwnerCloneAddressAndDefaultBranch) {
  // Standing before the https link in the first row, this one shows that the link is chosen by its
  // name and not by its place.
  const std::string ssh = R"({"name":"ssh","href":"git@bb:x.git"})";
  const std::string https = R"({"name":"https","href":"https://bb/x.git"})";
  const std::string second_https = R"({"name":"https","href":"https://bb/second.git"})";
  const std::string upper = R"({"name":"HTTPS","href":"https://bb/upper.git"})";
  struct Case {
    std::string name;
    std::string json;
    std::string owner;
    std::string clone_url;
    std::string default_branch;
  };
  // Each value has a fallback. The owner is the workspace's slug, else the full name up to its
  // slash: "team/app" gives "team", "solo" stays whole and "/app" gives an empty owner. The clone
  // address is the first link named exactly "https", else the web page. The branch is "main" when
  // mainbranch is missing or null.
  const std::vector<Case> cases{
      {"owner from the full name", repo_json("team/app", "", ssh + "," + https, ""), "team", "https://bb/x.git", "main"},
      {"the workspace slug wins", repo_json("team/app", R"(,"workspace":{"slug":"ws"})", https, ""), "ws",
       "https://bb/x.git", "main"},
      {"a workspace without a slug", repo_json("team/app", R"(,"workspace":{})", https, ""), "team",
       "https://bb/x.git", "main"},
      {"a full name without a slash", repo_json("solo", "", https, ""), "solo", "https://bb/x.git", "main"},
      {"a full name that begins with a slash", repo_json("/app", "", https, ""), "", "https://bb/x.git", "main"},
      {"only ssh gives the web page", repo_json("t/a", "", ssh, ""), "t", "https://bb/web", "main"},
      {"no clone link gives the web page", repo_json("t/a", "", "", ""), "t", "https://bb/web", "main"},
      {"upper-case HTTPS does not match", repo_json("t/a", "", upper, ""), "t", "https://bb/web", "main"},
      {"the first https link", repo_json("t/a", "", https + "," + second_https, ""), "t", "https://bb/x.git", "main"},
      {"the main branch", repo_json("t/a", "", https, R"(,"mainbranch":{"name":"develop"})"), "t",
       "https://bb/x.git", "develop"},
      {"a null main branch", repo_json("t/a", "", https, R"(,"mainbranch":null)"), "t", "https://bb/x.git", "main"},
  };
  for (const auto& c : cases) {
    auto item = records::from_json<BitbucketRepoItem>(c.json);
    // The error is read in the failure message alone; stopping here also keeps the dereference
    // below from touching an item that was not read.
    ASSERT_TRUE(item) << c.name << ": " << item.error().to_string();
    const ForgeRepo repo = bitbucket_repo_to_forge_repo(std::move(*item));
    EXPECT_EQ(repo.owner, c.owner) << c.name;
    EXPECT_EQ(repo.clone_url, c.clone_url) << c.name;
    EXPECT_EQ(repo.default_branch, c.default_branch) << c.name;
  }
  // insert(1, ...) puts the text right behind the opening brace, so it has to end with a comma.
  // The owner's display name "Team" differs from "team" by one letter's case, which shows that the
  // record's owner comes from the full name.
  auto item = records::from_json<BitbucketRepoItem>(
      repo_json("team/app", "", https, "").insert(1, R"("description":"Docs","owner":{"display_name":"Team"},)"));
  ASSERT_TRUE(item) << item.error().to_string();
  EXPECT_EQ(records::to_json(bitbucket_repo_to_forge_repo(std::move(*item))),
            R"({"full_name":"team/app","owner":"team","name":"app","clone_url":"https://bb/x.git",)"
            R"("description":"Docs","default_branch":"main","private":true,"updated_at":"2026-02-03T04:05:06Z"})");
}

// Every row lacks one required field. Optional parts are strict once present: an answer may come
// without an owner, but an owner object needs its display_name, and the clone list may be empty,
// but a link in it needs its href.
TEST(BitbucketRepositoryMapping, RefusesAnswersWithoutWhatTheRecordNeeds) {
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"full_name":"a/b","name":"b","is_private":true,"links":{"html":{"href":"x"},"clone":[]}})",
       "missing field `updated_on`"},
      {R"({"full_name":"a/b","name":"b","updated_on":"t","links":{"html":{"href":"x"},"clone":[]}})",
       "missing field `is_private`"},
      {R"({"full_name":"a/b","name":"b","is_private":true,"updated_on":"t","links":{"clone":[]}})",
       "missing field `html`"},
      {R"({"full_name":"a/b","name":"b","is_private":true,"updated_on":"t","links":{"html":{"href":"x"},"clone":[{"name":"https"}]}})",
       "missing field `href`"},
      {R"({"full_name":"a/b","name":"b","is_private":true,"updated_on":"t","links":{"html":{"href":"x"},"clone":[]},"owner":{}})",
       "missing field `display_name`"},
  };
  for (const auto& [text, cause] : refused) {
    auto read = records::from_json<BitbucketRepoItem>(text);
    ASSERT_FALSE(read) << text;
    // The cause is searched for inside the message, so the reader may add words around it, such as
    // a position.
    EXPECT_NE(read.error().to_string().find(cause), std::string::npos) << read.error().to_string();
  }
}

TEST(BitbucketRepositoryMapping, PageAddressesEscapeTheWorkspaceAndTheSearch) {
  // The tails below follow directly on this slash, so a workspace must come out as a single path
  // segment.
  const std::string base = bitbucket_cloud_api_base() + "/2.0/repositories/";
  struct Case {
    std::string workspace;
    std::uint32_t page;
    // An empty text acts like no search at all: the q parameter is left out instead of asking for
    // names that contain nothing.
    std::optional<std::string> search;
    std::string tail;
  };
  // The search is escaped twice, in this order: a backslash goes before each quote and backslash,
  // then the result is percent-encoded. The text a\" becomes a\\\" and then a%5C%5C%5C%22,
  // followed by the closing %22. In the workspace a slash turns into %2F, "é" into its two UTF-8
  // bytes, and letters, digits and "-._~" stay, apart from the name "..".
  const std::vector<Case> cases{
      {"my team", 2, std::nullopt, "my%20team?sort=-updated_on&pagelen=50&page=2"},
      {"ws", 1, std::string("web app"), "ws?sort=-updated_on&pagelen=50&page=1&q=name~%22web%20app%22"},
      {"ws", 1, std::string(""), "ws?sort=-updated_on&pagelen=50&page=1"},
      // A quote or a backslash searched for stays inside the query's string.
      {"a/b", 10, std::string("\"x\"&y"), "a%2Fb?sort=-updated_on&pagelen=50&page=10&q=name~%22%5C%22x%5C%22%26y%22"},
      {"ws", 1, std::string("a\\\""), "ws?sort=-updated_on&pagelen=50&page=1&q=name~%22a%5C%5C%5C%22%22"},
      {"équipe-1._~", 3, std::nullopt, "%C3%A9quipe-1._~?sort=-updated_on&pagelen=50&page=3"},
      // A workspace named ".." cannot climb out of the repositories.
      {"..", 1, std::nullopt, "%2E%2E?sort=-updated_on&pagelen=50&page=1"},
  };
  // The sort and the page size of 50 are the same in every tail; just the page number and the
  // search vary with the arguments.
  for (const auto& c : cases) {
    EXPECT_EQ(bitbucket_repository_search_url(c.workspace, c.page, c.search), base + c.tail) << c.workspace;
  }
}

}  // namespace
}  // namespace quaverlin::forge
