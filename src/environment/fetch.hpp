#pragma once
// Fetching from the remotes of a repository.

#include <string>
#include <vector>

#include "environment/credentials.hpp"
#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// Every fetch below leaves pruning to itself, never to the repository's
// configuration: once a fetch of origin succeeded, each remote-tracking
// branch "refs/remotes/origin/<b>" that the fetch maps from
// "refs/heads/<b>" goes when origin no longer lists that branch (and still
// points where it did before the fetch). Nothing outside
// "refs/remotes/origin/" is ever pruned (local branches, tags, the system's
// own refs, other remotes' tracking refs), origin/HEAD is left as it is, and
// a fetch that failed, or whose answer named no branch at all, prunes
// nothing.

// Fetches every configured remote with its own refspecs, each with a fresh
// credentials answer. A remote that can't be found or fetched is logged and
// the others are still fetched; the call fails with "Failed to list remotes:
// {}", with "Failed to fetch remote 'origin': {}" when origin was not
// fetched, and with "Failed to fetch any remote: {}" when there is no origin
// and no remote was fetched. No remote at all is nothing to fetch.
Result<void> fetch_all_remotes(git_repository* repo, const ForgeTokenLookup& tokens);

// Fetches refs/heads/<b> into refs/remotes/origin/<b> for each branch, in one
// fetch, without forcing unless `forced` (a remote-tracking branch then
// follows origin's even where its history was rewritten); an empty list
// fetches nothing. Of the tracking branches, only those of the named
// branches can be pruned.
Result<void> fetch_branches_from_origin(git_repository* repo, const std::vector<std::string>& branches,
                                        const ForgeTokenLookup& tokens, bool forced = false);

Result<void> fetch_branch_from_origin(git_repository* repo, const std::string& branch, const ForgeTokenLookup& tokens);

}  // namespace quaverlin::environment
