#pragma once
// A pull request's review threads with their comments, on every forge, and
// the review status a thread's replies give it through their end markers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/app_error.hpp"
#include "forge/bitbucket_records.hpp"
#include "forge/forge_client.hpp"
#include "forge/forge_records.hpp"
#include "forge/github_records.hpp"
#include "forge/gitlab_records.hpp"
#include "json/value.hpp"

namespace quaverlin::forge {

inline constexpr std::string_view kReadyMarker = "(t:ready)";
inline constexpr std::string_view kDoneMarker = "(t:done)";

// The GraphQL document that reads which review threads are resolved, one
// page of 100 threads at a time (variables owner, name, number, cursor).
[[nodiscard]] std::string_view review_threads_query();

// GitHub's GraphQL endpoint for a REST API base.
[[nodiscard]] std::string github_graphql_endpoint(std::string_view api_base);

// The node id of each thread's first comment to whether the thread is
// resolved, every page read (up to kMaxListEntries threads, kMaxListPages
// pages, and no cursor followed twice).
Result<std::unordered_map<std::string, bool>> github_fetch_review_threads_graphql(const GitHubClient& client,
                                                                                 std::int64_t number);

// One page of that answer: the resolution of each thread whose first
// comment has an id, added to `out`; how many threads the page held; and
// the cursor of the next page when the answer says there is one.
struct ReviewThreadPage {
  std::size_t threads = 0;
  std::optional<std::string> next_cursor;
};
ReviewThreadPage read_review_thread_page(const json::Value& answer, std::unordered_map<std::string, bool>& out);

// A comment without a user (its account deleted since) is by "ghost", as
// GitHub shows it, with no avatar.
[[nodiscard]] ReviewComment map_github_review_comment(github::ReviewComment comment);
[[nodiscard]] ReviewComment map_bitbucket_comment(bitbucket::Comment comment);

// GitLab: a discussion is a review thread on the diff when its first note is
// a "DiffNote" (exactly); a note is a comment without HTML.
[[nodiscard]] bool is_gitlab_diff_discussion(const gitlab::Discussion& discussion);
[[nodiscard]] ReviewComment map_gitlab_note(gitlab::Note note);
// The thread of a diff discussion: resolved when every resolvable note is
// (system notes, never resolvable, aside), or, where no note is resolvable,
// when every note is; placed by its first note's position, its comments all
// of its notes in order.
[[nodiscard]] ReviewThread map_gitlab_discussion(gitlab::Discussion discussion);

// The threads in the order of their first comments; `derived_status` unset.
// GitHub reads the comments and the resolution together; a failed
// resolution read leaves every thread unresolved (and is logged).
Result<std::vector<ReviewThread>> forge_list_review_threads(const ForgeClient& client, std::int64_t number);

// Sets `derived_status`: completed when resolved or when the newest comment
// of anyone but `pr_author` ends with "(t:done)"; ready for review when the
// newest comment is the author's and ends with "(t:ready)"; else open.
void detect_thread_marker_state(ReviewThread& thread, std::string_view pr_author);

}  // namespace quaverlin::forge
