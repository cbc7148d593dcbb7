#pragma once
// Bringing the substrate refs other devices pushed to origin into the local
// bare repository: fetched into a private staging namespace, then merged
// with the local refs by ancestry. A local line that diverged from origin's
// survives under a new line id, and a worktree on it follows it; a line a
// base update rewrote stays as it is while origin holds the tip it replaced;
// the session's publish records go only forward, never back to an older
// publish origin still holds.
#include <filesystem>
#include <string>

#include "environment/credentials.hpp"
#include "environment/git_library.hpp"

namespace quaverlin::substrate {

// Success also when there is nothing to fetch from; the error text otherwise.
std::expected<void, std::string> fetch_substrate_refs(const std::filesystem::path& bare, const std::string& clone_url,
                                                      const environment::ForgeTokenLookup& tokens);

std::expected<void, std::string> reconcile_session_refs(git_repository* repo, const std::string& staging_root);
std::expected<void, std::string> reconcile_lifecycle_refs(git_repository* repo, const std::string& lifecycle_root);
std::expected<std::string, std::string> mint_line_ref(git_repository* repo, std::string_view sid, const git_oid& commit);
// Whether the worktree was on `old_line` and now is on `new_line`.
std::expected<bool, std::string> keep_worktree_on_line(git_repository* repo, std::string_view sid,
                                                       const std::string& old_line, const std::string& new_line);
std::expected<void, std::string> delete_refs_under(git_repository* repo, const std::string& prefix);

}  // namespace quaverlin::substrate
