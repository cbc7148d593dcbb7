// The review commands of a project whose origin is on the HTTPS forge
// stand-in: over the web remote (answers and the event they send), the
// marked replies and their order of requests, and two commands on one
// thread running one after the other.

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "application/command_table.hpp"
#include "forge_commands/forge_project.hpp"
#include "json/parse.hpp"
#include "review_commands/review_commands.hpp"
#include "forge/review_thread_locks.hpp"

namespace quaverlin::review_commands {
namespace {

using testing::ForgeProject;
using testing::ForgeReply;
using testing::ForgeRequest;
using testing::github_example;
using testing::kGitHubHost;
using testing::kGitLabHost;
using testing::kOtherGitHubHost;

// Start of the REST targets for the project's repository; GraphQL requests go to /api/graphql
// instead.
const std::string kRepo = "/api/v3/repos/acme/widget";
const std::string kEvent = "pr:review_threads_changed";

// Review comments "ROOT-<n>" (numeric id n), each a thread's root.
std::string roots(std::initializer_list<int> ids) {
  // The documented example serves as a template, so the comments carry the fields of a real answer
  // and only the identifying ones are replaced.
  const auto example = json::parse(github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/comments")).value();
  json::Array out;
  for (const int id : ids) {
    json::Value comment = example.as_array().front();
    comment.as_object().insert_or_assign("id", json::Value(id));
    comment.as_object().insert_or_assign("node_id", json::Value("ROOT-" + std::to_string(id)));
    // A null parent makes the comment the root of a thread; with a number here it would read as a
    // reply to another comment.
    comment.as_object().insert_or_assign("in_reply_to_id", json::Value(nullptr));
    out.push_back(std::move(comment));
  }
  return json::to_string(json::Value(std::move(out)));
}

// The posted reply as GitHub answers it: the example with the sent body.
ForgeReply reply_answer(const ForgeRequest& request) {
  auto answer = json::parse(github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/comments")).value().as_array().front();
  // Expects the request to be a JSON object with a body, which is what a reply sends. Echoing it
  // lets tests check the text that went out through the command's own answer.
  answer.as_object().insert_or_assign("body", *json::parse(request.body).value().find("body"));
  return {201, json::to_string(answer)};
}

// GraphQL: the thread "T-<n>" holds "ROOT-<n>"; mutations answer `mutation`.
// The pull request's threads read ROOT-8 resolved and ROOT-9 open.
std::optional<ForgeReply> graphql(const ForgeRequest& request, const std::string& mutation) {
  // An empty result means the request is not for GraphQL and is left to the routes.
  if (request.target != "/api/graphql") return std::nullopt;
  const auto body = json::parse(request.body).value();
  // Queries and mutations share one target, so they are told apart by how the query text starts.
  if (body.find("query")->as_string().starts_with("mutation")) return ForgeReply{200, mutation};
  // Two reads exist: one finds the thread of a given comment and passes nodeId, the other lists
  // the threads of the pull request and does not.
  const auto* lookup = body.find("variables")->find("nodeId");
  if (lookup == nullptr) {
    // The list fits on one page. Its resolved flags matter when a reopening is refused, because a
    // rejection then depends on whether the thread is open already.
    return ForgeReply{200, R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":false,)"
                           R"("endCursor":null},"nodes":[{"id":"T-8","isResolved":true,"comments":{"nodes":[{"id":"ROOT-8"}]}},)"
                           R"({"id":"T-9","isResolved":false,"comments":{"nodes":[{"id":"ROOT-9"}]}}]}}}}})"};
  }
  const auto& node = lookup->as_string();
  // Cuts the five characters of "ROOT-", so ROOT-8 gives T-8. A shorter id would make substr
  // throw.
  const std::string thread = "T-" + node.substr(5);
  return ForgeReply{200, R"({"data":{"node":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":false,"endCursor":null},)"
                         R"("nodes":[{"id":")" + thread + R"(","comments":{"nodes":[{"id":")" + node + R"("}]}}]}}}}})"};
}

// Sets up pull request 5 with the threads of ROOT-8 and ROOT-9. The default answer lets a mutation
// succeed; tests of refusals pass an error answer instead.
void serve_github(ForgeProject& project, const std::string& mutation = R"({"data":{"x":{"thread":{"id":"T"}}}})") {
  project.site.routes.set("GET " + kRepo + "/pulls/5/comments", {200, roots({8, 9})});
  // The answer is captured by value because the handler is still called after this function has
  // returned and its parameter is gone.
  project.site.intercept([mutation](const ForgeRequest& request) -> std::optional<ForgeReply> {
    // Replies are matched by the end of the target, so one handler serves both threads. What no
    // branch takes, such as the GET of the comments, falls through to the route set above.
    if (request.method == "POST" && request.target.ends_with("/replies")) return reply_answer(request);
    if (request.target == kRepo + "/pulls/5/comments" && request.method == "POST") {
      return ForgeReply{201, github_example("POST /repos/{owner}/{repo}/pulls/{pull_number}/comments")};
    }
    return graphql(request, mutation);
  });
}

// Puts an answer into one comparable string. Errors get a prefix, so a refusal cannot be mistaken
// for a result, and an answer with neither part is shown whole.
std::string result_of(const json::Value& reply) {
  if (const auto* error = reply.find("error")) return "error: " + json::to_string(*error);
  if (const auto* result = reply.find("result")) return json::to_string(*result);
  return "(no answer) " + json::to_string(reply);
}

// The writes that reached the forge, as "METHOD target".
std::vector<std::string> writes(const ForgeProject& project) {
  std::vector<std::string> out;
  for (const auto& request : project.site.requests()) {
    // Filters by method, so GraphQL reads stay in the list: they are POST requests too, and tests
    // rely on their place in the order.
    if (request.method == "GET") continue;
    std::string what = request.method + " " + request.target;
    if (request.target == "/api/graphql") {
      const auto body = json::parse(request.body).value();
      const auto& query = body.find("query")->as_string();
      // The search is for "unresolve" because "resolve" is contained in it and would match both
      // mutations. For queries, the nodeId variable separates the lookup of one thread from the
      // list of threads.
      what += query.starts_with("mutation")           ? (query.find("unresolve") != std::string::npos ? " unresolve" : " resolve")
              : body.find("variables")->find("nodeId") ? " lookup"
                                                       : " threads";
    }
    out.push_back(std::move(what));
  }
  return out;
}

TEST(ReviewCommands, EveryWriteOverTheWebRemoteAnnouncesItsPullRequest) {
  ForgeProject project;
  serve_github(project);
  project.site.routes.set("POST " + kRepo + "/pulls/5/reviews", {200, "{}"});
  // An object left open on purpose: the commands append their own arguments and the closing brace.
  const std::string p = R"({"project_id":")" + project.project_id() + R"(","pr_number":5)";
  // The commands run in one session in the order given, so the request log further down can be
  // compared as a single sequence. Both head_sha and headSha are used, since either spelling must
  // be accepted.
  auto replies =
      project
          .run({{"create_review_comment",
                 p + R"(,"head_sha":"6dcb09b","comment":{"path":"file1.txt","line":2,"side":"RIGHT","body":"Nit","is_issue":false}})"},
                {"create_review_comment", p + R"(,"headSha":"6dcb09b","comment":{"path":"file1.txt","line":2,"body":"Bug"}})"},
                {"reply_to_thread", p + R"(,"reply":{"thread_id":"ROOT-8","body":"ok"}})"},
                {"mark_thread_ready", p + R"(,"thread_id":"ROOT-8","body":"done  "})"},
                {"mark_thread_ready", p + R"(,"thread_id":"ROOT-8","body":" \n\t"})"},
                {"sign_off_thread", p + R"(,"thread_id":"ROOT-9","body":"lgtm"})"},
                {"reject_thread", p + R"(,"thread_id":"ROOT-9","body":" not yet "})"},
                {"approve_pull_request_review", p + "}"},
                {"request_changes_review", p + R"(,"body":""})"},
                {"reply_to_thread", p + R"(,"reply":{"body":"no thread"}})"}})
          .as_array();
  // Ten commands give eleven entries; the answer to the first command is at index 1.
  ASSERT_EQ(replies.size(), 11U);
  // With is_issue false the comment is a remark: it is posted, and its thread is resolved right
  // after, so it comes back as completed.
  const auto remark = json::parse(result_of(replies[1])).value();
  EXPECT_EQ(remark.find("id")->as_string(), "MDI0OlB1bGxSZXF1ZXN0UmV2aWV3Q29tbWVudDEw");
  EXPECT_TRUE(remark.find("resolved")->as_bool());
  EXPECT_EQ(remark.find("derived_status")->as_string(), "completed");
  // Without is_issue the comment counts as an issue. Its thread stays open and it has no derived
  // status.
  const auto issue = json::parse(result_of(replies[2])).value();
  EXPECT_FALSE(issue.find("resolved")->as_bool());
  EXPECT_TRUE(issue.find("derived_status")->is_null());
  EXPECT_EQ(json::parse(result_of(replies[3])).value().find("body")->as_string(), "ok");
  // The marker goes after a blank line, and the trailing spaces of the body are kept, not trimmed.
  EXPECT_EQ(json::parse(result_of(replies[4])).value().find("body")->as_string(), "done  \n\n(t:ready)");
  // A body of spaces and line breaks counts as empty, and this command then sends nothing.
  EXPECT_EQ(result_of(replies[5]), R"(error: "Invalid operation: A comment is required when marking ready")");
  // A sign-off that succeeds completely answers null; a partial one answers with an object, as the
  // next test shows.
  EXPECT_EQ(result_of(replies[6]), "null");
  EXPECT_EQ(result_of(replies[7]), "null");
  EXPECT_EQ(result_of(replies[8]), "null");
  EXPECT_EQ(result_of(replies[9]), "null");
  EXPECT_TRUE(result_of(replies[10]).starts_with(R"(error: "param 'reply': missing field `thread_id`)"))
      << result_of(replies[10]);

  // The forge saw each write in the order the commands give.
  const std::string comments = "POST " + kRepo + "/pulls/5/comments";
  // The two closing commands work in opposite orders. A sign-off replies first and then resolves,
  // whereas a rejection reopens the thread first and replies after, so its reply does not land
  // under a resolved thread.
  EXPECT_EQ(writes(project), (std::vector<std::string>{
                                 comments, "POST /api/graphql lookup", "POST /api/graphql resolve",  // the remark
                                 comments,                                                           // the issue
                                 comments + "/8/replies",                                            // reply
                                 comments + "/8/replies",                                            // ready
                                 comments + "/9/replies", "POST /api/graphql lookup", "POST /api/graphql resolve",
                                 "POST /api/graphql lookup", "POST /api/graphql unresolve", comments + "/9/replies",
                                 "POST " + kRepo + "/pulls/5/reviews", "POST " + kRepo + "/pulls/5/reviews"}));
  std::vector<std::string> bodies;
  for (const auto& request : project.site.requests()) {
    if (request.target.ends_with("/replies")) bodies.push_back(json::parse(request.body).value().find("body")->as_string());
  }
  // Ready and sign-off append their markers, while a plain reply and a rejection go out exactly as
  // typed, spaces included.
  EXPECT_EQ(bodies, (std::vector<std::string>{"ok", "done  \n\n(t:ready)", "lgtm\n\n(t:done)", " not yet "}));
  // An empty body is allowed when requesting changes and is sent as an empty string.
  EXPECT_EQ(project.site.requests().back().body, R"({"event":"REQUEST_CHANGES","body":""})");

  // One event per successful write, none for the refusals.
  ASSERT_TRUE(project.events->wait_for(kEvent, 8));
  const auto events = project.events->named(kEvent);
  // Ten commands less the blank ready and the reply without a thread_id leave eight. Waiting for
  // eight would not notice a ninth, so the number is checked as well.
  EXPECT_EQ(events.size(), 8U);
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(payload, R"({"projectId":")" + project.project_id() + R"(","prNumber":5})");
  }
}

TEST(ReviewCommands, FailuresKeepWhatTheForgeAcceptedAndSendNoEvent) {
  ForgeProject project;
  // Every mutation is refused.
  serve_github(project, R"({"data":null,"errors":[{"message":"Resource not accessible by integration"}]})");
  // Most calls below go to the command functions directly, which gives access to error codes and
  // texts that a web answer folds into one string.
  auto& state = project.app().state();
  const auto& id = project.project_id();

  // The sign-off's reply stays, and is announced: the answer says it went up
  // and that only the resolve was refused, so that nobody posts it again.
  auto signed_off = project
                        .run({{"sign_off_thread", R"({"project_id":")" + id +
                                                      R"(","pr_number":5,"thread_id":"ROOT-8","body":"ship it"})"}})
                        .as_array();
  ASSERT_EQ(signed_off.size(), 2U);
  // The command counts as answered, not failed, because the reply is already on the forge; the
  // refusal travels in the error field.
  EXPECT_EQ(result_of(signed_off[1]),
            R"({"replied":true,"resolved":false,"error":"GitHub GraphQL errors: [{\"message\":\"Resource not )"
            R"(accessible by integration\"}]"})");
  // A rejection whose reopening is refused sends no reply under a thread
  // that stays resolved; one the forge reads as open needed no reopening.
  auto rejected = reject_thread(state, id, 5, "ROOT-8", "again");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(),
            R"(GitHub GraphQL errors: [{"message":"Resource not accessible by integration"}])");
  // The reopening is refused here too, but the thread list shows T-9 as open, so the rejection
  // goes on to its reply.
  ASSERT_TRUE(reject_thread(state, id, 5, "ROOT-9", "again"));
  // A remark whose resolve is refused is posted, and reads open as the forge holds it.
  auto remark = create_review_comment(state, id, 5, "h", {"file1.txt", 2, std::nullopt, "fyi", false, std::nullopt});
  ASSERT_TRUE(remark) << remark.error().display();
  // The status has to follow what the forge holds, not what the command intended.
  EXPECT_FALSE(remark->resolved);
  EXPECT_NE(remark->derived_status, forge::ReviewThreadStatus::completed);
  // A reply to a node that is no thread's root sends nothing.
  auto stray = reply_to_thread(state, id, 5, {"ROOT-7", "x"});
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().text(), "Thread root comment not found");
  // A refused verdict.
  project.site.routes.set("POST " + kRepo + "/pulls/5/reviews", {422, R"({"message":"Unprocessable Entity"})"});
  auto verdict = request_changes_review(state, id, 5, "x");
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().text(), "GitHub error: Unprocessable Entity (422)");
  // The refusal is classed as the forge's, unlike a blank body, which is an invalid operation.
  EXPECT_EQ(verdict.error().code(), error::ErrorCode::forge);

  const std::string comments = "POST " + kRepo + "/pulls/5/comments";
  // Read in groups: the sign-off; the rejection of ROOT-8, which ends after finding the thread
  // resolved; that of ROOT-9 with the same three requests and then its reply; the remark; and the
  // verdict. The stray reply leaves no entry.
  EXPECT_EQ(writes(project), (std::vector<std::string>{
                                 comments + "/8/replies", "POST /api/graphql lookup", "POST /api/graphql resolve",
                                 "POST /api/graphql lookup", "POST /api/graphql unresolve", "POST /api/graphql threads",
                                 "POST /api/graphql lookup", "POST /api/graphql unresolve", "POST /api/graphql threads",
                                 comments + "/9/replies",
                                 comments, "POST /api/graphql lookup", "POST /api/graphql resolve",
                                 "POST " + kRepo + "/pulls/5/reviews"}));
  // The sign-off's reply, the rejection and the remark announced themselves;
  // nothing else did.
  ASSERT_TRUE(project.events->wait_for(kEvent, 3));
  EXPECT_EQ(project.events->named(kEvent).size(), 3U);
}

TEST(ReviewCommands, ARejectionWhoseThreadCannotBeReadOrReopenedSendsNoReply) {
  ForgeProject project;
  serve_github(project);
  // Takes the GraphQL requests over from the handler set by serve_github. The comment list is
  // still served by its route, so the root is found and only the thread's state is out of reach.
  project.site.intercept([](const ForgeRequest& request) -> std::optional<ForgeReply> {
    if (request.method == "POST" && request.target.ends_with("/replies")) return reply_answer(request);
    if (request.target == "/api/graphql") return ForgeReply{502, "<html>bad gateway</html>"};
    return std::nullopt;
  });
  auto rejected = reject_thread(project.app().state(), project.project_id(), 5, "ROOT-9", "no");
  ASSERT_FALSE(rejected);
  // The HTML page of the gateway does not appear in the error; the status alone gives the text.
  EXPECT_EQ(rejected.error().text(), "GitHub error: service temporarily unavailable (502)");
  // The failed lookup is followed by an attempt to read the thread list. When that fails as well,
  // nothing shows the thread to be open, and the command stops before replying.
  EXPECT_EQ(writes(project), (std::vector<std::string>{"POST /api/graphql lookup", "POST /api/graphql threads"}));
  EXPECT_TRUE(project.events->named(kEvent).empty());
}

TEST(ReviewCommands, TheProjectsForgeComesFirstAndBlankBodiesSendNothing) {
  ForgeProject project;
  auto& state = project.app().state();
  const auto& id = project.project_id();
  // U+3000 is the ideographic space: blank means Unicode white space, not just the ASCII
  // characters.
  for (const auto& [body, text] : std::vector<std::pair<std::string, std::string>>{
           {"", "Sign-off comment is required"}, {"\u3000\n", "Sign-off comment is required"}}) {
    auto blank = sign_off_thread(state, id, 5, "ROOT-8", body);
    ASSERT_FALSE(blank);
    // The code lets a caller tell a missing comment from a failure at the forge.
    EXPECT_EQ(blank.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_EQ(blank.error().text(), text);
  }
  auto rejected = reject_thread(state, id, 5, "ROOT-8", "   ");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), "A comment is required when rejecting");
  // No routes were set up in this test, and none are needed: the blank bodies are refused before
  // any request is made.
  EXPECT_TRUE(project.site.requests().empty());

  // On a host without an account the resolution's refusal comes first.
  project.app().repo().git({"remote", "set-url", "origin", "https://" + project.site.host(kOtherGitHubHost) + "/acme/widget.git"});
  // The body is blank again, yet the answer is about the account. The forge is resolved before the
  // body is looked at, so the order of those two checks is fixed here.
  auto unresolved = sign_off_thread(state, id, 5, "ROOT-8", "");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text(),
            "No account saved for " + project.site.host(kOtherGitHubHost) + ". Add one in Settings > Accounts.");
  auto approve = approve_pull_request_review(state, id, 5);
  ASSERT_FALSE(approve);
  EXPECT_TRUE(project.site.requests().empty());
  EXPECT_TRUE(project.events->named(kEvent).empty());
}

TEST(ReviewCommands, TwoCommandsOnOneThreadRunOneAfterTheOther) {
  ForgeProject project;
  serve_github(project);
  // The sign-off's reply is held at the forge until the rejection waits for
  // the thread; the rejection's requests must all come after the sign-off's.
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by the mutex: the handler waits on it while holding the lock, and the test sets it.
  bool release = false;
  // Captures by reference, so the mutex, the condition and the flag have to be alive for as long
  // as requests can arrive.
  project.site.intercept([&](const ForgeRequest& request) -> std::optional<ForgeReply> {
    if (request.method == "POST" && request.target.ends_with("/replies")) {
      // Of the replies in this test only the sign-off's ends with this marker, so the ready reply
      // and the rejection's reply pass without waiting.
      if (json::parse(request.body).value().find("body")->as_string().ends_with("(t:done)")) {
        std::unique_lock lock(mutex);
        // The predicate covers a release that comes before the wait begins as well as spurious
        // wakeups. The limit of 20 seconds keeps a failed run from hanging for good.
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
      }
      return reply_answer(request);
    }
    return graphql(request, R"({"data":{}})");
  });
  auto& state = project.app().state();
  const auto& id = project.project_id();
  // The async policy is required: a deferred call would not start until get(), and the loop below
  // would wait for a request that never comes.
  auto sign_off = std::async(std::launch::async, [&] { return sign_off_thread(state, id, 5, "ROOT-8", "yes"); });
  // Names the thread by project, pull request and root comment; the rejection has to arrive at the
  // same key in order to wait.
  const auto key = forge::review_thread_key(id, 5, "ROOT-8");
  // The sign-off holds the thread once its reply reached the forge.
  while (project.site.requests().size() < 2 &&
         sign_off.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  // Started once the sign-off is being held at the forge, so which of the two has the thread first
  // does not depend on scheduling.
  auto reject = std::async(std::launch::async, [&] { return reject_thread(state, id, 5, "ROOT-8", "no"); });
  // (A rejection that does not wait ends on its own and shows in the order below.)
  while (forge::review_thread_locks().waiting(key) == 0 &&
         reject.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  // Another thread of the same pull request is not held up.
  ASSERT_TRUE(mark_thread_ready(state, id, 5, "ROOT-9", "look"));
  {
    // The flag changes under the mutex, so the change cannot slip in between the handler's check
    // of the predicate and its going to sleep.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // get() waits for the command to end, so both are finished before the request log is read.
  ASSERT_TRUE(sign_off.get());
  ASSERT_TRUE(reject.get());
  const std::string comments = "POST " + kRepo + "/pulls/5/comments";
  // The held reply is logged on arrival, hence its place ahead of the one for ROOT-9. The
  // sign-off's lookup and resolve then come before anything from the rejection, which would have
  // mixed in without the lock.
  EXPECT_EQ(writes(project), (std::vector<std::string>{comments + "/8/replies", comments + "/9/replies",
                                                       "POST /api/graphql lookup", "POST /api/graphql resolve",
                                                       "POST /api/graphql lookup", "POST /api/graphql unresolve",
                                                       comments + "/8/replies"}));
  // Entries go away once nobody holds or waits for them, so the table does not grow with the
  // number of threads ever touched.
  EXPECT_EQ(forge::review_thread_locks().size(), 0U);
}

TEST(ReviewCommands, GitLabEditsAndRepliesOverTheWebRemote) {
  ForgeProject project;
  project.app().repo().git({"remote", "set-url", "origin", "https://" + project.site.host(kGitLabHost) + "/acme/widget.git"});
  // A host without a saved account is refused before any request, so the token has to be stored
  // before the commands run.
  db::NewForgeToken account{"acct-gitlab", project.site.host(kGitLabHost), "gitlab", "tok-gl", std::string("work"),
                            std::nullopt, {}, {}};
  ASSERT_TRUE(db::insert_forge_token(project.db(), account));
  const std::string mr = "/api/v4/projects/acme%2Fwidget/merge_requests/3";
  const std::string note = R"({"id":12,"body":"edited","author":{"username":"bob","avatar_url":null},"created_at":"t","updated_at":"u"})";
  // The thread id d/1 contains a slash, which must be sent as %2F, or it would split the path into
  // one segment more.
  project.site.routes.set("PUT " + mr + "/discussions/d%2F1/notes/12", {200, note});
  // Without diff_refs a line comment cannot be placed, so the second command has to give up after
  // this read.
  project.site.routes.set("GET " + mr, {200, R"({"iid":3,"diff_refs":null})"});
  const std::string p = R"({"project_id":")" + project.project_id() + R"(","pr_number":3)";
  // The second command passes its comment as an array, whose elements fill the fields by position:
  // path, line, side, body, is_issue and one more left null.
  auto replies = project
                     .run({{"edit_review_comment", p + R"(,"edit":{"thread_id":"d/1","comment_id":"12","body":"edited"}})"},
                           {"create_review_comment", p + R"(,"head_sha":"h","comment":["a.js",1,null,"x",true,null]})"}})
                     .as_array();
  // Two commands, with their answers at indexes 1 and 2 as before.
  ASSERT_EQ(replies.size(), 3U);
  EXPECT_EQ(result_of(replies[1]),
            R"({"id":"12","author":"bob","author_avatar_url":null,"body":"edited","created_at":"t","updated_at":"u"})");
  EXPECT_EQ(result_of(replies[2]), R"(error: "MR diff_refs not available")");
  // The edit goes out as PUT, so a POST could only come from the comment that was refused.
  for (const auto& request : project.site.requests()) EXPECT_NE(request.method, "POST");
  ASSERT_TRUE(project.events->wait_for(kEvent, 1));
  // The edit is announced and the refused comment is not.
  EXPECT_EQ(project.events->named(kEvent).size(), 1U);
}

TEST(ReviewCommands, TheDesktopRouteReadsCamelCaseArgumentsAndNamesAFaultyRecord) {
  ForgeProject project;
  serve_github(project);
  // Calls go through the application's own command table, so argument names and error forms are
  // tested as well as the commands behind them.
  const auto table = application::application_command_table();
  // Returns the table's answer untouched: whether the command was found, whether it succeeded, and
  // its JSON. The payload must be valid JSON, since the parse result is unwrapped without a check.
  auto invoke = [&](std::string_view name, std::string payload) {
    return table->invoke(project.app().state(), name, commands::InvokePayload(json::parse(payload).value()));
  };
  const std::string p = R"({"projectId":")" + project.project_id() + R"(","prNumber":5)";
  auto missing = invoke("create_review_comment", p + R"(,"headSha":"h","comment":{"path":"a.txt","line":10}})");
  // The command was found and called; the failure is carried inside the answer, so the two are
  // checked separately.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  // Arguments that cannot be read give a bare JSON string naming the argument and the command. The
  // blank body below fails inside the command and gives an object with a code.
  EXPECT_EQ(missing->json, R"("invalid args `comment` for command `create_review_comment`: missing field `body`")");
  auto blank = invoke("reject_thread", p + R"(,"threadId":"ROOT-8","body":"  "})");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->ok);
  EXPECT_EQ(json::parse(blank->json).value().find("code")->as_string(), "invalid_operation");
  auto ready = invoke("mark_thread_ready", p + R"(,"threadId":"ROOT-8","body":"see"})");
  ASSERT_TRUE(ready);
  ASSERT_TRUE(ready->ok) << ready->json;
  EXPECT_EQ(json::parse(ready->json).value().find("body")->as_string(), "see\n\n(t:ready)");
  EXPECT_EQ(project.site.requests().size(), 2U);  // the comment list, then the reply
}

TEST(ReviewCommands, RemarksAreResolvedOnGitLabButStayOpenOnBitbucket) {
  ForgeProject project;
  project.app().repo().git({"remote", "set-url", "origin", "https://" + project.site.host(kGitLabHost) + "/acme/widget.git"});
  db::NewForgeToken account{"acct-gitlab", project.site.host(kGitLabHost), "gitlab", "tok-gl", std::string("work"),
                            std::nullopt, {}, {}};
  ASSERT_TRUE(db::insert_forge_token(project.db(), account));
  const std::string mr = "/api/v4/projects/acme%2Fwidget/merge_requests/3";
  // This time diff_refs is filled in, which lets the line comment be placed.
  project.site.routes.set("GET " + mr, {200, R"({"iid":3,"diff_refs":{"base_sha":"b","head_sha":"h","start_sha":"s"}})"});
  // The discussion id d9 in this answer is what the resolving request has to use.
  project.site.routes.set(
      "POST " + mr + "/discussions",
      {201, R"({"id":"d9","notes":[{"id":4,"body":"fyi","author":{"username":"me"},"created_at":"t","position":{"new_path":"a.js","new_line":1}}]})"});
  project.site.routes.set("PUT " + mr + "/discussions/d9", {200, "{}"});
  auto& state = project.app().state();
  // is_issue is false, so this is a remark and has to be resolved after posting.
  auto remark = create_review_comment(state, project.project_id(), 3, "h", {"a.js", 1, std::nullopt, "fyi", false, std::nullopt});
  ASSERT_TRUE(remark) << remark.error().display();
  EXPECT_TRUE(remark->resolved);
  EXPECT_EQ(remark->derived_status, forge::ReviewThreadStatus::completed);
  // Being last, the PUT shows that resolving follows the post, with the wanted state in the query
  // string.
  EXPECT_EQ(project.site.requests().back().method, "PUT");
  EXPECT_EQ(project.site.requests().back().target, mr + "/discussions/d9?resolved=true");

  // Bitbucket: the same remark is posted and left open.
  project.app().repo().git({"remote", "set-url", "origin", "https://bitbucket.org/acme/widget.git"});
  // The origin now points at another host, which needs an account of its own; the one for GitLab
  // does not cover it.
  db::NewForgeToken bitbucket{"acct-bb", "bitbucket.org", "bitbucket", "tok-bb", std::string("work"), std::nullopt, {}, {}};
  ASSERT_TRUE(db::insert_forge_token(project.db(), bitbucket));
  project.site.routes.set("GET /2.0/repositories/acme/widget/pullrequests/3",
                          {200, R"({"id":3,"title":"t","state":"OPEN","source":{"branch":{"name":"topic"},)"
                                R"("commit":{"hash":"9f2c4a1b3d5e"}},"destination":{"branch":{"name":"main"}},)"
                                R"("links":{"html":{"href":"https://bitbucket.org/acme/widget/pull-requests/3"}}})"});
  project.site.routes.set("POST /2.0/repositories/acme/widget/pullrequests/3/comments",
                          {201, R"({"id":31,"content":{"raw":"fyi"},"created_on":"t","inline":{"path":"a.js","to":1}})"});
  // The log still holds the GitLab requests, so the ones for Bitbucket are counted from here.
  const auto before = project.site.requests().size();
  // The head passed in equals the source commit in the route above, so the check against the pull
  // request's current head succeeds.
  auto open = create_review_comment(state, project.project_id(), 3, "9f2c4a1b3d5e",
                                    {"a.js", 1, std::nullopt, "fyi", false, std::nullopt});
  ASSERT_TRUE(open) << open.error().display();
  EXPECT_FALSE(open->resolved);
  // With no resolving step the remark has no status at all, where GitLab's read completed.
  EXPECT_FALSE(open->derived_status.has_value());
  // The pull request's head, read to be the one the line was read on, then the comment.
  EXPECT_EQ(project.site.requests().size(), before + 2);
  EXPECT_EQ(project.site.requests().back().method, "POST");
  // One event from each forge; leaving the remark open does not keep it from being announced.
  ASSERT_TRUE(project.events->wait_for(kEvent, 2));
}

}  // namespace
}  // namespace quaverlin::review_commands
