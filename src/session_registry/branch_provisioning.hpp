#pragma once
// Before a session's workspace is made on a branch: what the branch starts
// from is fetched from origin and the project's managed base branches are
// brought in step, so that a new session never starts from a stale base.
// None of this fails the creation: it goes on with what the repository has.

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "environment/credentials.hpp"

namespace quaverlin::session_registry {

// How long the fetch below may take in all: a creation waits on it, and the
// repository's refs serve when origin is slow or out of reach.
inline constexpr std::chrono::seconds kProvisioningFetchLimit{10};

// Fetches the project's base branch candidates and `fetch_name` (without a
// leading "origin/", once) from origin in one fetch within
// kProvisioningFetchLimit, then normalises the managed base refs. `label`
// names the occasion in the log only. `stop` (the program's) ends the fetch
// early, like a silent origin: the refs stay as they were.
void refresh_refs_before_workspace_creation(const std::filesystem::path& repo_path, std::string_view fetch_name,
                                            std::string_view label, const environment::ForgeTokenLookup& tokens,
                                            std::stop_token stop);

// The same for a new session branch: the branch itself when the repository
// has it (origin's or local), else `start_ref`. Returns `branch_name`.
std::string provision_session_branch(const std::filesystem::path& repo_path, const std::string& branch_name,
                                     std::string_view start_ref, std::string_view label,
                                     const environment::ForgeTokenLookup& tokens, std::stop_token stop);

}  // namespace quaverlin::session_registry
