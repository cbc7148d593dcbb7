#pragma once
// Bitbucket's pull requests and repositories as this system's records, and
// the address of one page of a workspace's repositories.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "forge/bitbucket_records.hpp"
#include "forge/forge_records.hpp"
#include "forge/forge_repo.hpp"
#include "forge/repo_records.hpp"

namespace quaverlin::forge {

// "OPEN" reads "open", "MERGED" "merged", "DECLINED" and "SUPERSEDED"
// "closed"; any other text (lower case included) stays as it is.
[[nodiscard]] std::string bitbucket_pull_request_state(std::string state);

// A draft when the answer's "draft" is true; the commits of both ends are
// not used.
[[nodiscard]] PullRequestInfo map_bitbucket_pull_request(bitbucket::PullRequest pr);

// Owner: the workspace's slug, else `full_name` up to its first "/".
// Clone address: the first clone link named exactly "https", else the web
// page. Default branch: "main" without a main branch.
[[nodiscard]] ForgeRepo bitbucket_repo_to_forge_repo(BitbucketRepoItem repo);

// One page of 50, newest update first, narrowed to names holding `search`
// when that is given and not empty (its quotes and backslashes escaped for
// Bitbucket's query language).
[[nodiscard]] std::string bitbucket_repository_search_url(std::string_view workspace, std::uint32_t page,
                                                          const std::optional<std::string>& search);

}  // namespace quaverlin::forge
