// A project's pull-request list and the review screen's bundle over the web
// remote for projects whose origin is on GitLab or on Bitbucket, each
// answered in its own forge's shapes.

#include <gtest/gtest.h>

#include "forge_commands/forge_project.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::forge_commands {
namespace {

using testing::ForgeProject;
using testing::kGitLabHost;

void move_origin(ForgeProject& project, const std::string& url, const std::string& host, const std::string& type,
                 std::optional<std::string> username) {
  // git's set-url changes an existing remote and fails when the name is unknown, so the project's
  // repository must already have an origin.
  project.app().repo().git({"remote", "set-url", "origin", url});
  // The type goes into both id and token: "gitlab" gives acct-gitlab and tok-gitlab, and the
  // GitLab test looks for that token in the request headers.
  db::NewForgeToken account{"acct-" + type, host, type, "tok-" + type, std::string("work"), std::move(username), {}, {}};
  // A gtest ASSERT would leave this helper alone and let the test run on without its account; the
  // exception ends the test.
  if (!db::insert_forge_token(project.db(), account)) throw std::runtime_error("account row");
}

struct Reads {
  json::Value list;
  json::Value bundle;
};

// The project's open pull requests, then the bundle of pull request `number`.
Reads reads_over_remote(ForgeProject& project, int number) {
  // The object is left open so that each command can add its own parameters and the closing brace.
  // For number 5 the second command ends in ,"pr_number":5}.
  const std::string p = R"({"project_id":")" + project.project_id() + R"(")";
  auto replies = project
                     .run({{"list_project_pull_requests", p + "}"},
                           {"load_pr_review_data", p + R"(,"pr_number":)" + std::to_string(number) + "}"}})
                     .as_array();
  // Commands are answered from index 1 in the order they were sent; index 0 is not the reply to a
  // command.
  auto result = [&](std::size_t i) {
    const auto* found = replies.at(i).find("result");
    // An error reply has no "result", so the whole reply becomes the exception's text and the
    // command's own error shows in the test output.
    if (found == nullptr) throw std::runtime_error(json::to_string(replies.at(i)));
    // The deduced return type is a value, so this is a copy and nothing points into replies once
    // the function has returned.
    return *found;
  };
  // Braces evaluate from left to right, so when both commands fail the list's error is the one
  // reported.
  return {result(1), result(2)};
}

// The bundle reads merge request 5, which is merged, and the list holds 6, which is open. A mix-up
// of the two would show in the number or the state.
TEST(OtherForges, GitLabBundle) {
  ForgeProject project;
  // An https:// origin's port is the API's own.
  move_origin(project, "https://" + project.site.host(kGitLabHost) + "/acme/widget.git",
              project.site.host(kGitLabHost), "gitlab", std::nullopt);
  // GitLab takes the whole project path as one path segment, so the slash in acme/widget must be
  // written %2F.
  const std::string mr = "/api/v4/projects/acme%2Fwidget/merge_requests/5";
  auto& routes = project.site.routes;
  routes.set("GET " + mr,
             {200, R"({"iid":5,"web_url":"https://gitlab/mr/5","title":"T","state":"merged","source_branch":"topic",)"
                   R"("target_branch":"main","sha":"cafe","author":{"username":"alice"},"reviewers":[]})"});
  routes.set("GET " + mr + "/approvals", {200, R"({"approved_by":[]})"});
  // Neither this answer nor the merge request's carries a count of lines. The one "+x" line in the
  // diff is what the expected additions of 1 come from.
  routes.set("GET " + mr + "/diffs", {200, R"([{"old_path":"a","new_path":"a","new_file":false,"renamed_file":false,)"
                                           R"("deleted_file":false,"diff":"+x\n"}])"});
  // The delimiter js is needed because the body ends in (t:done) followed by a quote, and that
  // pair would close a plain raw string.
  routes.set("GET " + mr + "/discussions",
             {200, R"js([{"id":"d1","notes":[{"id":1,"type":"DiffNote","body":"why\n\n(t:done)","author":{"username":"bob"},)js"
                   R"js("created_at":"t","resolved":false,"position":{"new_path":"a","new_line":1}}]}])js"});
  routes.set("GET /api/v4/projects/acme%2Fwidget/pipelines", {200, "[]"});
  routes.set("GET /api/v4/user", {200, R"({"username":"alice","id":1})"});
  routes.set("GET /api/v4/projects/acme%2Fwidget/merge_requests",
             {200, R"([{"iid":6,"web_url":"https://gitlab/mr/6","title":"Open one","state":"opened","draft":true,)"
                   R"("source_branch":"next","target_branch":"main"}])"});
  const auto [list, bundle] = reads_over_remote(project, 5);
  // Comparing the whole text fixes the names and order of the fields as well as the translation:
  // iid 6 becomes number 6, "opened" becomes "open" and source_branch becomes head_branch.
  EXPECT_EQ(json::to_string(list),
            R"([{"number":6,"url":"https://gitlab/mr/6","title":"Open one","state":"opened","draft":true,)"
            R"("head_branch":"next","base_branch":"main"}])");
  EXPECT_EQ(bundle.find("detail")->find("state")->as_string(), "merged");
  EXPECT_EQ(bundle.find("detail")->find("additions")->as_unsigned(), 1U);
  EXPECT_EQ(bundle.find("files")->as_array().at(0).find("patch")->as_string(), "+x\n");
  const auto& thread = bundle.find("threads")->as_array().at(0);
  // The forge says "resolved":false, so the status comes from the (t:done) mark in the note's
  // body.
  EXPECT_EQ(thread.find("derived_status")->as_string(), "completed");
  EXPECT_TRUE(bundle.find("checks")->as_array().empty());
  EXPECT_EQ(bundle.find("forge_username")->as_string(), "alice");
  for (const auto& request : project.site.requests()) EXPECT_EQ(request.header("private-token"), "tok-gitlab");
}

TEST(OtherForges, BitbucketBundle) {
  ForgeProject project;
  // The user part "me" belongs to the URL and not to the host: the account is saved under
  // bitbucket.zorv alone and must still be found.
  move_origin(project, "https://me@bitbucket.zorv/acme/widget.git", "bitbucket.zorv", "bitbucket", std::string("me"));
  const std::string pr = "/2.0/repositories/acme/widget/pullrequests/3";
  auto& routes = project.site.routes;
  routes.set("GET " + pr, {200, R"({"id":3,"title":"T","state":"DECLINED","source":{"branch":{"name":"topic"}},)"
                                R"("destination":{"branch":{"name":"main"}},"links":{"html":{"href":"https://bb/3"}},)"
                                R"("author":{"display_name":"Alice","nickname":"alice"}})"});
  routes.set("GET " + pr + "/diffstat", {200, R"({"values":[{"status":"added","lines_added":2,"new":{"path":"n.txt"}}]})"});
  routes.set("GET " + pr + "/diff", {200, "diff --git a/n.txt b/n.txt\n+1\n+2\n", {}, "text/plain"});
  routes.set("GET " + pr + "/comments",
             {200, R"({"values":[{"id":11,"content":{"raw":"Why two lines?"},"created_on":"2026-01-01T00:00:00Z",)"
                   R"("user":{"nickname":"bob","display_name":"Bob"},"inline":{"path":"n.txt","to":2}},)"
                   R"({"id":12,"content":{"raw":"Both are needed."},"created_on":"2026-01-02T00:00:00Z",)"
                   R"("user":{"nickname":"alice","display_name":"Alice"},"inline":{"path":"n.txt","to":2},)"
                   R"("parent":{"id":11}}]})"});
  routes.set("GET /2.0/repositories/acme/widget/pullrequests",
             {200, R"({"values":[{"id":4,"title":"Open one","state":"OPEN","source":{"branch":{"name":"next"}},)"
                   R"("destination":{"branch":{"name":"main"}},"links":{"html":{"href":"https://bb/4"}}}]})"});
  routes.set("GET /2.0/repositories/acme/widget/commit/topic/statuses",
             {200, R"({"values":[{"name":"CI","state":"FAILED","url":"https://ci/9"}]})"});
  // The forge's name, me-user, differs from the "me" saved with the account, so the check at the
  // end shows which of the two is answered.
  routes.set("GET /2.0/user", {200, R"({"username":"me-user"})"});
  const auto [list, bundle] = reads_over_remote(project, 3);
  // The forge's JSON has no draft field, and the list answers false for it. "OPEN" comes out in
  // lower case.
  EXPECT_EQ(json::to_string(list),
            R"([{"number":4,"url":"https://bb/4","title":"Open one","state":"open","draft":false,)"
            R"("head_branch":"next","base_branch":"main"}])");
  // The reply joins the thread of the comment it answers, on its line.
  const auto& threads = bundle.find("threads")->as_array();
  // Checked before threads[0] is read, since indexing an empty array would read past its end.
  ASSERT_EQ(threads.size(), 1U) << json::to_string(bundle);
  EXPECT_EQ(threads[0].find("path")->as_string(), "n.txt");
  EXPECT_EQ(threads[0].find("comments")->as_array().size(), 2U);
  EXPECT_EQ(threads[0].find("comments")->as_array().at(1).find("body")->as_string(), "Both are needed.");
  // DECLINED is Bitbucket's word for a pull request turned down without a merge; the client is
  // told "closed".
  EXPECT_EQ(bundle.find("detail")->find("state")->as_string(), "closed");
  // Without a commit the head is the branch, and its statuses are read.
  EXPECT_EQ(bundle.find("detail")->find("head_sha")->as_string(), "topic");
  // The patch is the diff's text without its "diff --git" line and without the last line break.
  EXPECT_EQ(bundle.find("files")->as_array().at(0).find("patch")->as_string(), "+1\n+2");
  EXPECT_EQ(bundle.find("checks")->as_array().at(0).find("status")->as_string(), "failure");
  EXPECT_EQ(bundle.find("forge_username")->as_string(), "me-user");
}

// A folder tells its forge only when a client may point at it: a repository
// outside every project answers the access error, not its origin.
TEST(OtherForges, AFolderOrAProjectTellsItsForge) {
  ForgeProject project;
  move_origin(project, "https://" + project.site.host(kGitLabHost) + "/group/sub/widget.git",
              project.site.host(kGitLabHost), "gitlab", std::nullopt);
  project.app().show_project();
  const auto outside = project.app().env().root() / "elsewhere" / "repo";
  testing::RepoBuilder::init(outside).git({"remote", "add", "origin", "https://github.com/acme/secret.git"});
  std::string outside_path;
  // write_quoted adds the quotation marks and escapes, which is why the command that uses
  // outside_path puts none around it.
  json::write_quoted(outside_path, outside.string());
  auto replies = project
                     .run({{"detect_project_forge", R"({"project_id":")" + project.project_id() + R"("})"},
                           {"detect_forge_from_path", R"({"path":")" + project.app().repo_path() + R"("})"},
                           {"detect_forge_from_path", R"({"path":"/nonexistent/folder"})"},
                           {"detect_forge_from_path", R"({"path":)" + outside_path + "}"},
                           {"detect_project_forge", R"({"project_id":"nope"})"}})
                     .as_array();
  ASSERT_EQ(replies.size(), 6U);
  // The path group/sub/widget.git is split at its first slash: "group" is the owner, and the rest
  // without .git is the repo.
  const std::string expected = R"({"forge_type":"gitlab","hostname":")" + project.site.host(kGitLabHost) +
                               R"(","owner":"group","repo":"sub/widget"})";
  // Naming the project by its id or by its folder must give the same text.
  for (std::size_t i : {1U, 2U}) {
    ASSERT_NE(replies[i].find("result"), nullptr) << json::to_string(replies[i]);
    EXPECT_EQ(json::to_string(*replies[i].find("result")), expected);
  }
  // Reply 3 is for a folder that does not exist, reply 4 for a real repository. Both get the same
  // error, so the answer does not tell which of them is there.
  for (std::size_t i : {3U, 4U}) {
    EXPECT_EQ(replies[i].find("result"), nullptr) << json::to_string(replies[i]);
    ASSERT_NE(replies[i].find("error"), nullptr) << json::to_string(replies[i]);
    EXPECT_NE(json::to_string(*replies[i].find("error")).find("Access denied: path is outside repository"),
              std::string::npos)
        << json::to_string(replies[i]);
  }
  // An unknown project id must fail too, but the wording is left open.
  EXPECT_NE(replies[5].find("error"), nullptr);
}

}  // namespace
}  // namespace quaverlin::forge_commands
