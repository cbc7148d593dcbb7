// The review writes against the HTTPS forge stand-in: what each forge is
// sent (methods, paths, bodies, headers), what is read back, and that ids
// from callers never reshape a request. GitHub's answers are its published
// examples, its request bodies are checked against its published
// description, and every GraphQL document against its published schema.

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "forge/forge_site.hpp"
#include "forge/review_threads.hpp"
#include "forge/review_writes.hpp"
#include "json/parse.hpp"
#include "records/record.hpp"

namespace quaverlin::forge {
namespace {

using config_records::ForgeType;
using testing::ForgeReply;
using testing::ForgeRequest;
using testing::ForgeSite;
using testing::kBitbucketApiHost;
using testing::kGitHubHost;
using testing::kGitLabHost;

const std::string kRepo = "/api/v3/repos/acme/widget";
const std::string kProject = "/api/v4/projects/acme%2Fwidget";
const std::string kBitbucketRepo = "/2.0/repositories/acme/widget";

const std::string kCreate = "POST /repos/{owner}/{repo}/pulls/{pull_number}/comments";
const std::string kReply = "POST /repos/{owner}/{repo}/pulls/{pull_number}/comments/{comment_id}/replies";
const std::string kEdit = "PATCH /repos/{owner}/{repo}/pulls/comments/{comment_id}";
const std::string kReview = "POST /repos/{owner}/{repo}/pulls/{pull_number}/reviews";
const std::string kList = "GET /repos/{owner}/{repo}/pulls/{pull_number}/comments";

json::Value published(const std::string& script, const std::vector<std::string>& operations) {
  testing::TempDir dir;
  json::Array names;
  for (const auto& operation : operations) names.emplace_back(operation);
  return testing::run_node_client({"forge_shapes", script, "@octokit/openapi"}, {}, dir / "operations.json",
                                  json::to_string(json::Value(std::move(names))));
}

// GitHub's example answer of an operation.
std::string example(const std::string& operation) {
  static const json::Value examples = published("github_examples.mjs", {kCreate, kReply, kEdit, kReview, kList});
  return json::to_string(*examples.find(operation));
}

// Whether a body sent to an operation holds its required keys and no other
// key than those the operation describes.
void expect_body_fits(const std::string& operation, const json::Value& body) {
  static const json::Value bodies = published("github_request_bodies.mjs", {kCreate, kReply, kEdit, kReview});
  const auto* shape = bodies.find(operation);
  ASSERT_NE(shape, nullptr) << operation;
  std::set<std::string> allowed;
  for (const auto& key : shape->find("properties")->as_array()) allowed.insert(key.as_string());
  for (const auto& [key, value] : body.as_object()) EXPECT_TRUE(allowed.contains(key)) << operation << ": " << key;
  for (const auto& key : shape->find("required")->as_array()) {
    EXPECT_TRUE(body.as_object().contains(key.as_string())) << operation << " needs " << key.as_string();
  }
}

ForgeClient github_client(ForgeSite& site) {
  return create_forge_client(ForgeInfo{ForgeType::github, site.host(kGitHubHost), "acme", "widget"}, "tok-1",
                             std::nullopt, false);
}
ForgeClient gitlab_client(ForgeSite& site, bool oauth = false) {
  return create_forge_client(ForgeInfo{ForgeType::gitlab, site.host(kGitLabHost), "acme", "widget"}, "glpat-1",
                             std::nullopt, oauth);
}
ForgeClient bitbucket_client(std::optional<std::string> username = std::nullopt) {
  return create_forge_client(ForgeInfo{ForgeType::bitbucket, "bitbucket.org", "acme", "widget"}, "app-pass",
                             std::move(username), false);
}

json::Value body_of(const ForgeRequest& request) {
  auto parsed = json::parse(request.body);
  return parsed ? std::move(*parsed) : json::Value();
}

// A page of review comments: `count` roots from number `first` on, node ids "C<n>".
std::string comment_page(int first, int count) {
  const auto example_list = json::parse(example(kList)).value();
  json::Array out;
  for (int i = first; i < first + count; ++i) {
    json::Value comment = example_list.as_array().front();
    comment.as_object().insert_or_assign("id", json::Value(1000 + i));
    comment.as_object().insert_or_assign("node_id", json::Value("C" + std::to_string(i)));
    comment.as_object().insert_or_assign("in_reply_to_id", json::Value(nullptr));
    out.push_back(std::move(comment));
  }
  return json::to_string(json::Value(std::move(out)));
}

// Serves the pull request's review comments over two pages of 100 and 50.
void serve_two_comment_pages(ForgeSite& site, int number) {
  const std::string path = kRepo + "/pulls/" + std::to_string(number) + "/comments";
  site.routes.set_exact("GET " + path + "?per_page=100",
                        {200,
                         comment_page(0, 100),
                         {{"Link", "<" + site.origin(kGitHubHost) + path + "?per_page=100&page=2>; rel=\"next\""}}});
  site.routes.set_exact("GET " + path + "?per_page=100&page=2", {200, comment_page(100, 50)});
}

TEST(GitHubReviewWrites, ALineCommentIsPostedInTheDescribedShapeAndReadBackAsAThread) {
  ForgeSite site;
  site.routes.set("POST " + kRepo + "/pulls/5/comments", {201, example(kCreate)});
  const auto client = github_client(site);
  for (const auto& side : {std::optional<std::string>(), std::optional<std::string>("RIGHT")}) {
    auto thread = forge_create_review_comment(client, 5, "6dcb09b", {"src/a.cpp", 12, side, " fix this ", true, "old.cpp"});
    ASSERT_TRUE(thread) << thread.error().display();
    EXPECT_EQ(thread->id, "MDI0OlB1bGxSZXF1ZXN0UmV2aWV3Q29tbWVudDEw");
    EXPECT_EQ(thread->path, std::optional<std::string>("file1.txt"));
    EXPECT_EQ(thread->line, std::optional<std::int64_t>(2));
    EXPECT_EQ(thread->side, std::optional<std::string>("RIGHT"));
    EXPECT_FALSE(thread->resolved);
    EXPECT_FALSE(thread->derived_status.has_value());
    ASSERT_EQ(thread->comments.size(), 1U);
    EXPECT_EQ(thread->comments[0].author, "octocat");
    EXPECT_EQ(thread->comments[0].body, "Great stuff!");
    EXPECT_FALSE(thread->comments[0].body_html.has_value());

    const auto request = site.requests().back();
    EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(request.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(request.header("content-type"), "application/json");
    const auto body = body_of(request);
    expect_body_fits(kCreate, body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.as_object()) keys.push_back(key);
    std::vector<std::string> wanted{"path", "line", "body", "commit_id"};
    if (side) wanted.emplace_back("side");
    EXPECT_EQ(keys, wanted);
    EXPECT_EQ(body.find("body")->as_string(), " fix this ");
    EXPECT_EQ(body.find("line")->as_unsigned(), 12U);
    EXPECT_EQ(body.find("commit_id")->as_string(), "6dcb09b");
  }
}

TEST(GitHubReviewWrites, RepliesAndEditsFindTheirCommentOnAnyPageByNodeIdOnly) {
  ForgeSite site;
  serve_two_comment_pages(site, 9);
  site.routes.set("POST " + kRepo + "/pulls/9/comments/1120/replies", {201, example(kReply)});
  site.routes.set("PATCH " + kRepo + "/pulls/comments/1140", {200, example(kEdit)});
  const auto client = github_client(site);

  auto reply = forge_reply_to_review_thread(client, 9, {"C120", "thanks\n\n(t:ready)"});
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->id, "MDI0OlB1bGxSZXF1ZXN0UmV2aWV3Q29tbWVudDEw");
  EXPECT_EQ(site.requests().back().target, kRepo + "/pulls/9/comments/1120/replies");
  expect_body_fits(kReply, body_of(site.requests().back()));
  EXPECT_EQ(body_of(site.requests().back()).find("body")->as_string(), "thanks\n\n(t:ready)");

  // The entry of the review tools posts the same request.
  auto posted = post_review_thread_reply(client, {"C120", ""}, 9);
  ASSERT_TRUE(posted) << posted.error().display();
  EXPECT_EQ(body_of(site.requests().back()).find("body")->as_string(), "");

  auto edited = forge_edit_review_comment(client, 9, "ignored", "C140", "new text");
  ASSERT_TRUE(edited) << edited.error().display();
  EXPECT_EQ(edited->body, "Great stuff!");
  EXPECT_EQ(site.requests().back().method, "PATCH");
  EXPECT_EQ(site.requests().back().target, kRepo + "/pulls/comments/1140");
  expect_body_fits(kEdit, body_of(site.requests().back()));

  // A numeric id or an unknown node id changes nothing.
  const auto before = site.requests().size();
  auto numeric = forge_edit_review_comment(client, 9, "", "1140", "x");
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().text(), "Comment not found");
  auto unknown = forge_reply_to_review_thread(client, 9, {"c120", "x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Thread root comment not found");
  for (std::size_t i = before; i < site.requests().size(); ++i) EXPECT_EQ(site.requests()[i].method, "GET");
}

TEST(GitHubReviewWrites, AReplyIsNeverPostedUnderAReplyComment) {
  ForgeSite site;
  // The published example is itself a reply (to comment 8).
  site.routes.set("GET " + kRepo + "/pulls/3/comments", {200, example(kList)});
  auto reply = forge_reply_to_review_thread(github_client(site), 3, {"MDI0OlB1bGxSZXF1ZXN0UmV2aWV3Q29tbWVudDEw", "x"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "Thread root comment not found");
  EXPECT_EQ(site.requests().size(), 1U);

  site.routes.set("GET " + kRepo + "/pulls/4/comments", {500, ""});
  auto failed = forge_reply_to_review_thread(github_client(site), 4, {"C1", "x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "GitHub error: service temporarily unavailable (500)");
}

// Threads "T<n>" whose first comment is "C<n>", in pages of 100 up to `total`.
std::optional<ForgeReply> graphql_threads(const ForgeRequest& request, int total, std::string mutation_answer) {
  if (request.method != "POST" || request.target != "/api/graphql") return std::nullopt;
  const auto body = json::parse(request.body).value();
  const auto& query = body.find("query")->as_string();
  if (query.starts_with("mutation")) return ForgeReply{200, std::move(mutation_answer)};
  const auto* cursor = body.find("variables")->find("cursor");
  const int first = cursor->is_string() ? std::stoi(cursor->as_string()) : 0;
  const int count = std::min(100, total - first);
  json::Array nodes;
  for (int i = first; i < first + count; ++i) {
    json::Object comment{{"id", json::Value("C" + std::to_string(i))}};
    json::Array comments;
    comments.emplace_back(std::move(comment));
    nodes.emplace_back(json::Object{{"id", json::Value("T" + std::to_string(i))},
                                    {"comments", json::Value(json::Object{{"nodes", json::Value(std::move(comments))}})}});
  }
  const bool more = first + count < total;
  json::Object page_info{{"hasNextPage", json::Value(more)}, {"endCursor", json::Value(std::to_string(first + count))}};
  json::Object threads{{"pageInfo", json::Value(std::move(page_info))}, {"nodes", json::Value(std::move(nodes))}};
  json::Object pull{{"reviewThreads", json::Value(std::move(threads))}};
  json::Object node{{"pullRequest", json::Value(std::move(pull))}};
  json::Object data{{"node", json::Value(std::move(node))}};
  return ForgeReply{200, json::to_string(json::Value(json::Object{{"data", json::Value(std::move(data))}}))};
}

TEST(GitHubReviewWrites, ResolvingFindsTheThreadOfTheCommentAndSendsValidDocuments) {
  ForgeSite site;
  site.intercept([](const ForgeRequest& request) {
    return graphql_threads(request, 150, R"({"data":{"resolveReviewThread":{"thread":{"id":"T120","isResolved":false}}}})");
  });
  const auto client = github_client(site);
  ASSERT_TRUE(forge_resolve_review_thread(client, "C120", 9));
  ASSERT_TRUE(forge_unresolve_review_thread(client, "C3", 9));
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 5U);  // two lookup pages and a mutation, then one page and a mutation
  std::vector<std::string> documents;
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(request.header("user-agent"), "Quaverlin");
    EXPECT_FALSE(request.has_header("accept"));
    documents.push_back(body_of(request).find("query")->as_string());
  }
  EXPECT_EQ(body_of(requests[0]).find("variables")->find("nodeId")->as_string(), "C120");
  EXPECT_EQ(documents[2], resolve_review_thread_mutation());
  EXPECT_EQ(body_of(requests[2]).find("variables")->find("threadId")->as_string(), "T120");
  EXPECT_EQ(documents[4], unresolve_review_thread_mutation());
  EXPECT_EQ(body_of(requests[4]).find("variables")->find("threadId")->as_string(), "T3");
  for (const auto& errors : testing::graphql_schema_errors(documents)) EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST(GitHubReviewWrites, ResolutionFailuresAreNamedAndAFailedLookupSendsNoMutation) {
  struct Case {
    std::string lookup;
    int lookup_status;
    std::string mutation;
    std::string error;
    std::size_t requests;
  };
  const std::string found = graphql_threads({0, "POST", "/api/graphql", {}, R"({"query":"q","variables":{"cursor":null}})"}, 1, "")->body;
  const std::vector<Case> cases{
      {R"({"data":{"node":null}})", 200, "", "Could not find thread ID from comment", 1},
      {R"({"data":null,"errors":[{"message":"Could not resolve to a node"}]})", 200, "", "Could not find thread ID from comment", 1},
      {"not json", 200, "", "Failed to parse GitHub response: ", 1},
      {R"({"message":"Bad credentials"})", 401, "", "GitHub error: Bad credentials (401)", 1},
      {found, 200, R"({"data":null,"errors":null})", "GitHub GraphQL errors: null", 2},
      {found, 200, R"({"errors":[{"message":"no"}]})", R"(GitHub GraphQL errors: [{"message":"no"}])", 2},
      {found, 200, "<html>", "Failed to parse GraphQL response: ", 2},
  };
  for (const auto& c : cases) {
    ForgeSite site;
    site.intercept([&](const ForgeRequest& request) -> std::optional<ForgeReply> {
      if (json::parse(request.body).value().find("query")->as_string().starts_with("mutation")) {
        return ForgeReply{200, c.mutation};
      }
      return ForgeReply{c.lookup_status, c.lookup};
    });
    auto result = forge_resolve_review_thread(github_client(site), "C0", 1);
    ASSERT_FALSE(result) << c.error;
    EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
    EXPECT_EQ(result.error().code(), error::ErrorCode::forge);
    EXPECT_EQ(site.requests().size(), c.requests) << c.error;
  }
}

TEST(GitHubReviewWrites, AThreadLookupEndsAtTheListBoundWhateverTheForgeSays) {
  ForgeSite site;
  // Every page claims another, with a new cursor and no threads.
  site.intercept([](const ForgeRequest& request) -> std::optional<ForgeReply> {
    const auto body = body_of(request);
    const auto* cursor = body.find("variables")->find("cursor");
    const int next = cursor->is_string() ? std::stoi(cursor->as_string()) + 1 : 1;
    return ForgeReply{200, R"({"data":{"node":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":true,"endCursor":")" +
                               std::to_string(next) + R"("},"nodes":[]}}}}})"};
  });
  auto result = forge_resolve_review_thread(github_client(site), "C1", 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Could not find thread ID from comment");
  EXPECT_EQ(site.requests().size(), kMaxListEntries / 100);
}

// GitHub lists no more than 250 of a pull request's commits, the oldest,
// with no further page: a checkout past them is placed when GitHub's
// comparisons put it on the head's history and off the base's.
TEST(GitHubReviewWrites, ACheckoutPastTheListedCommitsIsPlacedByTheComparisons) {
  ForgeSite site;
  auto sha = [](int i) {
    const std::string digits = std::to_string(i);
    return std::string(40 - digits.size(), '0') + digits;
  };
  auto commits = [&](int first, int count) {
    json::Array out;
    for (int i = first; i < first + count; ++i) out.emplace_back(json::Object{{"sha", json::Value(sha(i))}});
    return json::to_string(json::Value(std::move(out)));
  };
  const std::string listed = kRepo + "/pulls/5/commits";
  auto next = [&](int page) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Link",
         "<" + site.origin(kGitHubHost) + listed + "?per_page=100&page=" + std::to_string(page) + ">; rel=\"next\""}};
  };
  site.routes.set_exact("GET " + listed + "?per_page=100", {200, commits(1, 100), next(2)});
  site.routes.set_exact("GET " + listed + "?per_page=100&page=2", {200, commits(101, 100), next(3)});
  site.routes.set_exact("GET " + listed + "?per_page=100&page=3", {200, commits(201, 50)});
  site.routes.set("GET " + kRepo + "/pulls/6/commits", {200, commits(1, 3)});
  const std::string head = sha(300);
  const std::string base(40, 'b');
  const std::string on_base(40, 'a');
  const std::string elsewhere(40, 'e');
  site.routes.set("GET " + kRepo + "/pulls/5", {200, R"({"base":{"ref":"main","sha":")" + base + R"("}})"});
  const std::vector<std::tuple<std::string, std::string, std::string>> comparisons = {
      {sha(270), head, "ahead"}, {base, sha(270), "ahead"},       {on_base, head, "ahead"},
      {base, on_base, "behind"}, {elsewhere, head, "diverged"},
  };
  for (const auto& [from, to, status] : comparisons) {
    site.routes.set("GET " + kRepo + "/compare/" + from + "..." + to, {200, R"({"status":")" + status + R"("})"});
  }
  const auto client = github_client(site);
  struct Case {
    std::int64_t number;
    std::string commit;
    bool placed;
    bool compared;
  };
  const std::vector<Case> cases = {
      {5, sha(10), true, false},               // listed
      {5, sha(270), true, true},               // past the listed ones, in the pull request
      {5, on_base, false, true},               // on the head's history, but the base's too
      {5, elsewhere, false, true},             // not on the head's history
      {5, std::string(40, 'f'), false, true},  // a commit GitHub does not have
      {6, sha(270), false, false},             // a whole list that does not hold it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commit);
    const auto before = site.requests().size();
    auto placed = forge_comment_can_anchor_at(client, c.number, head, c.commit);
    ASSERT_TRUE(placed) << placed.error().display();
    EXPECT_EQ(*placed, c.placed);
    const auto requests = site.requests();
    const bool compared = std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                                      [&](const ForgeRequest& r) { return r.target.starts_with(kRepo + "/compare/"); });
    EXPECT_EQ(compared, c.compared);
  }
}

TEST(GitHubReviewWrites, VerdictsAreReviewsInTheDescribedShape) {
  ForgeSite site;
  site.routes.set("POST " + kRepo + "/pulls/7/reviews", {200, example(kReview)});
  const auto client = github_client(site);
  ASSERT_TRUE(forge_approve_pull_request(client, 7));
  EXPECT_EQ(site.requests().back().body, R"({"event":"APPROVE"})");
  expect_body_fits(kReview, body_of(site.requests().back()));
  ASSERT_TRUE(forge_request_changes(client, 7, " redo \n"));
  EXPECT_EQ(site.requests().back().body, R"({"event":"REQUEST_CHANGES","body":" redo \n"})");
  expect_body_fits(kReview, body_of(site.requests().back()));
  site.routes.set("POST " + kRepo + "/pulls/8/reviews", {422, R"({"message":"Can not request changes on your own pull request"})"});
  auto refused = forge_request_changes(client, 8, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "GitHub error: Can not request changes on your own pull request (422)");
}

constexpr const char* kNote = R"({"id": 301, "type": "DiffNote", "body": "Looks off", "attachment": null,
  "author": {"id": 1, "username": "bob", "name": "Bob", "avatar_url": "https://gitlab.zorv/bob.png"},
  "created_at": "2026-01-02T10:00:00.000Z", "updated_at": "2026-01-02T11:00:00.000Z", "system": false,
  "noteable_id": 7, "noteable_type": "MergeRequest", "resolvable": true, "resolved": false,
  "position": {"base_sha": "a1", "start_sha": "a1", "head_sha": "h1", "old_path": "old.js", "new_path": "app.js",
               "position_type": "text", "old_line": null, "new_line": 14}})";

TEST(GitLabReviewWrites, ALineCommentCarriesThePositionOfTheMergeRequestsDiffRefs) {
  ForgeSite site;
  site.routes.set("POST " + kProject + "/merge_requests/42/discussions",
                  {201, std::string(R"({"id": "6a9c1750b37d513a43987b574953fceb50b03ce7", "individual_note": false, "notes": [)") +
                            kNote + "]}"});
  struct Case {
    std::string diff_refs;
    std::optional<std::string> old_path;
    std::string base, head, start, old_sent;
  };
  const std::vector<Case> cases{
      {R"({"base_sha": "b1", "head_sha": "h1", "start_sha": "s1"})", "old.js", "b1", "h1", "s1", "old.js"},
      {R"({"base_sha": "b1", "head_sha": null})", std::nullopt, "b1", "given", "", "app.js"},
  };
  for (const auto& c : cases) {
    site.routes.set("GET " + kProject + "/merge_requests/42", {200, R"({"iid": 42, "diff_refs": )" + c.diff_refs + "}"});
    // The head the line was read on is the current one (or GitLab names none).
    auto thread = forge_create_review_comment(gitlab_client(site), 42, c.head, {"app.js", 14, "RIGHT", "Looks off", true, c.old_path});
    ASSERT_TRUE(thread) << thread.error().display();
    EXPECT_EQ(thread->id, "6a9c1750b37d513a43987b574953fceb50b03ce7");
    EXPECT_EQ(thread->path, std::optional<std::string>("app.js"));
    EXPECT_EQ(thread->line, std::optional<std::int64_t>(14));
    EXPECT_FALSE(thread->original_line.has_value());
    EXPECT_EQ(thread->side, std::optional<std::string>("RIGHT"));
    ASSERT_EQ(thread->comments.size(), 1U);
    EXPECT_EQ(thread->comments[0].id, "301");
    EXPECT_EQ(thread->comments[0].author, "bob");
    const auto request = site.requests().back();
    EXPECT_EQ(request.header("private-token"), "glpat-1");
    EXPECT_EQ(request.body,
              R"({"body":"Looks off","position":{"position_type":"text","old_path":")" + c.old_sent +
                  R"(","new_path":"app.js","new_line":14,"base_sha":")" + c.base + R"(","head_sha":")" + c.head +
                  R"(","start_sha":")" + c.start + R"("}})");
  }

  // A removed line is the old file's: GitLab takes it as the old line alone,
  // and the thread reads back on the side it was posted on.
  std::string left_note = kNote;
  left_note.replace(left_note.find(R"("old_line": null, "new_line": 14)"), 32, R"("old_line": 7, "new_line": null)");
  site.routes.set("POST " + kProject + "/merge_requests/42/discussions",
                  {201, R"({"id": "d7", "individual_note": false, "notes": [)" + left_note + "]}"});
  auto left = forge_create_review_comment(gitlab_client(site), 42, "given", {"app.js", 7, "LEFT", "Why gone?", true, "old.js"});
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_EQ(site.requests().back().body,
            R"({"body":"Why gone?","position":{"position_type":"text","old_path":"old.js","new_path":"app.js",)"
            R"("old_line":7,"base_sha":"b1","head_sha":"given","start_sha":""}})");
  EXPECT_EQ(left->side, std::optional<std::string>("LEFT"));
  EXPECT_EQ(left->original_line, std::optional<std::int64_t>(7));
  EXPECT_FALSE(left->line.has_value());

  // Without the diff references nothing is posted.
  site.routes.set("GET " + kProject + "/merge_requests/43", {200, R"({"iid": 43, "diff_refs": null})"});
  const auto before = site.requests().size();
  auto missing = forge_create_review_comment(gitlab_client(site), 43, "given", {"app.js", 1, std::nullopt, "x", true, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "MR diff_refs not available");
  EXPECT_EQ(site.requests().size(), before + 1);
  EXPECT_EQ(site.requests().back().method, "GET");

  // A discussion answered without notes is refused, not half read.
  site.routes.set("GET " + kProject + "/merge_requests/44", {200, R"({"iid": 44, "diff_refs": {}})"});
  site.routes.set("POST " + kProject + "/merge_requests/44/discussions", {201, R"({"id": "d", "notes": []})"});
  auto empty = forge_create_review_comment(gitlab_client(site), 44, "h", {"a", 1, std::nullopt, "x", true, std::nullopt});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("Failed to parse GitLab response: ")) << empty.error().text();
}

// A head-side line the merge request's diff leaves unchanged is in both
// files: GitLab takes it with both numbers, the old one from the file's
// diff; an added line, one of a file the diff does not hold or of a file
// whose diff GitLab collapsed (sent empty), goes alone. A comment that does
// not name the file's old path (an agent's) takes a renamed file's from the
// same diff, read once.
TEST(GitLabReviewWrites, AnUnchangedHeadLineCarriesItsBaseNumberFromTheFilesDiff) {
  ForgeSite site;
  site.routes.set("GET " + kProject + "/merge_requests/42",
                  {200, R"({"iid": 42, "diff_refs": {"base_sha": "b1", "head_sha": "h1", "start_sha": "s1"}})"});
  site.routes.set("POST " + kProject + "/merge_requests/42/discussions",
                  {201, std::string(R"({"id": "d1", "individual_note": false, "notes": [)") + kNote + "]}"});
  // app.js: line 2 added, old line 11 removed; lines between and after the hunks unchanged.
  const std::string patch =
      "@@ -1,4 +1,5 @@\n one\n+two\n three\n four\n five\n@@ -10,3 +11,2 @@ function f() {\n ten\n-eleven\n twelve\n";
  json::Array diffs;
  diffs.emplace_back(json::Object{{"old_path", json::Value("old.js")}, {"new_path", json::Value("app.js")},
                                  {"new_file", json::Value(false)}, {"renamed_file", json::Value(true)},
                                  {"deleted_file", json::Value(false)}, {"diff", json::Value(patch)}});
  diffs.emplace_back(json::Object{{"old_path", json::Value("new.js")}, {"new_path", json::Value("new.js")},
                                  {"new_file", json::Value(true)}, {"renamed_file", json::Value(false)},
                                  {"deleted_file", json::Value(false)}, {"diff", json::Value("@@ -0,0 +1,2 @@\n+a\n+b\n")}});
  diffs.emplace_back(json::Object{{"old_path", json::Value("big.js")}, {"new_path", json::Value("big.js")},
                                  {"new_file", json::Value(false)}, {"renamed_file", json::Value(false)},
                                  {"deleted_file", json::Value(false)}, {"diff", json::Value("")}});
  site.routes.set("GET " + kProject + "/merge_requests/42/diffs", {200, json::to_string(json::Value(std::move(diffs)))});
  struct Case {
    std::string path;
    std::int64_t line;
    std::optional<std::string> side;
    std::string lines_sent;
  };
  const std::vector<Case> cases{
      {"app.js", 1, "RIGHT", R"("old_line":1,"new_line":1)"},
      {"app.js", 2, "RIGHT", R"("new_line":2)"},
      {"app.js", 4, "RIGHT", R"("old_line":3,"new_line":4)"},
      {"app.js", 4, std::nullopt, R"("old_line":3,"new_line":4)"},
      {"app.js", 8, "RIGHT", R"("old_line":7,"new_line":8)"},
      {"app.js", 12, "RIGHT", R"("old_line":12,"new_line":12)"},
      {"app.js", 20, "RIGHT", R"("old_line":20,"new_line":20)"},
      {"new.js", 1, "RIGHT", R"("new_line":1)"},
      {"other.js", 3, "RIGHT", R"("new_line":3)"},
      {"big.js", 7, "RIGHT", R"("new_line":7)"},
      {"app.js", 11, "LEFT", R"("old_line":11)"},
  };
  const auto diff_reads = [&] {
    const auto sent = site.requests();
    return std::count_if(sent.begin(), sent.end(), [](const ForgeRequest& r) {
      return r.method == "GET" && r.target.starts_with(kProject + "/merge_requests/42/diffs");
    });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + ":" + std::to_string(c.line));
    const auto reads_before = diff_reads();
    auto thread = forge_create_review_comment(gitlab_client(site), 42, "h1", {c.path, c.line, c.side, "x", true, std::nullopt});
    ASSERT_TRUE(thread) << thread.error().display();
    EXPECT_EQ(diff_reads(), reads_before + 1);
    const auto request = site.requests().back();
    ASSERT_EQ(request.method, "POST");
    // app.js was old.js before the change.
    const std::string old_path = c.path == "app.js" ? "old.js" : c.path;
    EXPECT_EQ(request.body, R"({"body":"x","position":{"position_type":"text","old_path":")" + old_path +
                                R"(","new_path":")" + c.path + R"(",)" + c.lines_sent +
                                R"(,"base_sha":"b1","head_sha":"h1","start_sha":"s1"}})");
  }
  // The caller's old path stands; a removed line that names it needs no diff.
  const auto reads_before = diff_reads();
  ASSERT_TRUE(forge_create_review_comment(gitlab_client(site), 42, "h1", {"app.js", 11, "LEFT", "x", true, "was.js"}));
  EXPECT_EQ(diff_reads(), reads_before);
  EXPECT_EQ(site.requests().back().body,
            R"({"body":"x","position":{"position_type":"text","old_path":"was.js","new_path":"app.js","old_line":11,)"
            R"("base_sha":"b1","head_sha":"h1","start_sha":"s1"}})");
}

// The line was read on an earlier head than the merge request's current
// one: the comment is placed by the version of that head, its commits and
// its diff, never by the current diff, where the same number may be another
// line. A head no version has is refused and nothing is posted.
TEST(GitLabReviewWrites, ALineReadOnAnEarlierHeadIsPlacedByThatHeadsVersion) {
  ForgeSite site;
  site.routes.set("GET " + kProject + "/merge_requests/42",
                  {200, R"({"iid": 42, "diff_refs": {"base_sha": "b2", "head_sha": "h2", "start_sha": "s2"}})"});
  site.routes.set("GET " + kProject + "/merge_requests/42/versions",
                  {200, R"([{"id": 12, "head_commit_sha": "h2", "base_commit_sha": "b2", "start_commit_sha": "s2",)"
                        R"( "created_at": "2026-01-03T10:00:00.000Z", "merge_request_id": 7, "state": "collected"},)"
                        R"( {"id": 11, "head_commit_sha": "h1", "base_commit_sha": "b1", "start_commit_sha": "s1",)"
                        R"( "created_at": "2026-01-02T10:00:00.000Z", "merge_request_id": 7, "state": "collected"}])"});
  // At h1 app.js had one line added at 2; h2 added fifteen more above line 5.
  auto version_diffs = [](const std::string& patch) {
    json::Array diffs;
    diffs.emplace_back(json::Object{{"old_path", json::Value("app.js")}, {"new_path", json::Value("app.js")},
                                    {"new_file", json::Value(false)}, {"renamed_file", json::Value(false)},
                                    {"deleted_file", json::Value(false)}, {"diff", json::Value(patch)}});
    json::Object version{{"id", json::Value(11)}, {"head_commit_sha", json::Value("h1")}, {"diffs", json::Value(diffs)}};
    return json::to_string(json::Value(std::move(version)));
  };
  site.routes.set("GET " + kProject + "/merge_requests/42/versions/11",
                  {200, version_diffs("@@ -1,3 +1,4 @@\n one\n+two\n three\n four\n")});
  site.routes.set("GET " + kProject + "/merge_requests/42/diffs",
                  {200, R"([{"old_path": "app.js", "new_path": "app.js", "new_file": false, "renamed_file": false,)"
                        R"( "deleted_file": false, "diff": "@@ -1,3 +1,19 @@\n one\n+two\n three\n four\n"}])"});
  site.routes.set("POST " + kProject + "/merge_requests/42/discussions",
                  {201, std::string(R"({"id": "d1", "individual_note": false, "notes": [)") + kNote + "]}"});
  auto thread = forge_create_review_comment(gitlab_client(site), 42, "h1", {"app.js", 20, "RIGHT", "x", true, std::nullopt});
  ASSERT_TRUE(thread) << thread.error().display();
  const auto sent = site.requests();
  for (const auto& request : sent) {
    EXPECT_NE(request.target.substr(0, request.target.find('?')), kProject + "/merge_requests/42/diffs");
  }
  EXPECT_EQ(sent.back().body, R"({"body":"x","position":{"position_type":"text","old_path":"app.js",)"
                              R"("new_path":"app.js","old_line":19,"new_line":20,"base_sha":"b1","head_sha":"h1",)"
                              R"("start_sha":"s1"}})");

  const auto before = site.requests().size();
  auto refused = forge_create_review_comment(gitlab_client(site), 42, "h0", {"app.js", 20, "RIGHT", "x", true, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Merge request !42 moved on: none of its versions has commit h0 as its head, where the comment's line was "
            "read. Reload the merge request and comment again.");
  const auto after = site.requests();
  for (auto i = before; i < after.size(); ++i) EXPECT_EQ(after[i].method, "GET") << after[i].target;
}

TEST(GitLabReviewWrites, IdsReachThePathAsOneSegmentEach) {
  ForgeSite site;
  site.intercept([](const ForgeRequest& request) -> std::optional<ForgeReply> {
    if (request.method == "PUT" && request.target.find("?resolved=") != std::string::npos) return ForgeReply{200, "{}"};
    if (request.target.find("/notes") != std::string::npos) return ForgeReply{201, kNote};
    return ForgeReply{201, ""};
  });
  const auto client = gitlab_client(site, true);
  const std::string discussion = kProject + "/merge_requests/42/discussions/";
  auto reply = forge_reply_to_review_thread(client, 42, {"../../../../user", "x"});
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->id, "301");
  EXPECT_EQ(reply->updated_at, std::optional<std::string>("2026-01-02T11:00:00.000Z"));
  EXPECT_EQ(site.requests().back().target, discussion + "..%2F..%2F..%2F..%2Fuser/notes");
  EXPECT_EQ(site.requests().back().header("authorization"), "Bearer glpat-1");
  EXPECT_FALSE(site.requests().back().has_header("private-token"));
  EXPECT_EQ(site.requests().back().body, R"({"body":"x"})");

  ASSERT_TRUE(forge_edit_review_comment(client, 42, "abc", "7?x=1#y", "new"));
  EXPECT_EQ(site.requests().back().method, "PUT");
  EXPECT_EQ(site.requests().back().target, discussion + "abc/notes/7%3Fx%3D1%23y");
  EXPECT_EQ(site.requests().back().body, R"({"body":"new"})");

  ASSERT_TRUE(forge_resolve_review_thread(client, "abc", 42));
  EXPECT_EQ(site.requests().back().target, discussion + "abc?resolved=true");
  EXPECT_TRUE(site.requests().back().body.empty());
  ASSERT_TRUE(forge_unresolve_review_thread(client, "a b", 42));
  EXPECT_EQ(site.requests().back().target, discussion + "a%20b?resolved=false");

  ASSERT_TRUE(forge_approve_pull_request(client, 42));
  EXPECT_EQ(site.requests().back().method, "POST");
  EXPECT_EQ(site.requests().back().target, kProject + "/merge_requests/42/approve");
  EXPECT_TRUE(site.requests().back().body.empty());
  EXPECT_FALSE(site.requests().back().has_header("content-type"));
  ASSERT_TRUE(forge_request_changes(client, 42, ""));
  EXPECT_EQ(site.requests().back().target, kProject + "/merge_requests/42/notes");
  EXPECT_EQ(site.requests().back().body, R"({"body":"**Changes Requested**\n\n"})");

  site.intercept([](const ForgeRequest&) { return std::optional<ForgeReply>(ForgeReply{404, ""}); });
  auto refused = forge_approve_pull_request(client, 42);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "GitLab error: not found (404)");
}

std::string bitbucket_comment(const std::string& user) {
  return R"({"id": 77, "type": "pullrequest_comment", "created_on": "2026-01-03T09:00:00+00:00",
    "updated_on": "2026-01-03T09:30:00+00:00", "deleted": false,
    "content": {"type": "rendered", "raw": "Agreed", "markup": "markdown", "html": "<p>Agreed</p>"},
    "inline": {"path": "app.js", "from": null, "to": 3}, "parent": {"id": 70})" +
         (user.empty() ? std::string() : ", \"user\": " + user) + "}";
}

TEST(BitbucketReviewWrites, ThreadIdsMustBeNumbersAndRequestsTakeTheDescribedShape) {
  ForgeSite site;
  const auto client = bitbucket_client(std::string("me"));
  // Nothing is sent for an id that does not read as a number.
  for (const std::string bad : {"", "+", "-", "1e3", "12a", " 12", "12 ", "9223372036854775808", "0x1"}) {
    auto reply = forge_reply_to_review_thread(client, 12, {bad, "x"});
    ASSERT_FALSE(reply) << bad;
    EXPECT_EQ(reply.error().text(), "Invalid thread ID");
    auto resolve = forge_resolve_review_thread(client, bad, 12);
    ASSERT_FALSE(resolve);
    EXPECT_EQ(resolve.error().text(), "Invalid thread ID");
    auto reopen = forge_unresolve_review_thread(client, bad, 12);
    ASSERT_FALSE(reopen);
    EXPECT_EQ(reopen.error().text(), "Invalid thread ID");
    auto edit = forge_edit_review_comment(client, 12, "70", bad, "x");
    ASSERT_FALSE(edit);
    EXPECT_EQ(edit.error().text(), "Invalid comment ID");
  }
  EXPECT_TRUE(site.requests().empty());

  site.routes.set("POST " + kBitbucketRepo + "/pullrequests/12/comments",
                  {201, bitbucket_comment(R"({"display_name": "Bob B", "nickname": "bob", "links": {"avatar": {"href": "https://avatar/bob"}}})")});
  auto reply = forge_reply_to_review_thread(client, 12, {"+70", "Agreed"});
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(*reply, (ReviewComment{"77", "bob", "https://avatar/bob", "Agreed", "<p>Agreed</p>",
                                   "2026-01-03T09:00:00+00:00", "2026-01-03T09:30:00+00:00"}));
  auto request = site.requests().back();
  EXPECT_EQ(request.body, R"({"content":{"raw":"Agreed"},"parent":{"id":70}})");
  EXPECT_EQ(request.header("authorization"), "Basic " + std::string("bWU6YXBwLXBhc3M="));
  EXPECT_EQ(request.header("content-type"), "application/json");

  site.routes.set("PUT " + kBitbucketRepo + "/pullrequests/12/comments/-4", {200, bitbucket_comment("")});
  auto edited = forge_edit_review_comment(client, 12, "whatever", "-4", "");
  ASSERT_TRUE(edited) << edited.error().display();
  EXPECT_EQ(edited->author, "unknown");
  EXPECT_FALSE(edited->author_avatar_url.has_value());
  EXPECT_EQ(site.requests().back().body, R"({"content":{"raw":""}})");

  site.routes.set("POST " + kBitbucketRepo + "/pullrequests/12/comments/7/resolve", {200, ""});
  site.routes.set("DELETE " + kBitbucketRepo + "/pullrequests/12/comments/7/resolve", {204, ""});
  ASSERT_TRUE(forge_resolve_review_thread(client, "007", 12));
  EXPECT_TRUE(site.requests().back().body.empty());
  ASSERT_TRUE(forge_unresolve_review_thread(client, "+7", 12));
  EXPECT_EQ(site.requests().back().method, "DELETE");

  // A line comment: a removed line is the old file's ("from"), any other the new file's ("to").
  for (const auto& [side, sent, line, original_line] :
       std::vector<std::tuple<std::optional<std::string>, std::string, std::optional<std::int64_t>, std::optional<std::int64_t>>>{
           {"LEFT", R"("from":9)", std::nullopt, 9}, {"RIGHT", R"("to":9)", 9, std::nullopt}, {std::nullopt, R"("to":9)", 9, std::nullopt}}) {
    std::string answer = bitbucket_comment(R"({"display_name": "Only Display"})");
    answer.replace(answer.find(R"("from": null, "to": 3)"), 21,
                   side == "LEFT" ? R"("from": 9, "to": null)" : R"("from": null, "to": 9)");
    site.routes.set("POST " + kBitbucketRepo + "/pullrequests/13/comments", {201, answer});
    auto thread = forge_create_review_comment(client, 13, "", {"src/x.js", 9, side, "Hm", false, "old.js"});
    ASSERT_TRUE(thread) << thread.error().display();
    EXPECT_EQ(site.requests().back().body, R"({"content":{"raw":"Hm"},"inline":{"path":"src/x.js",)" + sent + "}}");
    EXPECT_EQ(thread->id, "77");
    EXPECT_EQ(thread->path, std::optional<std::string>("src/x.js"));
    EXPECT_EQ(thread->line, line);
    EXPECT_EQ(thread->original_line, original_line);
    EXPECT_EQ(thread->side, std::optional<std::string>(side == "LEFT" ? "LEFT" : "RIGHT"));
    EXPECT_FALSE(thread->resolved);
    EXPECT_EQ(thread->comments.at(0).author, "unknown");
  }

  site.routes.set("POST " + kBitbucketRepo + "/pullrequests/12/approve", {200, "{}"});
  ASSERT_TRUE(forge_approve_pull_request(client, 12));
  EXPECT_TRUE(site.requests().back().body.empty());
  ASSERT_TRUE(forge_request_changes(bitbucket_client(), 12, "why"));
  EXPECT_EQ(site.requests().back().header("authorization"), "Bearer app-pass");
  EXPECT_EQ(site.requests().back().body, R"({"content":{"raw":"**Changes Requested**\n\nwhy"}})");
  for (const auto& sent : site.requests()) EXPECT_EQ(sent.header("host"), site.host(kBitbucketApiHost));

  site.routes.set("POST " + kBitbucketRepo + "/pullrequests/14/approve",
                  {400, R"({"type": "error", "error": {"message": "You can't approve your own pull request."}})"});
  auto refused = forge_approve_pull_request(client, 14);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Bitbucket error: You can't approve your own pull request. (400)");
}

// Bitbucket places a line comment on the pull request's current diff: a
// line read on a head is posted only while the pull request's head (its
// short hash) is that head, and nothing is posted once it moved on.
TEST(BitbucketReviewWrites, ALineCommentIsPostedOnlyOnTheHeadItWasReadOn) {
  ForgeSite site;
  const auto client = bitbucket_client(std::string("me"));
  const std::string pr = kBitbucketRepo + "/pullrequests/13";
  site.routes.set("GET " + pr, {200, R"({"id":13,"title":"t","state":"OPEN","source":{"branch":{"name":"topic"},)"
                                     R"("commit":{"hash":"9f2c4a1b3d5e"}},"destination":{"branch":{"name":"main"}},)"
                                     R"("links":{"html":{"href":"https://bitbucket.org/acme/widget/pull-requests/13"}}})"});
  site.routes.set("POST " + pr + "/comments", {201, bitbucket_comment("")});
  site.routes.set("GET " + kBitbucketRepo + "/pullrequests/14", {404, R"({"error":{"message":"Not found"}})"});
  const auto moved = [](const std::string& number, const std::string& head) {
    return "Pull request #" + number + " moved on: its head is no longer commit " + head +
           ", where the comment's line was read. Reload the pull request and comment again.";
  };
  struct Case {
    std::int64_t number;
    std::string head_sha;
    std::vector<std::string> sent;  // "METHOD target"
    std::string refusal;            // "" when posted
  };
  const std::vector<Case> cases = {
      {13, "", {"POST " + pr + "/comments"}, ""},
      {13, "9f2c4a1b3d5e", {"GET " + pr, "POST " + pr + "/comments"}, ""},
      {13, "9f2c4a1b3d5e0123456789abcdef0123456789ab", {"GET " + pr, "POST " + pr + "/comments"}, ""},
      {13, "9f2c4a1", {"GET " + pr, "POST " + pr + "/comments"}, ""},
      {13, "0aa1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3", {"GET " + pr}, moved("13", "0aa1b2c3d4e5")},
      {13, "9f2c4a1b3d5f", {"GET " + pr}, moved("13", "9f2c4a1b3d5f")},
      {13, "9f2c", {"GET " + pr}, moved("13", "9f2c")},
      {14, "9f2c4a1b3d5e", {"GET " + kBitbucketRepo + "/pullrequests/14"}, "Bitbucket error: Not found (404)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head_sha);
    const auto before = site.requests().size();
    auto thread = forge_create_review_comment(client, c.number, c.head_sha, {"app.js", 3, "RIGHT", "Why?", true, {}});
    if (c.refusal.empty()) {
      ASSERT_TRUE(thread) << thread.error().display();
      EXPECT_EQ(thread->id, "77");
    } else {
      ASSERT_FALSE(thread);
      EXPECT_EQ(thread.error().text(), c.refusal);
    }
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), before + c.sent.size());
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      EXPECT_EQ(requests[before + i].method + " " + requests[before + i].target, c.sent[i]);
    }
  }
}

// A write with nothing to send still says "Content-Length: 0": a forge, or
// the proxy before it, answers 411 to a POST or PUT that states no length.
TEST(ReviewWriteRules, BodyLessWritesStateTheirLength) {
  ForgeSite site;
  site.intercept([](const ForgeRequest& request) -> std::optional<ForgeReply> {
    if ((request.method == "POST" || request.method == "PUT") && !request.has_header("content-length")) {
      return ForgeReply{411, "<html>Length Required</html>", {}, "text/html"};
    }
    return ForgeReply{200, "{}"};
  });
  const auto gitlab = gitlab_client(site);
  const auto bitbucket = bitbucket_client();
  const std::string discussion = kProject + "/merge_requests/42/discussions/abc";
  struct Case {
    std::string request;
    std::function<Result<void>()> write;
  };
  const std::vector<Case> cases = {
      {"PUT " + discussion + "?resolved=true", [&] { return forge_resolve_review_thread(gitlab, "abc", 42); }},
      {"PUT " + discussion + "?resolved=false", [&] { return forge_unresolve_review_thread(gitlab, "abc", 42); }},
      {"POST " + kProject + "/merge_requests/42/approve", [&] { return forge_approve_pull_request(gitlab, 42); }},
      {"POST " + kBitbucketRepo + "/pullrequests/12/comments/7/resolve",
       [&] { return forge_resolve_review_thread(bitbucket, "7", 12); }},
      {"DELETE " + kBitbucketRepo + "/pullrequests/12/comments/7/resolve",
       [&] { return forge_unresolve_review_thread(bitbucket, "7", 12); }},
      {"POST " + kBitbucketRepo + "/pullrequests/12/approve", [&] { return forge_approve_pull_request(bitbucket, 12); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto before = site.requests().size();
    auto written = c.write();
    ASSERT_TRUE(written) << written.error().display();
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method + " " + requests.back().target, c.request);
    EXPECT_EQ(requests.back().header("content-length"), "0");
    EXPECT_FALSE(requests.back().has_header("content-type"));
  }
}

// Command arguments reach the records as JSON values.
template <class T>
auto read_record(std::string_view text) {
  return records::from_value<T>(json::parse(text).value());
}

TEST(ReviewWriteRules, NumbersMarkersAndRecords) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> numbers{
      {"0", 0}, {"+12", 12}, {"-12", -12}, {"007", 7}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt}, {"", std::nullopt}, {"+-1", std::nullopt},
      {"1.0", std::nullopt}, {"١٢", std::nullopt}};
  for (const auto& [text, value] : numbers) EXPECT_EQ(parse_signed_decimal(text), value) << text;

  EXPECT_EQ(with_ready_marker("ok  "), "ok  \n\n(t:ready)");
  EXPECT_EQ(with_done_marker(""), "\n\n(t:done)");
  EXPECT_EQ(change_request_text("x"), "**Changes Requested**\n\nx");

  auto comment = read_record<CreateReviewComment>(R"({"path": "a.txt", "line": 10, "body": "x"})");
  ASSERT_TRUE(comment);
  EXPECT_TRUE(comment->is_issue);
  EXPECT_FALSE(comment->side || comment->old_path);
  auto null_issue = read_record<CreateReviewComment>(R"({"path": "a.txt", "line": 10, "body": "x", "is_issue": null})");
  ASSERT_FALSE(null_issue);
  EXPECT_EQ(null_issue.error().to_string(), "invalid type: null, expected a boolean");
  auto array = read_record<CreateReviewComment>(R"(["a.txt", 10, null, "x", false, null])");
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->is_issue);
  auto short_array = read_record<CreateReviewComment>(R"(["a.txt", 10, null, "x"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().to_string(), "invalid length 5, expected struct CreateReviewComment with 6 elements");
  auto text_line = read_record<CreateReviewComment>(R"({"path": "a.txt", "line": "10", "body": "x"})");
  ASSERT_FALSE(text_line);
  EXPECT_NE(text_line.error().to_string().find("i64"), std::string::npos) << text_line.error().to_string();

  auto no_thread = read_record<CreateReplyComment>(R"({"body": "x"})");
  ASSERT_FALSE(no_thread);
  EXPECT_EQ(no_thread.error().to_string(), "missing field `thread_id`");
  auto numeric_id = read_record<EditReviewComment>(R"({"thread_id": "t", "comment_id": 5, "body": "x"})");
  ASSERT_FALSE(numeric_id);
  EXPECT_EQ(numeric_id.error().to_string(), "invalid type: integer `5`, expected a string");
  auto long_edit = read_record<EditReviewComment>(R"(["t", "c", "x", "y"])");
  ASSERT_FALSE(long_edit);
  EXPECT_EQ(long_edit.error().to_string(), "invalid length 4, expected fewer elements in array");
}

}  // namespace
}  // namespace quaverlin::forge
