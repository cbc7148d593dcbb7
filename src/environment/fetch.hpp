#pragma once
// Fetching from the remotes of a repository.

#include <string>
#include <vector>

#include "environment/credentials.hpp"
#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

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
// fetches nothing.
Result<void> fetch_branches_from_origin(git_repository* repo, const std::vector<std::string>& branches,
                                        const ForgeTokenLookup& tokens, bool forced = false);

Result<void> fetch_branch_from_origin(git_repository* repo, const std::string& branch, const ForgeTokenLookup& tokens);

}  // namespace quaverlin::environment
