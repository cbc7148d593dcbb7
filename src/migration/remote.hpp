#pragma once
// The migration's exchanges with a project's `origin`: whether it advertises
// a ref, fetching a migrated session's refs, pushing refs and deleting them,
// each authenticated with the stored forge account of origin's host.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "environment/credentials.hpp"
#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::migration {

struct GitProviderAuth {
  std::string forge_type;
  // What pushes and fetches offer origin's host: the account's host and its
  // token, renewed first when it is an OAuth token that is due.
  environment::GitCredentials credentials;
};

// The stored account of origin's host (as accounts are saved for it: an
// ssh:// URL's user and port are no part of it) and of its forge, chosen as
// for every other exchange with the origin of the project `project_id`: the
// forge its configuration names, else the host's name, else its recorded
// account's or the one forge of the host's accounts; the project's recorded
// account when it is of that host and forge, else the first by label whose
// secrets open. An account saved for a path of that host that origin's web
// path begins with ("corp.example/gitlab") comes before the host's own, the
// longest path first. Without a project row, the host and its accounts
// alone decide. Nothing when none matches. Fails when origin's URL names no
// host.
Result<std::optional<GitProviderAuth>> lookup_git_provider_auth(const db::Pool& pool, const std::filesystem::path& bare,
                                                                const std::optional<std::string>& project_id);

Result<bool> origin_has_ref(const std::filesystem::path& bare, const std::string& ref_name,
                            const std::optional<GitProviderAuth>& auth);
// The number of local refs of the session after the fetch.
Result<std::uint64_t> fetch_session_refs_from_origin(const std::filesystem::path& bare, std::string_view sid,
                                                     const std::optional<GitProviderAuth>& auth);
// `overwrite`: origin's refs are set whatever they hold; without it a ref
// only moves forward, and a push that would move one elsewhere fails.
Result<void> push_refs_to_origin(git_repository* repo, const std::vector<std::string>& names,
                                 const GitProviderAuth& auth, bool overwrite = true);
// The number of refs pushed (0 without connecting when there are none).
Result<std::uint64_t> push_session_refs_to_origin(git_repository* repo, std::string_view sid,
                                                  const GitProviderAuth& auth, bool overwrite = true);
// The session's refs that origin does not advertise, read in one exchange
// with origin (none when the session has no refs here). A drop's records of
// the tips it took back and the temporary WIP-update lines stay on this
// device and are never among them.
Result<std::vector<std::string>> session_refs_missing_on_origin(git_repository* repo, std::string_view sid,
                                                                const std::optional<GitProviderAuth>& auth);
// Creates `names` on origin, none forced: a ref origin holds stays as it is.
// False, and nothing pushed, when origin came to hold one of them meanwhile
// at a commit ours does not build on (another push made it first).
Result<bool> push_new_refs_to_origin(git_repository* repo, const std::vector<std::string>& names,
                                     const GitProviderAuth& auth);
// `refspecs` are ":<ref>" deletions.
Result<void> delete_refs_on_origin(git_repository* repo, const std::vector<std::string>& refspecs,
                                   const GitProviderAuth& auth);

// Full names of the refs matching a glob ("*" matches "/" too).
Result<std::vector<std::string>> list_refs_matching(git_repository* repo, const std::string& glob);

}  // namespace quaverlin::migration
