/*
 * Works on a bare repository's `origin` through the git library: picks the stored account to
 * authenticate with, reads the refs origin advertises, and fetches, pushes or deletes refs there.
 * A git exchange follows one order: look up the remote, turn the account into a token lookup,
 * build callbacks over that, and put a deadline in place before the network call. Pushes and
 * deletions share one helper that tells a push failing as a whole from single refs refused. Checks
 * of what origin holds share one listing and compare full ref names, not commits.
 */
#include "migration/remote.hpp"

#include <set>

#include "db/forge_tokens.hpp"
#include "db/handle.hpp"
#include "db/projects.hpp"
#include "environment/credentials.hpp"
#include "environment/fetch_turn.hpp"
#include "environment/remote_callbacks.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_proxy.hpp"
#include "environment/repository.hpp"
#include "forge/oauth_refresh.hpp"
#include "forge/origin_account.hpp"
#include "forge/remote_url.hpp"
#include "migration/repo_paths.hpp"
#include "projects/forge_account.hpp"
#include "projects/origin_forge.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::migration {
namespace {

using environment::GitPtr;

// The context is joined to the library's text as it stands, so a caller's context ends in its own
// ": ", and an empty one leaves the library's text alone.
AppError git_error(std::string_view context, int rc) {
  return AppError::git(std::string(context) + environment::git2_error_text(rc));
}

// Without an account the lookup is empty rather than an error, so reading from origin is still
// tried.
environment::ForgeTokenLookup token_lookup(const std::optional<GitProviderAuth>& auth) {
  if (!auth) return {};
  return environment::account_token(auth->credentials);
}

Result<environment::Repository> open_bare(const std::filesystem::path& bare) {
  auto repo = environment::open_repository(bare);
  if (!repo) return fail(AppError::git("open bare repo " + bare.string() + ": " + repo.error().text()));
  return repo;
}

// The returned pointer frees the remote, but the remote still refers to `repo`, which must stay
// open for as long as the remote is used.
Result<GitPtr<git_remote>> origin_of(git_repository* repo, std::string_view context) {
  git_remote* raw = nullptr;
  if (int rc = git_remote_lookup(&raw, repo, "origin"); rc != 0) return fail(git_error(context, rc));
  return GitPtr<git_remote>(raw);
}

// `library_code`, when given, takes the git library's code of a push that
// failed as a whole (0 otherwise).
Result<void> push_specs(git_repository* repo, const std::vector<std::string>& specs, const GitProviderAuth& auth,
                        std::string_view no_origin, std::string_view failed, std::string_view rejected_word,
                        int* library_code = nullptr) {
  auto remote = origin_of(repo, no_origin);
  if (!remote) return fail(remote.error());
  const auto tokens = token_lookup(auth);
  // A push can succeed as a call while the server refuses single refs. The callbacks gather those
  // refusals here, which is why they are looked at only after the call has returned 0.
  environment::PushRejections rejections;
  // The callbacks draw on this state during the push, so `tokens`, `rejections` and `state` are
  // locals declared ahead of it that outlive the call.
  environment::RemoteCallbackState state(tokens);
  state.rejections = &rejections;
  git_push_options options = GIT_PUSH_OPTIONS_INIT;
  options.callbacks = environment::remote_callbacks(state);
  std::vector<const char*> raw;
  // Only pointers are gathered: the strings stay owned by `specs`, which must not change before
  // the push returns. The cast below is there because git_strarray takes non-const pointers.
  for (const auto& spec : specs) raw.push_back(spec.c_str());
  const git_strarray array{const_cast<char**>(raw.data()), raw.size()};
  // A migrated session's history may be big: no total limit, but an origin
  // gone silent fails the step instead of holding the migration for good.
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit);
  if (int rc = environment::push_in_turn(remote->get(), &array, &options); rc != 0) {
    // The raw code is handed out because the error built from it holds text, and a caller may need
    // to tell one cause from another. Single refs refused by the server leave it untouched.
    if (library_code != nullptr) *library_code = rc;
    return fail(git_error(failed, rc));
  }
  // One refused ref makes the whole result an error, though other refs of the same push may have
  // been accepted. Two refusals with the word "ref(s)" read "remote rejected 2 ref(s): refs/a:
  // <status>; refs/b: <status>".
  const auto refused = rejections.all();
  if (refused.empty()) return {};
  std::string list;
  for (const auto& [ref, status] : refused) {
    if (!list.empty()) list += "; ";
    list += ref + ": " + status;
  }
  return fail(AppError::git("remote rejected " + std::to_string(refused.size()) + " " + std::string(rejected_word) +
                            ": " + list));
}

// The names of the refs origin advertises, in one exchange with it.
Result<std::set<std::string>> origin_ref_names(git_repository* repo, const std::optional<GitProviderAuth>& auth) {
  auto remote = origin_of(repo, "no 'origin' remote in bare repo: ");
  if (!remote) return fail(remote.error());
  const auto tokens = token_lookup(auth);
  environment::RemoteCallbackState state(tokens);
  git_remote_callbacks callbacks = environment::remote_callbacks(state);
  // Only origin's list of refs comes back: a minute is plenty.
  const environment::RemoteDeadline limits(std::chrono::seconds(60));
  // A remote can lack a URL, and a string must not be built from null. The proxy object is a named
  // local because the connect call takes its options by reference.
  const char* url = git_remote_url(remote->get());
  const environment::RemoteProxy proxy(url != nullptr ? url : "");
  if (int rc = git_remote_connect(remote->get(), GIT_DIRECTION_FETCH, &callbacks, &proxy.options(), nullptr);
      rc != 0) {
    return fail(git_error("", rc));
  }
  const git_remote_head** heads = nullptr;
  std::size_t count = 0;
  // The heads and their names belong to the remote, so the names are copied into a set that
  // outlives it. The code is checked after the disconnect, which then happens on both outcomes.
  const int rc = git_remote_ls(&heads, &count, remote->get());
  std::set<std::string> names;
  if (rc == 0) {
    for (std::size_t i = 0; i < count; ++i) names.emplace(heads[i]->name);
  }
  git_remote_disconnect(remote->get());
  if (rc != 0) return fail(git_error("", rc));
  return names;
}

}  // namespace

// Goes from origin's URL to its host, from there to the accounts saved for it, then to one forge
// type and one account of that type. A success holding nothing means no forge or account fitted;
// errors are for an unusable origin or a failing database read. The handle built for the renewal
// borrows `pool` through a shared_ptr without an owner, so dropping the handle does not free the
// pool.
Result<std::optional<GitProviderAuth>> lookup_git_provider_auth(const db::Pool& pool, const std::filesystem::path& bare,
                                                                const std::optional<std::string>& project_id) {
  auto repo = open_bare(bare);
  if (!repo) return fail(repo.error());
  auto remote = origin_of(repo->get(), "no 'origin' remote: ");
  if (!remote) return fail(remote.error());
  const char* url = git_remote_url(remote->get());
  if (url == nullptr) return fail(AppError::git("origin remote has no URL"));
  const auto host = forge::remote_account_host(trim_text(url));
  if (!host) return fail(AppError::git(std::string("cannot extract host from ") + url));
  // The project's row: its recorded account and its configuration's forge,
  // as every other exchange with the project's origin takes them.
  std::optional<db::Project> project;
  if (project_id) {
    auto row = db::fetch_project(pool, *project_id);
    // A project id without a row is treated like no project id at all. Other database errors end
    // the lookup, since going on could choose an account without regard to the recorded one.
    if (row) {
      project = std::move(*row);
    } else if (row.error().code() != error::ErrorCode::not_found) {
      return fail(row.error());
    }
  }
  // A forge served under a path of the host has its accounts saved for that
  // site: they serve the origins below it, the longest path first.
  const auto recorded_id = project ? project->forge_token_id : std::nullopt;
  auto accounts = forge::origin_accounts(pool, recorded_id, *host, trim_text(url));
  if (!accounts) return fail(accounts.error());
  std::optional<config_records::ForgeType> type;
  if (project) {
    type = projects::origin_forge_type(project->path, *host, accounts->recorded, accounts->of_host);
  } else {
    // The host alone is asked first; its accounts count only when it tells no type. No recorded
    // account is passed, as there is no project row to hold one.
    type = forge::forge_of_host(*host);
    if (!type) type = projects::forge_of_accounts(std::nullopt, accounts->of_host);
  }
  if (!type) return std::optional<GitProviderAuth>{};
  // `accounts` is moved from here, so whatever needs it, such as the choice of type above, has to
  // come first.
  auto account = forge::choose_origin_account(std::move(*accounts), *type, *host);
  if (!account) return std::optional<GitProviderAuth>{};
  // The migration is a program of its own, the one writer of its pool: a
  // write lock of its own orders the renewal's writes.
  const db::DbHandle handle{std::shared_ptr<db::Pool>(std::shared_ptr<db::Pool>(), const_cast<db::Pool*>(&pool)),
                            std::make_shared<db::WriteLock>(), nullptr};
  // A renewal that fails (no network) leaves the stored token: what needs
  // origin then waits for a later run, as when origin cannot be reached.
  if (auto fresh = forge::get_fresh_forge_token(handle, account->id, nullptr)) account->token = std::move(fresh->token);
  // The credentials are built after the renewal, so they carry the fresh token when there is one.
  return std::optional<GitProviderAuth>(
      GitProviderAuth{account->forge_type, projects::git_credentials_from_forge_token(*account)});
}

// The name must be written in full, as origin advertises it: "main" does not match
// "refs/heads/main". Each call that gets as far as origin makes a connection of its own.
Result<bool> origin_has_ref(const std::filesystem::path& bare, const std::string& ref_name,
                            const std::optional<GitProviderAuth>& auth) {
  auto repo = open_bare(bare);
  if (!repo) return fail(repo.error());
  auto names = origin_ref_names(repo->get(), auth);
  if (!names) return fail(names.error());
  return names->contains(ref_name);
}

// The iterator owns the names it yields, so they are copied before it is freed. A glob that
// matches nothing gives an empty list, not an error.
Result<std::vector<std::string>> list_refs_matching(git_repository* repo, const std::string& glob) {
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, repo, glob.c_str()); rc != 0) return fail(git_error("", rc));
  GitPtr<git_reference_iterator> iterator(raw);
  std::vector<std::string> names;
  const char* name = nullptr;
  while (git_reference_next_name(&name, iterator.get()) == 0) names.emplace_back(name);
  return names;
}

Result<std::uint64_t> fetch_session_refs_from_origin(const std::filesystem::path& bare, std::string_view sid,
                                                     const std::optional<GitProviderAuth>& auth) {
  auto repo = open_bare(bare);
  if (!repo) return fail(repo.error());
  auto remote = origin_of(repo->get(), "no 'origin' remote in bare repo: ");
  if (!remote) return fail(remote.error());
  const std::string prefix = "refs/quaverlin/sessions/" + std::string(sid) + "/";
  const std::string spec = "+" + prefix + "*:" + prefix + "*";
  const auto tokens = token_lookup(auth);
  environment::RemoteCallbackState state(tokens);
  git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
  options.callbacks = environment::remote_callbacks(state);
  const char* specs[] = {spec.c_str()};
  const git_strarray array{const_cast<char**>(specs), 1};
  // The session's history may be big: no total limit, only silence ends it.
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit);
  if (int rc = environment::fetch_in_turn(remote->get(), &array, &options); rc != 0) {
    return fail(git_error("fetch existing substrate refs from origin: ", rc));
  }
  // Counted from the local repository, so refs that were here before the fetch are included, not
  // just those it brought.
  auto names = list_refs_matching(repo->get(), prefix + "*");
  if (!names) return fail(names.error());
  return static_cast<std::uint64_t>(names->size());
}

Result<void> push_refs_to_origin(git_repository* repo, const std::vector<std::string>& names,
                                 const GitProviderAuth& auth, bool overwrite) {
  std::vector<std::string> specs;
  // "refs/a" becomes "+refs/a:refs/a" when overwriting and "refs/a:refs/a" otherwise; the "+" is
  // what permits a move that is no fast-forward.
  for (const auto& name : names) specs.push_back((overwrite ? "+" : "") + name + ":" + name);
  return push_specs(repo, specs, auth, "no 'origin' remote in bare repo: ", "git push failed: ", "ref(s)");
}

Result<std::uint64_t> push_session_refs_to_origin(git_repository* repo, std::string_view sid,
                                                  const GitProviderAuth& auth, bool overwrite) {
  auto names = list_refs_matching(repo, "refs/quaverlin/sessions/" + std::string(sid) + "/*");
  if (!names) return fail(names.error());
  // A drop's record of the tip it took a line back from stays on this device.
  std::erase_if(*names, [](const std::string& name) { return substrate::is_dropped_tip_ref(name); });
  if (names->empty()) return std::uint64_t{0};
  if (auto pushed = push_refs_to_origin(repo, *names, auth, overwrite); !pushed) return fail(pushed.error());
  return static_cast<std::uint64_t>(names->size());
}

// Filters the local names before asking origin, so a session with nothing left to compare costs no
// connection. A ref counts as present by its name alone, even when origin holds it at another
// commit.
Result<std::vector<std::string>> session_refs_missing_on_origin(git_repository* repo, std::string_view sid,
                                                                const std::optional<GitProviderAuth>& auth) {
  auto names = list_refs_matching(repo, "refs/quaverlin/sessions/" + std::string(sid) + "/*");
  if (!names) return fail(names.error());
  std::erase_if(*names, [](const std::string& name) {
    return substrate::is_dropped_tip_ref(name) || substrate::is_wip_update_line_ref(name);
  });
  if (names->empty()) return names;
  auto advertised = origin_ref_names(repo, auth);
  if (!advertised) return fail(advertised.error());
  std::erase_if(*names, [&](const std::string& name) { return advertised->contains(name); });
  return names;
}

Result<bool> push_new_refs_to_origin(git_repository* repo, const std::vector<std::string>& names,
                                     const GitProviderAuth& auth) {
  if (names.empty()) return true;
  std::vector<std::string> specs;
  // No "+" here: the library then refuses a move that is no fast-forward, and the code below
  // depends on that refusal.
  for (const auto& name : names) specs.push_back(name + ":" + name);
  int code = 0;
  auto pushed =
      push_specs(repo, specs, auth, "no 'origin' remote in bare repo: ", "git push failed: ", "ref(s)", &code);
  // Just this one code means another push came first. A ref refused by the server leaves `code` at
  // 0 and is returned as an error, like a network failure.
  if (!pushed && code == GIT_ENONFASTFORWARD) return false;
  if (!pushed) return fail(pushed.error());
  return true;
}

// The specs are passed on unchanged: in ":refs/a" the empty left side is what asks for the
// deletion. A refused deletion is an error, as with a push.
Result<void> delete_refs_on_origin(git_repository* repo, const std::vector<std::string>& refspecs,
                                   const GitProviderAuth& auth) {
  return push_specs(repo, refspecs, auth, "no 'origin' remote: ", "delete-push failed: ", "delete-push(es)");
}

}  // namespace quaverlin::migration
