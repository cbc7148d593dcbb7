#pragma once
// The pull-request reads of a connected forge client: one pull request's
// state, a repository's list, the detail with its reviewers, the changed
// files with their patches, and the signed-in account's name.
//
// Each read that needs several requests sends them at once and looks at the
// answers when all have come. Only the main request can fail the read; a
// secondary one that fails (reviews, statistics, approvals) leaves its share
// empty and is logged once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "forge/forge_client.hpp"
#include "forge/forge_records.hpp"

namespace quaverlin::forge {

namespace github {
struct PullRequest;
}
namespace gitlab {
struct MergeRequest;
struct Diff;
}
namespace bitbucket {
struct PullRequest;
}

inline constexpr std::string_view kPullRequestLogTarget = "quaverlin_lib::domain::pull_requests";

enum class PullRequestListState { open, closed, all };

// The longest web address of a pull request that is kept.
inline constexpr std::size_t kMaxPullRequestUrlBytes = 4096;

// Whether a forge's web address of a pull request may be stored and shown
// as a link: an absolute http(s) URL (one `http_fetch::url_origin` reads) of
// at most kMaxPullRequestUrlBytes, without spaces or control bytes.
[[nodiscard]] bool is_pull_request_web_url(std::string_view url);
// The states a pull request is stored with: "open", "closed", "merged", and
// GitLab's own "opened" and "locked".
[[nodiscard]] bool is_known_pull_request_state(std::string_view state);

// One forge's pull-request answer as the shared record (a merged GitHub pull
// request reads "merged"; Bitbucket's states in lower case). A web address
// that fails its check is left empty; an unknown state refuses the answer.
[[nodiscard]] Result<PullRequestInfo> pull_request_info(github::PullRequest&& pr);
[[nodiscard]] Result<PullRequestInfo> pull_request_info(gitlab::MergeRequest&& mr);
[[nodiscard]] Result<PullRequestInfo> pull_request_info(bitbucket::PullRequest&& pr);

// Whether a pull request's head lies in another repository than its base, by
// the repositories (records with a `full_name`) the forge named for each: a
// head repository given as null (a fork deleted since) is another one; one
// not given at all tells nothing, and the head then counts as the base's own.
template <class Repository>
[[nodiscard]] bool head_in_other_repository(const std::optional<std::optional<Repository>>& head,
                                            const std::optional<std::optional<Repository>>& base) {
  if (!head || !base) return false;
  if (!*head || !*base) return true;
  return (*head)->full_name != (*base)->full_name;
}

// "all" and "closed" exactly; anything else, or nothing, is open.
[[nodiscard]] PullRequestListState parse_pull_request_list_state(const std::optional<std::string>& text);

// A merged pull request reads "merged" on every forge (GitHub's own word is
// "closed" with a merge time beside it).
Result<PullRequestInfo> forge_get_pull_request(const ForgeClient& client, std::int64_t number);

// Most recently updated first, read to the end up to kMaxListEntries. An
// entry `pull_request_info` refuses is left out (and logged).
Result<Paged<PullRequestInfo>> forge_list_pull_requests(const ForgeClient& client, PullRequestListState state);

// Its web address and state checked as `pull_request_info` checks them.
Result<PullRequestDetail> forge_get_pull_request_detail(const ForgeClient& client, std::int64_t number);

// Bitbucket's files are its diffstat with the patches of its whole diff: a
// failure of either fails the read.
Result<std::vector<PullRequestFile>> forge_list_pull_request_files(const ForgeClient& client, std::int64_t number);
// GitLab's diffs of a merge request (or of one of its versions) as its files.
[[nodiscard]] std::vector<PullRequestFile> gitlab_pull_request_files(std::vector<gitlab::Diff>&& diffs);

Result<std::string> forge_get_current_username(const ForgeClient& client);

// The per-file patches of a unified diff, in order, each keyed by its file's
// path: the name of its "+++ b/" line (of its "--- a/" line for a deleted
// file), else the new name of its "diff --git " header; names git quotes
// ("b/caf\303\251.md") are read unquoted.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> split_unified_diff_by_file(std::string_view diff);

// Added and deleted lines of a diff, in one pass: its lines starting "+" or
// "-" from its first hunk on (the file headers before it count for nothing),
// which for hunks whose line counts add up is the count by hunk.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> count_diff_lines(std::string_view diff);

}  // namespace quaverlin::forge
