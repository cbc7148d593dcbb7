// The review tools that write on the session's pull request, against the
// HTTPS forge stand-in: what each sends and answers, the review workflow's
// moves on a thread, and the one event each success sends.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "forge/forge_site.hpp"
#include "forge/review_thread_locks.hpp"
#include "mcp/review_fixture.hpp"

namespace quaverlin::mcp {
namespace {

using quaverlin::testing::github_example;
using testing::is_error_result;
using testing::kGitHubRepo;
using testing::kGitLabProject;
using testing::ReviewFixture;
using testing::text_of;

// Merge request 7 is the one a ReviewFixture built without an argument is connected to.
const std::string kMr = kGitLabProject + "/merge_requests/7";

// The commit the session's checkout is at: where the agent's line numbers come from.
std::string worktree_head(const ReviewFixture& f) {
  // git ends the hash with a newline, which would break the JSON bodies and exact comparisons the
  // value is put into.
  auto out = quaverlin::testing::run_git(f.mcp.worktree(), {"rev-parse", "HEAD"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// GitHub's published example of a pull request, its head at `head`.
std::string github_pull_request_at(const std::string& head) {
  // The example's own head commit exists in no checkout here. Replacing it lets a test decide
  // whether the pull request is at the agent's commit or has moved on.
  auto pr = json::parse(github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}")).value();
  pr.as_object().find("head")->as_object().insert_or_assign("sha", json::Value(head));
  return json::to_string(pr);
}

std::string note(int id, const std::string& author, const std::string& body, bool resolved = false) {
  return R"({"id":)" + std::to_string(id) + R"(,"type":"DiffNote","body":)" + json::to_string(json::Value(body)) +
         R"(,"author":{"username":")" + author + R"("},"created_at":"2026-01-01T00:00:00Z","resolved":)" +
         (resolved ? "true" : "false") + R"(,"position":{"new_path":"app.js","new_line":3}})";
}

// A GitLab merge request by alice with three review threads: open (bob's
// remark), ready (alice's reply ending with the ready marker) and completed
// (resolved).
void serve_gitlab_merge_request(ReviewFixture& f) {
  f.use_gitlab();
  auto& routes = f.site.routes;
  // The merge request's head is the checkout's commit, so a new comment's line numbers need no
  // translation to another version.
  const std::string head = worktree_head(f);
  // Alice is the author, which matters for the thread states: the ready marker in d-ready below
  // stands in a reply of hers.
  routes.set("GET " + kMr, {200, R"({"iid":7,"web_url":"https://gl/mr/7","title":"T","state":"opened",)"
                                 R"("source_branch":"topic","target_branch":"main","sha":")" + head + R"(",)"
                                 R"("author":{"username":"alice"},"reviewers":[],)"
                                 R"("diff_refs":{"base_sha":"b1","head_sha":")" + head + R"(","start_sha":"s1"}})"});
  routes.set("GET " + kMr + "/changes", {200, R"({"changes":[]})"});
  routes.set("GET " + kMr + "/approvals", {200, R"({"approved_by":[]})"});
  // A thread's state is read from its notes: d-open has a remark without a marker, d-ready ends in
  // (t:ready), and d-done has its note flagged resolved.
  routes.set("GET " + kMr + "/discussions",
             {200, "[" R"({"id":"d-open","notes":[)" + note(1, "bob", "Rename this") + "]}," +
                       R"({"id":"d-ready","notes":[)" + note(2, "bob", "Add a test") + "," +
                       note(3, "alice", "Added.\n\n(t:ready)") + "]}," + R"({"id":"d-done","notes":[)" +
                       note(4, "bob", "Nit", true) + "]}]"});
  routes.set("POST " + kMr + "/discussions/d-open/notes", {201, note(10, "alice", "posted")});
  routes.set("POST " + kMr + "/discussions/d-ready/notes", {201, note(11, "bob", "posted")});
  // d-new can be written to but is missing from the list above, for the case of a thread the
  // listing does not show.
  routes.set("POST " + kMr + "/discussions/d-new/notes", {201, note(12, "alice", "posted")});
  routes.set("PUT " + kMr + "/discussions/d-ready", {200, R"({"id":"d-ready","notes":[]})"});
  routes.set("PUT " + kMr + "/discussions/d-ready/notes/3", {200, note(3, "alice", "edited")});
}

// The requests that wrote (anything but GET), as "METHOD target body".
std::vector<std::string> writes(const ReviewFixture& f) {
  // Leaves out the reads, so tests can pin down exactly what changed on the forge without
  // depending on how often a tool looks first. A request without a body still gets the separator,
  // which is why expected PUT lines end in a space.
  std::vector<std::string> out;
  for (const auto& request : f.site.requests()) {
    if (request.method != "GET") out.push_back(request.method + " " + request.target + " " + request.body);
  }
  return out;
}

// Counts since the last clear_events(), so a test that calls it repeatedly has to clear in
// between. The payload is compared as text, including its field order.
void expect_one_event(ReviewFixture& f, const std::string& project_id) {
  const auto sent = f.events_named("pr:review_threads_changed");
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].payload, R"({"projectId":")" + project_id + R"(","prNumber":7})");
}

// The session here has no pull request, which makes the order of checks visible: a complaint about
// arguments shows that they were examined before the connection was.
TEST(PrReviewTools, ArgumentsAreReadBeforeAnythingElse) {
  ReviewFixture f(std::nullopt);
  for (const char* tool : {"edit_pr_comment", "reply_to_pr_thread", "create_pr_comment"}) {
    auto missing = f.call(tool, std::nullopt);
    ASSERT_TRUE(missing.error) << tool;
    // JSON-RPC's code for invalid params. Unlike the failures further down, these are protocol
    // errors and not tool results.
    EXPECT_EQ(missing.error->code, -32602);
    EXPECT_EQ(missing.error->message, "Missing parameters");
  }
  struct Case {
    const char* tool;
    json::Value args;
    // The text the message must contain. An empty string is found in every message, so those cases
    // check only the prefix.
    const char* names;
  };
  // The first three each lack one required field. The last two have a line of the wrong kind: a
  // number written as text and a fraction, neither of which is converted.
  const std::vector<Case> cases = {
      {"edit_pr_comment", f.args({{"thread_id", json::Value("t")}, {"comment_id", json::Value("c")}}), "body"},
      {"reply_to_pr_thread", f.args({{"body", json::Value("b")}}), "thread_id"},
      {"create_pr_comment", f.args({{"path", json::Value("a")}, {"body", json::Value("b")}}), "line"},
      {"create_pr_comment", f.args({{"path", json::Value("a")}, {"body", json::Value("b")}, {"line", json::Value("3")}}),
       ""},
      {"create_pr_comment", f.args({{"path", json::Value("a")}, {"body", json::Value("b")}, {"line", json::Value(1.5)}}),
       ""},
  };
  for (const auto& c : cases) {
    auto refused = f.call(c.tool, c.args);
    ASSERT_TRUE(refused.error) << c.tool;
    EXPECT_EQ(refused.error->code, -32602);
    EXPECT_TRUE(refused.error->message.starts_with("Invalid parameters: ")) << refused.error->message;
    EXPECT_NE(refused.error->message.find(c.names), std::string::npos) << refused.error->message;
  }
  // A status is checked before the session is looked at.
  auto bad_status = f.call("reply_to_pr_thread", f.args({{"thread_id", json::Value("t")}, {"body", json::Value("b")},
                                                        {"status", json::Value("READY")}}));
  EXPECT_TRUE(is_error_result(bad_status));
  EXPECT_EQ(text_of(bad_status), "Invalid status 'READY'. Allowed values: ready, open, approved");
  // Whitespace alone counts as no comment when a status is given. Without a status, an empty reply
  // is allowed, as the first workflow case shows.
  auto blank = f.call("reply_to_pr_thread", f.args({{"thread_id", json::Value("t")}, {"body", json::Value(" \n\t")},
                                                   {"status", json::Value("ready")}}));
  EXPECT_TRUE(is_error_result(blank));
  EXPECT_EQ(text_of(blank), "A comment is required when changing thread status");

  // Without a pull request every tool answers so, and the forge is never asked.
  const std::vector<std::pair<const char*, json::Value>> calls = {
      {"edit_pr_comment", f.args({{"thread_id", json::Value("t")}, {"comment_id", json::Value("c")},
                                  {"body", json::Value("b")}})},
      {"reply_to_pr_thread", f.args({{"thread_id", json::Value("t")}, {"body", json::Value("b")}})},
      {"create_pr_comment", f.args({{"path", json::Value("a")}, {"line", json::Value(1)}, {"body", json::Value("b")}})},
  };
  for (const auto& [tool, args] : calls) {
    auto answer = f.call(tool, args);
    // Having no pull request is an ordinary answer, not a tool failure.
    EXPECT_FALSE(is_error_result(answer)) << tool;
    EXPECT_EQ(text_of(answer), "This session is not connected to a pull request.") << tool;
  }
  EXPECT_TRUE(f.site.requests().empty());
  EXPECT_TRUE(f.events_named("pr:review_threads_changed").empty());
}

TEST(PrReviewTools, EditChangesTheCommentAndSaysSo) {
  ReviewFixture f;
  serve_gitlab_merge_request(f);
  // An empty text goes to the forge as it is.
  auto edited = f.call("edit_pr_comment", f.args({{"thread_id", json::Value("d-ready")}, {"comment_id", json::Value("3")},
                                                 {"body", json::Value("")}}));
  ASSERT_FALSE(is_error_result(edited)) << text_of(edited);
  EXPECT_EQ(text_of(edited), "Comment 3 updated in thread d-ready");
  // The whole list is compared, so this also shows that nothing else was written.
  EXPECT_EQ(writes(f), std::vector<std::string>{"PUT " + kMr + R"(/discussions/d-ready/notes/3 {"body":""})"});
  expect_one_event(f, f.mcp.project_id);

  // Ids stay one path segment each: they cannot reach another API path.
  f.clear_events();
  auto moved = f.call("edit_pr_comment", f.args({{"thread_id", json::Value("../../../../projects/1")},
                                                {"comment_id", json::Value("3/../4")}, {"body", json::Value("x")}}));
  EXPECT_TRUE(is_error_result(moved));
  EXPECT_EQ(text_of(moved), "Failed to edit comment: GitLab error: Not Found (404)");
  // The first edit is still in the list, since clear_events() drops events and not requests; the
  // new write is therefore the last entry.
  EXPECT_EQ(writes(f).back(), "PUT " + kMr + R"(/discussions/..%2F..%2F..%2F..%2Fprojects%2F1/notes/3%2F..%2F4 {"body":"x"})");
  EXPECT_TRUE(f.events_named("pr:review_threads_changed").empty());
}

// A GitHub comment has two ids: the tool takes the node id, and the REST address needs the number.
// The tool lists the comments, finds the one with the given node id and uses its number in the
// PATCH.
TEST(PrReviewTools, GitHubEditFindsTheCommentByItsNodeIdOnly) {
  ReviewFixture f;
  auto comments = json::parse(github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/comments")).value();
  const auto node = comments.as_array().front().find("node_id")->as_string();
  const auto rest_id = comments.as_array().front().find("id")->as_unsigned();
  f.site.routes.set("GET " + kGitHubRepo + "/pulls/7/comments", {200, json::to_string(comments)});
  f.site.routes.set("PATCH " + kGitHubRepo + "/pulls/comments/" + std::to_string(rest_id), {200, json::to_string(comments.as_array().front())});
  // The number belongs to a real comment, yet it is refused, because it is compared with node ids.
  // Nothing is written in that case.
  auto by_number = f.call("edit_pr_comment", f.args({{"thread_id", json::Value("any")},
                                                    {"comment_id", json::Value(std::to_string(rest_id))},
                                                    {"body", json::Value("x")}}));
  EXPECT_TRUE(is_error_result(by_number));
  EXPECT_EQ(text_of(by_number), "Failed to edit comment: Comment not found");
  EXPECT_TRUE(writes(f).empty());
  // The thread id is not GitHub's concern.
  auto by_node = f.call("edit_pr_comment", f.args({{"thread_id", json::Value("wrong")}, {"comment_id", json::Value(node)},
                                                  {"body", json::Value("Better words")}}));
  EXPECT_EQ(text_of(by_node), "Comment " + node + " updated in thread wrong");
  EXPECT_EQ(writes(f), std::vector<std::string>{"PATCH " + kGitHubRepo + "/pulls/comments/" + std::to_string(rest_id) +
                                                R"( {"body":"Better words"})"});
  expect_one_event(f, f.mcp.project_id);
}

// Walks through the moves a reply can make. Ready and approved add a marker line to the reply's
// text, while open and a plain reply send the text as it is. Besides the text, the order of the
// writes is part of what is checked.
TEST(PrReviewTools, ReplyMovesAThreadOnlyAlongTheWorkflow) {
  const std::string arrow = " \u2192 ";
  const std::string allowed = ". Allowed: open \u2192 ready, ready \u2192 open, ready \u2192 approved";
  struct Case {
    std::string thread;
    std::optional<std::string> status;
    std::string body;
    std::string answer;
    // The exact writes in order; an empty list means the move must be refused before the forge is
    // changed.
    std::vector<std::string> writes;
  };
  const std::string notes = "POST " + kMr + "/discussions/";
  // Approving posts the reply first and then resolves, whereas rejecting reopens first and then
  // replies. "Renamed " keeps its trailing space before the marker. d-new, absent from the
  // listing, counts as open and can therefore be marked ready. A completed thread has no move out
  // of it, and a move to the state it already has is refused too.
  const std::vector<Case> cases = {
      {"d-open", std::nullopt, "", "Thread d-open reply posted", {notes + R"(d-open/notes {"body":""})"}},
      {"d-open", "ready", "Renamed ", "Thread d-open marked as ready for review",
       {notes + R"x(d-open/notes {"body":"Renamed \n\n(t:ready)"})x"}},
      {"d-new", "ready", "Done", "Thread d-new marked as ready for review",
       {notes + R"x(d-new/notes {"body":"Done\n\n(t:ready)"})x"}},
      {"d-ready", "approved", "Good", "Thread d-ready approved and resolved",
       {notes + R"x(d-ready/notes {"body":"Good\n\n(t:done)"})x", "PUT " + kMr + "/discussions/d-ready?resolved=true "}},
      {"d-ready", "open", "Still failing", "Thread d-ready rejected and reopened",
       {"PUT " + kMr + "/discussions/d-ready?resolved=false ", notes + R"(d-ready/notes {"body":"Still failing"})"}},
      {"d-open", "open", "x", "Invalid transition: open" + arrow + "open" + allowed, {}},
      {"d-open", "approved", "x", "Invalid transition: open" + arrow + "approved" + allowed, {}},
      {"d-ready", "ready", "x", "Invalid transition: ready" + arrow + "ready" + allowed, {}},
      {"d-done", "ready", "x", "Invalid transition: completed" + arrow + "ready" + allowed, {}},
      {"d-done", "open", "x", "Invalid transition: completed" + arrow + "open" + allowed, {}},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so that the requests and events counted below come from this
    // one call.
    ReviewFixture f;
    serve_gitlab_merge_request(f);
    auto args = f.args({{"thread_id", json::Value(c.thread)}, {"body", json::Value(c.body)}});
    // Without a status the argument is left out entirely, which makes it a plain reply with no
    // transition check.
    if (c.status) args.as_object().insert_or_assign("status", json::Value(*c.status));
    auto answer = f.call("reply_to_pr_thread", args);
    EXPECT_EQ(text_of(answer), c.answer) << c.thread << " " << c.status.value_or("-");
    EXPECT_EQ(writes(f), c.writes) << c.answer;
    // Success, writes and the event go together: a refused move has no writes, is an error and
    // sends nothing.
    const bool moved = !c.writes.empty();
    EXPECT_EQ(is_error_result(answer), !moved) << c.answer;
    EXPECT_EQ(f.events_named("pr:review_threads_changed").size(), moved ? 1U : 0U) << c.answer;
  }
}

// Holds a thread's lock the way another review command would, and checks that the tool queues for
// it. The fixed sequence is take the lock, start the agent, see it waiting, release, join.
TEST(PrReviewTools, WritesOnOneThreadWaitForTheReviewCommandsOnIt) {
  ReviewFixture f;
  serve_gitlab_merge_request(f);
  // The key consists of project, pull request number and thread, so it must be built from the same
  // three values the tool uses, or the two would not meet on one lock.
  const auto key = forge::review_thread_key(f.mcp.project_id, 7, "d-ready");
  std::optional<JsonRpcResponse> answer;
  // Declared outside the block because the join has to come after the lock is released: joining
  // inside would wait for a call that is itself waiting for this lock.
  std::thread agent;
  {
    const auto held = forge::review_thread_locks().lock(key);
    agent = std::thread([&] {
      answer = f.call("reply_to_pr_thread", f.args({{"thread_id", json::Value("d-ready")}, {"body", json::Value("ok")},
                                                   {"status", json::Value("approved")}}));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls until the agent is queued. The deadline keeps a tool that takes no lock from hanging
    // the test; the check after the loop then fails instead.
    while (forge::review_thread_locks().waiting(key) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An EXPECT and not an ASSERT: returning here would destroy a thread that has not been joined,
    // which ends the process.
    EXPECT_EQ(forge::review_thread_locks().waiting(key), 1U);
    // Waiting, it has read nothing yet: its check of the thread's state comes after the command it waits for.
    EXPECT_TRUE(f.site.requests().empty());
  }
  // The answer is written by the other thread and has no lock of its own, so it may be read only
  // after this join.
  agent.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(text_of(*answer), "Thread d-ready approved and resolved");
  EXPECT_EQ(forge::review_thread_locks().waiting(key), 0U);
}

// One fixture runs through the whole test and routes stay as last set, so each step builds on the
// failures arranged before it. The event count likewise adds up to the end.
TEST(PrReviewTools, ReplyFailuresSayWhichStepFailed) {
  ReviewFixture f;
  serve_gitlab_merge_request(f);
  auto args = [&](const std::string& thread, const std::string& status) {
    return f.args({{"thread_id", json::Value(thread)}, {"body", json::Value("b")}, {"status", json::Value(status)}});
  };
  // Approving: the reply stays when resolving then fails, and nothing is sent.
  f.site.routes.set("PUT " + kMr + "/discussions/d-ready", {500, R"({"message":"resolver down"})"});
  auto approve = f.call("reply_to_pr_thread", args("d-ready", "approved"));
  EXPECT_TRUE(is_error_result(approve));
  // The text in the forge's message field is passed on. Answers with an empty body, further down,
  // get a standard wording for their status instead.
  EXPECT_EQ(text_of(approve), "Reply posted but failed to resolve thread: GitLab error: resolver down (500)");
  EXPECT_TRUE(f.events_named("pr:review_threads_changed").empty());

  // Rejecting: a thread the forge reads as open needs no reopening, so a
  // refused one still gets its reply.
  auto reject = f.call("reply_to_pr_thread", args("d-ready", "open"));
  EXPECT_FALSE(is_error_result(reject)) << text_of(reject);
  EXPECT_EQ(text_of(reject), "Thread d-ready rejected and reopened");
  // This is the first event of the test, since the approval that failed halfway sent none.
  EXPECT_EQ(f.events_named("pr:review_threads_changed").size(), 1U);

  f.site.routes.set("POST " + kMr + "/discussions/d-open/notes", {403, ""});
  auto refused = f.call("reply_to_pr_thread", f.args({{"thread_id", json::Value("d-open")}, {"body", json::Value("b")}}));
  EXPECT_EQ(text_of(refused), "Failed to reply to thread: GitLab error: access denied (403)");

  // A status change needs the thread's present state, so a listing that fails stops it before a
  // reply is posted.
  f.site.routes.set("GET " + kMr + "/discussions", {500, ""});
  auto listing = f.call("reply_to_pr_thread", args("d-open", "ready"));
  EXPECT_EQ(text_of(listing), "Failed to fetch thread status: GitLab error: service temporarily unavailable (500)");
  // The discussions route still answers 500, yet the message names the pull request's detail: that
  // failure is the one reported when both reads would fail.
  f.site.routes.set("GET " + kMr, {404, ""});
  auto detail = f.call("reply_to_pr_thread", args("d-open", "ready"));
  EXPECT_EQ(text_of(detail), "Failed to fetch PR detail: GitLab error: not found (404)");
  // Still the one event from the rejection; the three failures since then added none.
  EXPECT_EQ(f.events_named("pr:review_threads_changed").size(), 1U);
}

TEST(PrReviewTools, ARejectionThatCannotReopenTheThreadFailsAndSendsNoReply) {
  ReviewFixture f;
  const std::string pr = kGitHubRepo + "/pulls/7";
  f.site.routes.set("GET " + pr, {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}")});
  f.site.routes.set("GET " + pr + "/reviews", {200, "[]"});
  // A reviewer's thread that the author (octocat) marked ready.
  auto comments = json::parse(github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/comments")).value();
  // A copy of the example comment turned into the thread's first remark. Id 8 is the one the
  // example names in in_reply_to_id, so the two form one thread, and the cleared in_reply_to_id
  // makes this its root. Its node id, ROOT-8, is what the tool is given as the thread id.
  json::Value root = comments.as_array().front();
  root.as_object().insert_or_assign("id", json::Value(8));
  root.as_object().insert_or_assign("node_id", json::Value("ROOT-8"));
  root.as_object().insert_or_assign("in_reply_to_id", json::Value(nullptr));
  root.as_object().insert_or_assign("created_at", json::Value("2011-04-14T15:00:00Z"));
  root.as_object().insert_or_assign("user", json::parse(R"({"login":"reviewer","avatar_url":null})").value());
  // Inserting at the front moves the example comment to index 1, where the next statement gives it
  // the ready marker.
  comments.as_array().insert(comments.as_array().begin(), std::move(root));
  comments.as_array()[1].as_object().insert_or_assign("body", json::Value("Renamed.\n\n(t:ready)"));
  f.site.routes.set("GET " + pr + "/comments", {200, json::to_string(comments)});
  // GraphQL is down: the thread list reads every thread open, and neither
  // the thread's reopening nor a second look at its state gets through.
  f.site.routes.set("POST /api/graphql", {502, "<html>bad gateway</html>"});
  auto reject = f.call("reply_to_pr_thread", f.args({{"thread_id", json::Value("ROOT-8")}, {"body", json::Value("no")},
                                                    {"status", json::Value("open")}}));
  EXPECT_TRUE(is_error_result(reject));
  EXPECT_EQ(text_of(reject), "Failed to reopen thread: GitHub error: service temporarily unavailable (502)");
  // Checks for the reply itself rather than for an empty writes() list, because the failed GraphQL
  // requests are POSTs and would be counted there.
  for (const auto& request : f.site.requests()) EXPECT_FALSE(request.target.ends_with("/replies")) << request.target;
  EXPECT_TRUE(f.events_named("pr:review_threads_changed").empty());
}

TEST(PrReviewTools, CreateCommentOnTheHeadAndResolveARemark) {
  ReviewFixture f;
  serve_gitlab_merge_request(f);
  // Serves as the answer both to creating the discussion and to resolving it; its id, d-made, is
  // what the second request must use.
  const std::string discussion = R"({"id":"d-made","notes":[)" + note(20, "alice", "posted") + "]}";
  f.site.routes.set("POST " + kMr + "/discussions", {201, discussion});
  f.site.routes.set("PUT " + kMr + "/discussions/d-made", {200, discussion});
  // The comments are on the LEFT side: a removed line, the old file's.
  const std::string position =
      R"("position":{"position_type":"text","old_path":"app.js","new_path":"app.js","old_line":3,"base_sha":"b1","head_sha":")" +
      worktree_head(f) + R"(","start_sha":"s1"}})";
  struct Case {
    // Unset and true must behave alike: a comment is an issue, left open, unless the caller says
    // otherwise. False posts the same text and then resolves the new thread.
    std::optional<bool> is_issue;
    std::string answer;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Issue created on app.js:3", {"POST " + kMr + R"(/discussions {"body":"Why?",)" + position}},
      {true, "Issue created on app.js:3", {"POST " + kMr + R"(/discussions {"body":"Why?",)" + position}},
      {false, "Comment created on app.js:3",
       {"POST " + kMr + R"(/discussions {"body":"Why?",)" + position, "PUT " + kMr + "/discussions/d-made?resolved=true "}},
  };
  for (const auto& c : cases) {
    // The fixture is shared by the cases, so the number of earlier writes is noted and only those
    // after it are compared.
    const auto before = writes(f).size();
    f.clear_events();
    // The extra argument "unknown" must not cause a refusal.
    auto args = f.args({{"path", json::Value("app.js")}, {"line", json::Value(3)}, {"body", json::Value("Why?")},
                        {"side", json::Value("LEFT")}, {"unknown", json::Value(true)}});
    if (c.is_issue) args.as_object().insert_or_assign("is_issue", json::Value(*c.is_issue));
    auto answer = f.call("create_pr_comment", args);
    EXPECT_FALSE(is_error_result(answer)) << text_of(answer);
    EXPECT_EQ(text_of(answer), c.answer);
    const auto sent = writes(f);
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()), c.writes);
    expect_one_event(f, f.mcp.project_id);
  }
  // A remark whose thread cannot be resolved still stands.
  f.site.routes.set("PUT " + kMr + "/discussions/d-made", {500, ""});
  // The failed resolve is not reported: the comment is already posted, and calling it an error
  // would invite the agent to post it twice.
  auto remark = f.call("create_pr_comment", f.args({{"path", json::Value("app.js")}, {"line", json::Value(3)},
                                                   {"body", json::Value("FYI")}, {"is_issue", json::Value(false)}}));
  EXPECT_EQ(text_of(remark), "Comment created on app.js:3");
  // Without diff references nothing is posted.
  f.site.routes.set("GET " + kMr, {200, R"({"iid":7,"web_url":"https://gl/mr/7","title":"T","state":"opened","source_branch":"topic",)"
                                        R"("target_branch":"main","sha":")" + worktree_head(f) +
                                        R"(","author":{"username":"alice"},"reviewers":[]})"});
  f.clear_events();
  const auto before = writes(f).size();
  auto no_refs = f.call("create_pr_comment", f.args({{"path", json::Value("app.js")}, {"line", json::Value(3)},
                                                    {"body", json::Value("x")}}));
  EXPECT_TRUE(is_error_result(no_refs));
  EXPECT_EQ(text_of(no_refs), "Failed to create comment: MR diff_refs not available");
  EXPECT_EQ(writes(f).size(), before);
  EXPECT_TRUE(f.events_named("pr:review_threads_changed").empty());
}

TEST(PrReviewTools, GitHubCommentCarriesTheHeadAndTheSideAsGiven) {
  // The number is that of GitHub's example pull request, so the served body and the address agree.
  ReviewFixture f(1347);
  const std::string pr = kGitHubRepo + "/pulls/1347";
  // The pull request's head is the checkout's commit.
  const std::string head = worktree_head(f);
  f.site.routes.set("GET " + pr, {200, github_pull_request_at(head)});
  f.site.routes.set("GET " + pr + "/reviews", {200, "[]"});
  auto comments = json::parse(github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/comments")).value();
  f.site.routes.set("POST " + pr + "/comments", {201, json::to_string(comments.as_array().front())});
  // Line and side are handed on unchecked: -2 and the lower-case "left" reach GitHub as given,
  // leaving it to the forge to judge them.
  auto made = f.call("create_pr_comment", f.args({{"path", json::Value("src/a.cpp")}, {"line", json::Value(-2)},
                                                 {"body", json::Value("Hm")}, {"side", json::Value("left")}}));
  EXPECT_EQ(text_of(made), "Issue created on src/a.cpp:-2");
  auto plain = f.call("create_pr_comment", f.args({{"path", json::Value("b")}, {"line", json::Value(1)},
                                                  {"body", json::Value("x")}}));
  EXPECT_EQ(text_of(plain), "Issue created on b:1");
  // The second call gave no side, and the field is then left out instead of being sent with a
  // default. Both carry the checkout's commit as commit_id.
  EXPECT_EQ(writes(f), (std::vector<std::string>{
                           "POST " + pr + R"(/comments {"path":"src/a.cpp","line":-2,"body":"Hm","commit_id":")" + head + R"(","side":"left"})",
                           "POST " + pr + R"(/comments {"path":"b","line":1,"body":"x","commit_id":")" + head + R"("})"}));

  // An unreadable pull request stops the call before anything is posted, since its head is needed
  // to decide where the comment goes.
  f.site.routes.set("GET " + pr, {401, ""});
  auto unreadable = f.call("create_pr_comment", f.args({{"path", json::Value("b")}, {"line", json::Value(1)},
                                                       {"body", json::Value("x")}}));
  EXPECT_EQ(text_of(unreadable), "Failed to fetch PR details: GitHub error: authentication failed (401)");
}

// The pull request moved on since the agent's checkout: a comment goes on
// the checkout's commit, whose lines the agent read, where the forge can
// place it there (GitHub: one of the pull request's commits; GitLab: the
// head of one of its versions), and is refused with nothing posted where it
// cannot (a commit the pull request does not hold; Bitbucket, which places
// on its current head only).
TEST(PrReviewTools, ACommentGoesOnTheCommitOfTheCheckoutOrIsRefused) {
  ReviewFixture f(1347);
  const std::string checkout = worktree_head(f);
  // A full-length hash that is not the checkout's, so the head and the agent's commit differ on
  // each forge below.
  const std::string moved = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
  const std::string pr = kGitHubRepo + "/pulls/1347";
  f.site.routes.set("GET " + pr, {200, github_pull_request_at(moved)});
  f.site.routes.set("GET " + pr + "/reviews", {200, "[]"});
  auto comments = json::parse(github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/comments")).value();
  f.site.routes.set("POST " + pr + "/comments", {201, json::to_string(comments.as_array().front())});
  // The same call is repeated against all three forges; only the routes and the selected forge
  // change between uses.
  const auto comment = [&] {
    return f.call("create_pr_comment", f.args({{"path", json::Value("app.js")}, {"line", json::Value(20)},
                                               {"body", json::Value("x")}}));
  };
  // Both hashes are shortened to 12 characters. The text is shared by GitHub and Bitbucket, so it
  // must not contain anything particular to one of them.
  const std::string refusal = "Pull request #1347 moved on: its head is b0b0b0b0b0b0, and your checkout is at " +
                              checkout.substr(0, 12) +
                              ", which the pull request does not hold, so your line numbers may not be its. Bring "
                              "your checkout to the pull request's head (or publish your work), read the lines again "
                              "and comment then.";

  // The checkout's commit is listed among the pull request's commits, so the comment goes there
  // although the head is another one.
  f.site.routes.set("GET " + pr + "/commits",
                    {200, R"([{"sha":")" + checkout + R"("},{"sha":")" + moved + R"("}])"});
  auto placed = comment();
  EXPECT_EQ(text_of(placed), "Issue created on app.js:20");
  EXPECT_EQ(writes(f), (std::vector<std::string>{"POST " + pr + R"(/comments {"path":"app.js","line":20,"body":"x",)"
                                                 R"("commit_id":")" + checkout + R"("})"}));

  // The list no longer holds the checkout's commit, as after a forced push, and the same call is
  // now refused.
  f.site.routes.set("GET " + pr + "/commits", {200, R"([{"sha":")" + moved + R"("}])"});
  auto refused = comment();
  EXPECT_TRUE(is_error_result(refused));
  EXPECT_EQ(text_of(refused), refusal);
  // Only the earlier placed comment is there; the refusal added no write.
  EXPECT_EQ(writes(f).size(), 1U);

  // GitLab: the version of the checkout's commit names the commits.
  const std::string mr = kGitLabProject + "/merge_requests/1347";
  f.use_gitlab();
  f.site.routes.set("GET " + mr, {200, R"({"iid":1347,"web_url":"https://gl/mr/1347","title":"T","state":"opened",)"
                                       R"("source_branch":"topic","target_branch":"main","sha":")" + moved + R"(",)"
                                       R"("author":{"username":"alice"},"reviewers":[],)"
                                       R"("diff_refs":{"base_sha":"b2","head_sha":")" + moved + R"(","start_sha":"s2"}})"});
  // Version 1 has the checkout as its head. Its base b1 and start s1 must end up in the position,
  // not b2 and s2 from the current diff_refs, because the line number is relative to that
  // version's diff.
  f.site.routes.set("GET " + mr + "/versions",
                    {200, R"([{"id":2,"head_commit_sha":")" + moved + R"(","base_commit_sha":"b2","start_commit_sha":"s2"},)"
                          R"({"id":1,"head_commit_sha":")" + checkout + R"(","base_commit_sha":"b1","start_commit_sha":"s1"}])"});
  // The version lists no changed files, so no rename is known for app.js and the position uses the
  // same path for old and new.
  f.site.routes.set("GET " + mr + "/versions/1", {200, R"({"id":1,"diffs":[]})"});
  f.site.routes.set("POST " + mr + "/discussions", {201, R"({"id":"d-made","notes":[)" + note(20, "bob", "x") + "]}"});
  auto on_version = comment();
  EXPECT_EQ(text_of(on_version), "Issue created on app.js:20");
  EXPECT_EQ(writes(f).back(), "POST " + mr + R"(/discussions {"body":"x","position":{"position_type":"text",)"
                              R"("old_path":"app.js","new_path":"app.js","new_line":20,"base_sha":"b1","head_sha":")" +
                                  checkout + R"(","start_sha":"s1"}})");

  // Bitbucket: another head than the checkout's is refused.
  const std::string bitbucket_pr = testing::kBitbucketRepo + "/pullrequests/1347";
  f.use_bitbucket();
  // Bitbucket gives the head as a 12-character hash, which is as long as the refusal prints, so
  // the expected text is the same as GitHub's.
  f.site.routes.set("GET " + bitbucket_pr,
                    {200, R"({"id":1347,"title":"T","state":"OPEN","source":{"branch":{"name":"topic"},)"
                          R"("commit":{"hash":"b0b0b0b0b0b0"}},"destination":{"branch":{"name":"main"}},)"
                          R"("links":{"html":{"href":"https://bb/1347"}},"author":{"display_name":"A","nickname":"a"}})"});
  f.site.routes.set("GET " + bitbucket_pr + "/diffstat", {200, R"({"values":[]})"});
  const auto before = writes(f).size();
  auto on_bitbucket = comment();
  EXPECT_TRUE(is_error_result(on_bitbucket));
  EXPECT_EQ(text_of(on_bitbucket), refusal);
  EXPECT_EQ(writes(f).size(), before);
}

TEST(PrReviewTools, BitbucketIdsAreNumbersAndARemarkStaysOpen) {
  ReviewFixture f;
  f.use_bitbucket();
  const std::string pr = testing::kBitbucketRepo + "/pullrequests/7";
  auto& routes = f.site.routes;
  // The head is the first 12 characters of the checkout's full hash. The comment further down is
  // accepted, so the two have to be compared as a prefix and not for equality.
  routes.set("GET " + pr, {200, R"({"id":7,"title":"T","state":"OPEN","source":{"branch":{"name":"topic"},)"
                                R"("commit":{"hash":")" + worktree_head(f).substr(0, 12) +
                                R"("}},"destination":{"branch":{"name":"main"}},)"
                                R"("links":{"html":{"href":"https://bb/7"}},"author":{"display_name":"Alice","nickname":"alice"}})"});
  routes.set("GET " + pr + "/diffstat", {200, R"({"values":[]})"});
  const std::string comment = R"({"id":41,"content":{"raw":"x"},"user":{"nickname":"bob"},"created_on":"t",)"
                              R"("inline":{"path":"app.js","to":3}})";
  routes.set("GET " + pr + "/comments", {200, R"({"values":[)" + comment + "]}"});
  routes.set("POST " + pr + "/comments", {201, comment});

  // A thread id that is no number names no listed thread: an open one,
  // which cannot be sent back; a plain reply or an edit refuses it before
  // anything is written.
  auto reject = f.call("reply_to_pr_thread", f.args({{"thread_id", json::Value("4 1")}, {"body", json::Value("b")},
                                                    {"status", json::Value("open")}}));
  EXPECT_TRUE(is_error_result(reject));
  EXPECT_EQ(text_of(reject), "Invalid transition: open \u2192 open. Allowed: open \u2192 ready, ready \u2192 open, "
                             "ready \u2192 approved");
  // With no status there is no transition to check, so the id itself is refused. "41/../9" starts
  // with a number, but the whole text has to be one.
  auto reply = f.call("reply_to_pr_thread", f.args({{"thread_id", json::Value("41/../9")}, {"body", json::Value("b")}}));
  EXPECT_EQ(text_of(reply), "Failed to reply to thread: Invalid thread ID");
  // The thread id is a valid number here, so the message is about the empty comment id.
  auto edit = f.call("edit_pr_comment", f.args({{"thread_id", json::Value("41")}, {"comment_id", json::Value("")},
                                               {"body", json::Value("b")}}));
  EXPECT_EQ(text_of(edit), "Failed to edit comment: Invalid comment ID");
  EXPECT_TRUE(writes(f).empty());

  // On GitLab the same is_issue value leads to a second request that resolves the thread; here the
  // single POST is all that is sent.
  auto remark = f.call("create_pr_comment", f.args({{"path", json::Value("app.js")}, {"line", json::Value(3)},
                                                   {"body", json::Value("FYI")}, {"is_issue", json::Value(false)}}));
  EXPECT_EQ(text_of(remark), "Comment created on app.js:3");
  // As the review command does, a Bitbucket remark is not resolved.
  EXPECT_EQ(writes(f), (std::vector<std::string>{
                           "POST " + pr + R"(/comments {"content":{"raw":"FYI"},"inline":{"path":"app.js","to":3}})"}));
  // Looks at each request, reads included, so no call goes out with another scheme or without
  // credentials.
  for (const auto& request : f.site.requests()) {
    EXPECT_TRUE(request.header("authorization").starts_with("Basic ")) << request.target;
  }
  // The refused calls before the remark sent no events, so the one counted here is the remark's.
  expect_one_event(f, f.mcp.project_id);
}

}  // namespace
}  // namespace quaverlin::mcp
