// The pure rules of the forge reads: error texts, diff splitting, log
// tails, thread markers, page links and how the records are written.

#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "forge/api_base.hpp"
#include "forge/checks.hpp"
#include "forge/forge_client.hpp"
#include "forge/forge_http.hpp"
#include "forge/forge_records.hpp"
#include "forge/pull_requests.hpp"
#include "forge/review_threads.hpp"
#include "workspace_delta/text_patch.hpp"

namespace quaverlin::forge {
namespace {

// The text comes from the body's message when one can be read. A blank body or an HTML page gives
// a fixed phrase chosen by status, and any other body is quoted, cut to 200 characters.
TEST(ForgeRules, ApiErrorTexts) {
  struct Case {
    const char* forge;
    long status;
    std::string body;
    std::string text;
  };
  const std::string long_body(300, 'x');
  // Puts a two-byte character at position 200, across bytes 200 and 201. A cut by bytes would
  // split it and leave invalid UTF-8; the expected text keeps it whole, so the limit counts
  // characters.
  std::string split = std::string(199, 'a') + "\xC3\xA9" + "tail";
  // An empty "errors" list falls back to "message". A "message" that is an object is not flattened
  // here: the whole body is quoted, unlike in extract_json_error_message. Among blank bodies, 599
  // shares the wording of 502's web page, and 418 gets the general "request failed".
  const std::vector<Case> cases = {
      {"GitHub", 404, "", "GitHub error: not found (404)"},
      {"GitLab", 502, "<html><body>Bad gateway</body></html>", "GitLab error: service temporarily unavailable (502)"},
      {"GitHub", 422, R"({"message":"Validation Failed","errors":[]})", "GitHub error: Validation Failed (422)"},
      {"Bitbucket", 404, R"({"type":"error","error":{"message":"Repository not found"}})",
       "Bitbucket error: Repository not found (404)"},
      {"GitLab", 400, R"({"error":"invalid_grant"})", "GitLab error: invalid_grant (400)"},
      {"GitLab", 400, R"({"message":{"base":["bad"]}})", R"(GitLab error: {"message":{"base":["bad"]}} (400))"},
      {"GitHub", 401, "  \n\t ", "GitHub error: authentication failed (401)"},
      {"GitHub", 403, "", "GitHub error: access denied (403)"},
      {"GitHub", 429, "", "GitHub error: rate limit exceeded (429)"},
      {"GitHub", 418, "", "GitHub error: request failed (418)"},
      {"GitHub", 599, "", "GitHub error: service temporarily unavailable (599)"},
      {"GitHub", 500, long_body, "GitHub error: " + std::string(200, 'x') + "\u2026 (500)"},
      {"GitHub", 500, split, "GitHub error: " + std::string(199, 'a') + "\xC3\xA9" + "\u2026 (500)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_forge_api_error(c.forge, c.status, c.body), c.text) << c.body;
}

TEST(ForgeRules, AnswerErrorTextsSayWhereARedirectPointsAndWhenALimitEnds) {
  struct Case {
    HttpResponse answer;
    std::string text;
  };
  // Only the origin of a redirect target is shown, so the path and query of a login address stay
  // out of the text; without a Location header the address is left out. A 403 counts as a rate
  // limit when X-RateLimit-Remaining is 0, and the reset time, in Unix seconds, is written as UTC:
  // 1767225600 gives 2026-01-01T00:00:00+00:00. With 12 requests remaining, the body's own message
  // stands.
  const std::vector<Case> cases = {
      {{302, "", {{"Location", "https://sso.corp.zorv/login?next=/api"}}},
       "GitHub error: the server redirected the request to https://sso.corp.zorv, which is not followed with the "
       "account's token (302)"},
      {{301, "", {}}, "GitHub error: the server redirected the request, which is not followed with the account's token (301)"},
      {{403, R"({"message":"API rate limit exceeded"})", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1767225600"}}},
       "GitHub error: rate limit exceeded; it resets at 2026-01-01T00:00:00+00:00 (403)"},
      {{429, "", {{"Retry-After", "30"}}}, "GitHub error: rate limit exceeded; try again in 30 seconds (429)"},
      {{403, R"({"message":"Resource not accessible"})", {{"X-RateLimit-Remaining", "12"}}},
       "GitHub error: Resource not accessible (403)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_forge_answer_error("GitHub", c.answer), c.text);
  // A web page is recognised even after a leading line break, and the parser's message is then
  // replaced by a hint about a proxy or sign-in page. For other text, such as "{", the parser's
  // message is kept.
  EXPECT_EQ(not_json_text("GitHub", "\n<!DOCTYPE html><html>Sign in</html>", "expected value at line 1 column 1"),
            "Failed to parse GitHub response: the server answered with a web page, not GitHub's API (a proxy or "
            "sign-in page in the way?)");
  EXPECT_EQ(not_json_text("GitLab", "{", "EOF"), "Failed to parse GitLab response: EOF");
}

// The requests a chain of redirects sends: on the first origin with the
// token, elsewhere (a GET over HTTPS only) bare, and never with the token
// again once it left, up to the bound.
TEST(ForgeRules, RedirectsElsewhereAreFollowedBareOnlyByAGetOverHttps) {
  const std::string api = "https://api.zorv";
  const std::string store = "https://store.zorv";
  struct Case {
    std::string method;
    std::map<std::string, HttpResponse> answers;  // by URL; any other is a 200
    // The most redirects that may be followed, not counting the first request: with 1, the chain
    // a, b, c stops after b.
    std::size_t hops;
    std::vector<std::string> sent;  // each URL, "bare " before one sent without headers
  };
  // The target goes into the response's fourth field and the headers stay empty, so the follower
  // is tested on that field and not on a Location header.
  auto to = [](long status, std::string location) { return HttpResponse{status, "", {}, std::move(location)}; };
  // The second chain goes from api to store and back to api: the last request is still bare,
  // because leaving the first origin drops the headers for good. A target on plain http isn't
  // followed at all, and a POST follows a redirect only within its own origin.
  const std::vector<Case> cases = {
      {"GET", {{api + "/a", to(301, api + "/b")}, {api + "/b", to(302, store + "/x")}}, 3,
       {api + "/a", api + "/b", "bare " + store + "/x"}},
      {"GET", {{api + "/a", to(302, store + "/x")}, {store + "/x", to(302, api + "/c")}}, 3,
       {api + "/a", "bare " + store + "/x", "bare " + api + "/c"}},
      {"GET", {{api + "/a", to(302, "http://store.zorv/x")}}, 3, {api + "/a"}},
      {"POST", {{api + "/a", to(307, store + "/x")}}, 3, {api + "/a"}},
      {"POST", {{api + "/a", to(307, api + "/b")}}, 3, {api + "/a", api + "/b"}},
      {"GET", {{api + "/a", to(301, api + "/b")}, {api + "/b", to(301, api + "/c")}}, 1, {api + "/a", api + "/b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    const auto send = [&](const HttpRequest& request) -> HttpResult {
      // A request that still has its headers must also have kept the body, so a 307 on the same
      // origin repeats the POST in full.
      if (!request.headers.empty()) {
        EXPECT_EQ(request.body, std::optional<std::string>("{}"));
      }
      // "bare" means no headers at all, not merely no Authorization, so a leftover header of any
      // kind would change the recorded text.
      sent.push_back((request.headers.empty() ? "bare " : "") + request.url);
      const auto found = c.answers.find(request.url);
      return found == c.answers.end() ? HttpResponse{200, "ok", {}, ""} : found->second;
    };
    const HttpRequest first{c.method, api + "/a", {{"Authorization", "Bearer t"}}, "{}"};
    // The final answer is ignored because the rule is about which requests go out. The last
    // argument is the rule that allows a step to another origin.
    std::ignore = follow_same_origin_redirects(first, c.hops, send, bare_get_elsewhere);
    EXPECT_EQ(sent, c.sent) << c.method << " " << c.sent.size();
  }
  // Without the rule nothing elsewhere is followed.
  std::vector<std::string> sent;
  // Leaves out the fourth argument, so the redirect to the store ends the chain although it is a
  // GET over HTTPS with three hops allowed.
  std::ignore = follow_same_origin_redirects(HttpRequest{"GET", api + "/a", {}, std::nullopt}, 3,
                                             [&](const HttpRequest& request) -> HttpResult {
                                               sent.push_back(request.url);
                                               return HttpResponse{302, "", {}, store + "/x"};
                                             });
  EXPECT_EQ(sent, std::vector<std::string>{api + "/a"});
}

// Text before the first "diff --git" line belongs to no file and is dropped. The key is the new
// name, and the header line itself isn't part of the patch.
TEST(ForgeRules, UnifiedDiffSplitsByFile) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(split_unified_diff_by_file(""), Pairs{});
  EXPECT_EQ(split_unified_diff_by_file("no header\n+x\n"), Pairs{});
  EXPECT_EQ(split_unified_diff_by_file("diff --git a/docs/a.txt b/docs/a.txt\nindex 1..2\n--- a/docs/a.txt\n"
                                       "+++ b/docs/a.txt\n@@ -1 +1 @@\n-a\n+b\n"),
            (Pairs{{"docs/a.txt", "index 1..2\n--- a/docs/a.txt\n+++ b/docs/a.txt\n@@ -1 +1 @@\n-a\n+b"}}));
  EXPECT_EQ(split_unified_diff_by_file("diff --git a/old.txt b/new.txt\nrename\n"), (Pairs{{"new.txt", "rename"}}));
  // A header without a/ and b/ names can't be split, so the whole line serves as the key and its
  // changes aren't lost.
  EXPECT_EQ(split_unified_diff_by_file("diff --git x\n+y"), (Pairs{{"diff --git x", "+y"}}));
  // An empty new name gives no key, so the file is left out together with its lines.
  EXPECT_EQ(split_unified_diff_by_file("diff --git a/x b/\n+dropped\n"), Pairs{});
  // This header could be split at two places; the last " b/" is taken, which gives "d". Blank
  // lines at the start of the patch go, while the one between the changes and the final carriage
  // return stay.
  EXPECT_EQ(split_unified_diff_by_file("diff --git a/a b/c b/d\n\n+1\n\n+2\r"), (Pairs{{"d", "+1\n\n+2\r"}}));
}

// Names as git writes them: quoted (octal bytes, \" inside), ended by a tab
// when they hold a space, a folder ending in " b", a deleted file, a binary
// file with no "---"/"+++" lines.
TEST(ForgeRules, UnifiedDiffKeysNamesAsGitWritesThem) {
  // The hunk "@@ -1,2 +1 @@" covers two old lines, so "--- a/not/a/header" inside it is a removed
  // line and must not be read as a file name. The deleted file has /dev/null as its new side and
  // still needs its own name as key.
  const std::string diff =
      "diff --git a/Plan b/notes.md b/Plan b/notes.md\nindex 1a9cc2b..bca70f3 100644\n"
      "--- a/Plan b/notes.md\t\n+++ b/Plan b/notes.md\t\n@@ -1 +1 @@\n-p\n+q\n"
      "diff --git a/gone.txt b/gone.txt\ndeleted file mode 100644\nindex 01058d8..0000000\n"
      "--- a/gone.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-g\n"
      R"(diff --git "a/na\303\257ve \"x\".txt" "b/na\303\257ve \"x\".txt")" "\nindex 7898192..6178079 100644\n"
      R"(--- "a/na\303\257ve \"x\".txt")" "\t\n" R"(+++ "b/na\303\257ve \"x\".txt")" "\t\n@@ -1 +1 @@\n-a\n+b\n"
      R"(diff --git "a/\346\226\207\346\241\243.md" "b/\346\226\207\346\241\243.md")" "\nindex 587be6b..975fbec 100644\n"
      R"(--- "a/\346\226\207\346\241\243.md")" "\n" R"(+++ "b/\346\226\207\346\241\243.md")" "\n@@ -1,2 +1 @@\n-x\n"
      "--- a/not/a/header\n+y\n"
      R"(diff --git "a/b\303\257n.dat" "b/b\303\257n.dat")" "\nnew file mode 100644\nindex 0000000..bdc955b\n"
      R"(Binary files /dev/null and "b/b\303\257n.dat" differ)" "\n"
      R"(diff --git a/plain.txt "b/n\303\251e.txt")" "\nsimilarity index 100%\nrename from plain.txt\n"
      "rename to n\xC3\xA9" "e.txt\n";
  std::vector<std::string> keys;
  for (const auto& [path, patch] : split_unified_diff_by_file(diff)) keys.push_back(path);
  // Keys are decoded: the quotes and the tab are gone, \" becomes a plain quote, and octal escapes
  // become bytes, so \303\257 gives C3 AF. The renamed file is listed under its new name.
  EXPECT_EQ(keys, (std::vector<std::string>{"Plan b/notes.md", "gone.txt", "na\xC3\xAFve \"x\".txt",
                                            "\xE6\x96\x87\xE6\xA1\xA3.md", "b\xC3\xAFn.dat", "n\xC3\xA9" "e.txt"}));
  // Only the key is decoded. The patch text keeps git's quoted names as they were written, and
  // just the final line break is trimmed.
  EXPECT_EQ(split_unified_diff_by_file(diff)[3].second,
            R"(index 587be6b..975fbec 100644)" "\n" R"(--- "a/\346\226\207\346\241\243.md")" "\n"
            R"(+++ "b/\346\226\207\346\241\243.md")" "\n@@ -1,2 +1 @@\n-x\n--- a/not/a/header\n+y");
}

// GitLab's diffs have no file headers: a line starting "++" or "--" is a
// change like any other, counted by the hunks' own lengths.
TEST(ForgeRules, DiffLinesCountByHunk) {
  struct Case {
    std::string diff;
    std::int64_t added;
    std::int64_t deleted;
  };
  // A length left out of a hunk header is 1: "-3 +3,2" means one old line and two new ones, so
  // "----" is a removal and "++++" and "+---" are additions. The backslash note counts for neither
  // side, and an empty line is context on both. In "@@ -1 +1 @@" the first two lines fill the
  // hunk, and "+z" past its end is still counted, which gives 2 and 1.
  const std::vector<Case> cases = {
      // Removes "-- note" and "x", adds "++i;" and "y".
      {"@@ -1,2 +1,2 @@\n--- note\n-x\n+++i;\n+y\n", 2, 2},
      {"--- a/f\n+++ b/f\n@@ -3 +3,2 @@\n----\n++++\n+---\n\\ No newline at end of file\n", 2, 1},
      {"@@ -1,2 +1,2 @@\r\n-a\r\n\n+b\r\n", 1, 1},
      // Counts that do not add up: by first character, headers left out.
      {"+++ b/new.txt\n--- a/old.txt\n-gone\r\n", 0, 1},
      {"@@ -1 +1 @@\n--- x\n+++ y\n+z\n", 2, 1},
      {"", 0, 0},
      // Notes after lines of both sides, an added "++ b/f" and a removed
      // "-- a/f" inside hunks, a second hunk, a blank context line.
      {"diff --git a/f b/f\nindex 1..2\n--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n keep\n-old\n"
       "\\ No newline at end of file\n+++ b/f\n+new\n\\ No newline at end of file\n@@ -9,2 +10 @@\n--- a/f\n\n",
       2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_diff_lines(c.diff), std::make_pair(c.added, c.deleted)) << c.diff;
    // Where the hunks' counts add up, the count is theirs.
    if (const auto patch = workspace_delta::parse_text_patch(c.diff)) {
      std::pair<std::int64_t, std::int64_t> by_hunk;
      for (const auto& hunk : patch->hunks) {
        for (const auto& line : hunk.lines) {
          // Each comparison adds 0 or 1. Context lines match neither kind and leave both totals
          // alone.
          by_hunk.first += line.kind == workspace_delta::PatchLine::Kind::added;
          by_hunk.second += line.kind == workspace_delta::PatchLine::Kind::removed;
        }
      }
      EXPECT_EQ(count_diff_lines(c.diff), by_hunk) << c.diff;
    }
  }
  gitlab::Diff diff;
  diff.old_path = diff.new_path = "schema.sql";
  diff.diff = cases[0].diff;
  // The additions and deletions are counted from the diff text, so "--- note" and "+++i;" must
  // survive as changes here too.
  auto files = gitlab_pull_request_files({diff});
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].additions, 2);
  EXPECT_EQ(files[0].deletions, 2);
}

TEST(ForgeRules, LogTails) {
  std::string exact;
  // Exactly 200 lines, each ended by a line break. The last break doesn't start a 201st line, so
  // the text comes back unchanged, break included.
  for (int i = 1; i <= 200; ++i) exact += "l" + std::to_string(i) + "\n";
  EXPECT_EQ(truncate_to_last_lines(exact, 200), exact);
  const std::string over = exact + "l201\n";
  // One line over the limit: l1 is dropped, the notice gives both counts, and the final line break
  // is gone.
  const std::string cut = truncate_to_last_lines(over, 200);
  EXPECT_TRUE(cut.starts_with("[... truncated, showing last 200 of 201 lines ...]\nl2\n"));
  EXPECT_TRUE(cut.ends_with("\nl201"));
  EXPECT_EQ(truncate_to_last_lines("", 200), "");
  // A text that is cut is put together again with plain line feeds, so the carriage returns
  // disappear; a text within the limit is returned as it is.
  EXPECT_EQ(truncate_to_last_lines("a\r\nb\r\nc\r\n", 2), "[... truncated, showing last 2 of 3 lines ...]\nb\nc");
  // A limit of zero leaves just the notice, with no lines after it.
  EXPECT_EQ(truncate_to_last_lines("a\n", 0), "[... truncated, showing last 0 of 1 lines ...]\n");
}

// Takes pairs of author and body, oldest first. The other comment fields are fillers that the
// marker rules don't depend on.
ReviewThread thread_of(bool resolved, std::vector<std::pair<std::string, std::string>> comments) {
  ReviewThread thread;
  thread.resolved = resolved;
  for (auto& [author, body] : comments) thread.comments.push_back({"id", author, std::nullopt, body, std::nullopt, "t", {}});
  return thread;
}

TEST(ForgeRules, ThreadMarkers) {
  using S = ReviewThreadStatus;
  struct Case {
    ReviewThread thread;
    S status;
  };
  // A resolved thread is completed whatever its comments say. Otherwise a marker counts only at
  // the end of a comment, ignoring trailing whitespace, and in lower case. "(t:done)" must come
  // from someone other than "me", and it holds even when "me" later writes "(t:ready)".
  // "(t:ready)" must come from "me" and be in the last comment, so a reply of "no" opens the
  // thread again. Names are compared exactly, which makes "Me" another person.
  const std::vector<Case> cases = {
      {thread_of(true, {{"me", "fixed\n\n(t:ready)"}}), S::completed},
      {thread_of(false, {}), S::open},
      {thread_of(false, {{"rev", "nit"}, {"me", "fixed\n\n(t:ready)"}}), S::ready_for_review},
      {thread_of(false, {{"rev", "ok\n\n(t:done)  \n"}}), S::completed},
      {thread_of(false, {{"rev", "ok (t:done) but"}}), S::open},
      {thread_of(false, {{"rev", "ok (T:DONE)"}}), S::open},
      {thread_of(false, {{"me", "(t:done)"}}), S::open},
      {thread_of(false, {{"me", "x\n\n(t:ready)"}, {"rev", "no"}}), S::open},
      {thread_of(false, {{"rev", "(t:done)"}, {"me", "again\n\n(t:ready)"}}), S::completed},
      {thread_of(false, {{"Me", "(t:done)"}}), S::completed},
  };
  // Copies each case, because the function writes derived_status into the thread it is given and
  // the table is const.
  for (auto c : cases) {
    detect_thread_marker_state(c.thread, "me");
    EXPECT_EQ(c.thread.derived_status, std::optional<S>(c.status)) << records::to_json(c.thread);
  }
}

TEST(ForgeRules, PageLinksAndOrigins) {
  // The link is chosen by its rel value, not by its place in the header. A rel may hold several
  // words, so "prev next" counts as next, and a header with only "last" ends the paging.
  EXPECT_EQ(link_next(R"(<https://h/x?page=2>; rel="next", <https://h/x?page=9>; rel="last")"),
            std::optional<std::string>("https://h/x?page=2"));
  EXPECT_EQ(link_next(R"(<https://h/x?page=1>; rel="prev", <https://h/x?page=3>; rel="next")"),
            std::optional<std::string>("https://h/x?page=3"));
  EXPECT_EQ(link_next(R"(<https://h/x?page=9>; rel="last")"), std::nullopt);
  EXPECT_EQ(link_next(R"(<https://h/a>; rel="prev next")"), std::optional<std::string>("https://h/a"));
  // An origin is the scheme, the host in lower case and the port, with the default port left out,
  // so two spellings of one server compare equal. An address with a user name or a scheme such as
  // ftp has no origin.
  EXPECT_EQ(url_origin("https://GitHub.zorv:443/api?x"), std::optional<std::string>("https://github.zorv"));
  EXPECT_EQ(url_origin("https://h:8443/a"), std::optional<std::string>("https://h:8443"));
  EXPECT_EQ(url_origin("https://user@h/a"), std::nullopt);
  EXPECT_EQ(url_origin("ftp://h/a"), std::nullopt);
  // The scheme is part of the comparison, so the same host over plain http is another origin.
  EXPECT_NE(url_origin("https://h/a"), url_origin("http://h/a"));
}

TEST(ForgeRules, RecordsAreWrittenWithEveryKey) {
  // Unset optionals are written as null so that a reader finds the same keys each time. body_html
  // is the exception: its key appears only once it has a value, between "body" and "created_at".
  ReviewComment plain{"c1", "me", std::nullopt, "hi", std::nullopt, "t1", std::nullopt};
  EXPECT_EQ(records::to_json(plain),
            R"({"id":"c1","author":"me","author_avatar_url":null,"body":"hi","created_at":"t1","updated_at":null})");
  plain.body_html = "<p>hi</p>";
  EXPECT_EQ(records::to_json(plain), R"({"id":"c1","author":"me","author_avatar_url":null,"body":"hi",)"
                                     R"("body_html":"<p>hi</p>","created_at":"t1","updated_at":null})");
  ReviewThread thread;
  thread.id = "t";
  EXPECT_EQ(records::to_json(thread), R"({"id":"t","resolved":false,"path":null,"line":null,"original_line":null,)"
                                      R"("side":null,"diff_hunk":null,"outdated":false,"comments":[],"derived_status":null})");
  PrReviewData data;
  // A negative count must be written as it is, not turned into null or zero.
  data.detail.additions = -1;
  const std::string text = records::to_json(data);
  // Only the start and the end of the long record are pinned. They show that "detail" comes first
  // and that empty lists are written as [] instead of being left out.
  EXPECT_TRUE(text.starts_with(R"({"detail":{"number":0,"url":"","title":"","description":null,)")) << text;
  EXPECT_TRUE(text.ends_with(R"("mergeable":null,"labels":[],"reviewers":[]},"files":[],"threads":[],"checks":[],"checks_error":null,"forge_username":null})"))
      << text;
  EXPECT_NE(text.find(R"("additions":-1)"), std::string::npos);
}

TEST(ForgeRules, TheTransportAsksOnlyOverTls) {
  const ForgeHttp http;
  // The last address is https but names a user, and it gets the same refusal as a wrong scheme.
  // Each request carries a token, so the address has to be checked before the headers can go out.
  for (const char* url : {"http://github.example/api", "ftp://h/x", "file:///etc/passwd", "https://user@h/x"}) {
    auto answer = http.send(HttpRequest{"GET", url, {{"Authorization", "Bearer t"}}, std::nullopt});
    ASSERT_FALSE(answer) << url;
    EXPECT_TRUE(answer.error().starts_with("builder error: URL scheme is not allowed")) << answer.error();
  }
  // A line break inside a header value would begin a new header, here "X: y", so the value is
  // refused and the request fails with an error instead of an answer.
  auto broken = http.send(HttpRequest{"GET", "https://h.zorv/x", {{"Authorization", "Bearer t\r\nX: y"}}, std::nullopt});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("builder error: invalid header value")) << broken.error();
}

// Each GitHub host's REST base and the GraphQL endpoint beside it: the public
// API, GitHub Enterprise Cloud with data residency on "api.<host>", and
// GitHub Enterprise Server under the host's "/api".
TEST(ForgeRules, GitHubApiBasesAndTheirGraphqlEndpoints) {
  struct Case {
    std::string host, rest, graphql;
  };
  // The ".ghe.com" ending is matched without regard to case, while the URL keeps the host's
  // letters as given. It needs a name before it and must stand at the very end, so "ghe.com",
  // "notghe.com" and "octocorp.ghe.com.corp.example" are all treated as Enterprise Server hosts.
  const std::vector<Case> cases{
      {"github.com", "https://api.github.com", "https://api.github.com/graphql"},
      {"octocorp.ghe.com", "https://api.octocorp.ghe.com", "https://api.octocorp.ghe.com/graphql"},
      {"OctoCorp.GHE.com", "https://api.OctoCorp.GHE.com", "https://api.OctoCorp.GHE.com/graphql"},
      {"ghe.example", "https://ghe.example/api/v3", "https://ghe.example/api/graphql"},
      {"ghe.com", "https://ghe.com/api/v3", "https://ghe.com/api/graphql"},
      {"notghe.com", "https://notghe.com/api/v3", "https://notghe.com/api/graphql"},
      {"octocorp.ghe.com.corp.example", "https://octocorp.ghe.com.corp.example/api/v3",
       "https://octocorp.ghe.com.corp.example/api/graphql"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(github_api_base(c.host), c.rest) << c.host;
    // The endpoint is derived from the REST base, not from the host, so both functions have to
    // change together if the form of a base changes.
    EXPECT_EQ(github_graphql_endpoint(github_api_base(c.host)), c.graphql) << c.host;
  }
}

TEST(ForgeRules, GraphqlEndpoints) {
  EXPECT_EQ(github_graphql_endpoint("https://api.github.com"), "https://api.github.com/graphql");
  // "/api/v3" is replaced by "/api/graphql", not extended. A base without that path, as in the
  // next check, gets "/api/graphql" added to the host.
  EXPECT_EQ(github_graphql_endpoint("https://ghe.example/api/v3"), "https://ghe.example/api/graphql");
  EXPECT_EQ(github_graphql_endpoint("https://ghe.example"), "https://ghe.example/api/graphql");
  // An Enterprise host whose name holds the public API's keeps its token.
  EXPECT_EQ(github_graphql_endpoint("https://api.github.company.com/api/v3"),
            "https://api.github.company.com/api/graphql");
}

}  // namespace
}  // namespace quaverlin::forge
