#include "substrate/bare_fetch.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "environment/credentials.hpp"
#include "environment/fetch_turn.hpp"
#include "environment/remote_callbacks.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/guard_hook.hpp"
#include "substrate/ids.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"

namespace quaverlin::substrate {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::git2_error_text;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::substrate::bare_fetch";

struct Staged {
  std::string staged;
  std::string local;
  git_oid remote;
};

template <class Visit>
int each_direct_ref(git_repository* repo, const std::string& glob, Visit visit) {
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, repo, glob.c_str()); rc != 0) return rc;
  GitPtr<git_reference_iterator> it(raw);
  git_reference* ref = nullptr;
  int rc = 0;
  while ((rc = git_reference_next(&ref, it.get())) != GIT_ITEROVER) {
    if (rc != 0) continue;
    GitPtr<git_reference> owned(ref);
    const git_oid* target = git_reference_target(ref);
    if (target != nullptr) visit(std::string(git_reference_name(ref)), *target);
  }
  return 0;
}

// Proper ancestry: a commit does not descend from itself; failures count as no.
bool descends_from(git_repository* repo, const git_oid& a, const git_oid& b) {
  if (git_oid_equal(&a, &b)) return false;
  return git_graph_descendant_of(repo, &a, &b) == 1;
}

// Whether the local line is a base update's rewrite of origin's line at
// `remote`: the update archived that tip before it moved the line on, and its
// push (or the session's next one) forces origin's line over the archived
// tip. Until origin takes it, the two only look divergent.
bool rewrote_remote_tip(git_repository* repo, const std::string& line, const git_oid& remote) {
  const auto archive = publish::base_update_archive_ref_name(line, environment::oid_hex(remote));
  if (!archive) return false;
  git_oid archived{};
  return git_reference_name_to_id(&archived, repo, archive->c_str()) == 0 && git_oid_equal(&archived, &remote);
}

// Whether origin replaced the local line's tip: origin keeps a base update's
// archive of exactly that tip (another device's update rewrote the line
// there). The local line holds nothing the rewrite lacks, and following it
// leaves no copy of the replaced tip to come back as a line of its own.
bool origin_replaced_tip(git_repository* repo, const std::string& staged_prefix, const std::string& line,
                         const git_oid& local) {
  const auto archive = publish::base_update_archive_ref_name(line, environment::oid_hex(local));
  if (!archive || !archive->starts_with(kSessionsPrefix)) return false;
  const std::string staged = staged_prefix + archive->substr(kSessionsPrefix.size());
  git_oid archived{};
  return git_reference_name_to_id(&archived, repo, staged.c_str()) == 0 && git_oid_equal(&archived, &local);
}

// `published` and `publish-log` are the session's record of its publishes.
enum class Kind { meta, line, record, other };

Kind kind_of(std::string_view local) {
  auto rest = local.substr(kSessionsPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return Kind::other;
  const auto tail = rest.substr(slash);
  if (tail == "/meta") return Kind::meta;
  if (tail == "/published" || tail == "/publish-log") return Kind::record;
  if (tail.starts_with("/lines/")) {
    const auto line = tail.substr(7);
    if (!line.empty() && line.find('/') == std::string_view::npos) return Kind::line;
  }
  return Kind::other;
}

// Whether origin's copy of a publish record was written after this
// device's, so that the fetch may take it. The log is a chain, each publish's
// entry on the one before: origin's is later only when it descends from the
// local one. `published` goes with the log that recorded it: origin's is
// later when origin's log holds every publish recorded here and one more (a
// publish of an older checkpoint, after a drop, also moves it on); without
// a log to tell (an import moves it alone), when it descends from the local
// one. Anything else keeps the local record: it may be a publish origin has
// not taken yet (an origin that refuses the program's refs takes the branch
// alone), and the next push of the session's refs offers it again; taking
// origin's would make an older checkpoint the published one here. A record
// both devices wrote without seeing the other's is kept here too, as a
// divergent meta is: nothing recorded here is lost.
bool origin_record_is_later(git_repository* repo, std::string_view local_name, const git_oid& local,
                            const git_oid& remote, const std::optional<git_oid>& local_log,
                            const std::optional<git_oid>& remote_log) {
  if (!local_name.ends_with("/published")) return descends_from(repo, remote, local);
  if (remote_log && !local_log) return true;
  if (remote_log && local_log && !git_oid_equal(&*remote_log, &*local_log)) {
    return descends_from(repo, *remote_log, *local_log);
  }
  if (local_log && !remote_log) return false;
  return descends_from(repo, remote, local);
}

// The session's worktree, opened; none when it has none (or it cannot be
// opened).
std::optional<environment::Repository> open_session_worktree(git_repository* repo, std::string_view sid) {
  git_worktree* raw = nullptr;
  if (git_worktree_lookup(&raw, repo, std::string(sid).c_str()) != 0) return std::nullopt;
  GitPtr<git_worktree> wt(raw);
  git_repository* wt_raw = nullptr;
  if (git_repository_open_from_worktree(&wt_raw, wt.get()) != 0) return std::nullopt;
  return environment::Repository(wt_raw);
}

bool worktree_on_line(git_repository* repo, std::string_view sid, const std::string& line) {
  auto wt_repo = open_session_worktree(repo, sid);
  if (!wt_repo) return false;
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, wt_repo->get(), "HEAD") != 0) return false;
  GitPtr<git_reference> owned(head);
  return git_reference_type(head) == GIT_REFERENCE_SYMBOLIC && line == git_reference_symbolic_target(head);
}

// Writes `name` at `target` only if it still holds `expected` (absent:
// only if it does not exist yet).
int set_ref(git_repository* repo, const std::string& name, const git_oid& target, const git_oid* expected,
            const char* message) {
  git_reference* ref = nullptr;
  const int rc = expected ? git_reference_create_matching(&ref, repo, name.c_str(), &target, 1, expected, message)
                          : git_reference_create(&ref, repo, name.c_str(), &target, 0, message);
  git_reference_free(ref);
  return rc;
}

std::expected<void, std::string> git_failure(int rc) { return std::unexpected(git2_error_text(rc)); }

// Moves the session worktree's HEAD from `from` to `to` only while it is still
// on `from`: false when there is no worktree or it is on something else.
std::expected<bool, std::string> switch_worktree_line(git_repository* repo, std::string_view sid,
                                                      const std::string& from, const std::string& to,
                                                      const char* message) {
  auto wt_repo = open_session_worktree(repo, sid);
  if (!wt_repo) return false;
  git_reference* head = nullptr;
  const int rc =
      git_reference_symbolic_create_matching(&head, wt_repo->get(), "HEAD", to.c_str(), 1, from.c_str(), message);
  git_reference_free(head);
  if (rc == GIT_EMODIFIED || rc == GIT_ENOTFOUND) return false;
  if (rc != 0) return std::unexpected(git2_error_text(rc));
  return true;
}

// Deletes `name` if it still points at `target`.
void delete_ref_at(git_repository* repo, const std::string& name, const git_oid& target) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, repo, name.c_str()) != 0) return;
  GitPtr<git_reference> owned(ref);
  const git_oid* at = git_reference_target(ref);
  if (at != nullptr && git_oid_equal(at, &target)) (void)git_reference_delete(ref);
}

int fetch(git_remote* remote, const std::vector<std::string>& refspecs, const environment::ForgeTokenLookup& tokens) {
  environment::RemoteCallbackState state(tokens);
  git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
  options.callbacks = environment::remote_callbacks(state);
  options.prune = GIT_FETCH_NO_PRUNE;
  std::vector<const char*> specs;
  for (const auto& s : refspecs) specs.push_back(s.c_str());
  const git_strarray array{const_cast<char**>(specs.data()), specs.size()};
  return environment::fetch_in_turn(remote, &array, &options);
}

}  // namespace

std::expected<std::string, std::string> mint_line_ref(git_repository* repo, std::string_view sid, const git_oid& commit) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = line_ref_name(sid, new_short_sid());
    git_oid existing{};
    if (git_reference_name_to_id(&existing, repo, name.c_str()) == 0) continue;
    // Created without overwriting: a name taken meanwhile is never reused.
    if (int rc = set_ref(repo, name, commit, nullptr, "substrate fetch: split local divergent line"); rc != 0) {
      if (rc == GIT_EEXISTS) continue;
      return std::unexpected(git2_error_text(rc));
    }
    return name;
  }
  return std::unexpected(std::string("failed to mint a unique substrate line ref after 16 attempts"));
}

std::expected<bool, std::string> keep_worktree_on_line(git_repository* repo, std::string_view sid,
                                                       const std::string& old_line, const std::string& new_line) {
  return switch_worktree_line(repo, sid, old_line, new_line, "substrate fetch: keep worktree on local divergent line");
}

std::expected<void, std::string> delete_refs_under(git_repository* repo, const std::string& prefix) {
  std::vector<std::string> names;
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, repo, (prefix + "/*").c_str()); rc != 0) return git_failure(rc);
  {
    GitPtr<git_reference_iterator> it(raw);
    const char* name = nullptr;
    int rc = 0;
    while ((rc = git_reference_next_name(&name, it.get())) != GIT_ITEROVER) {
      if (rc == 0) names.emplace_back(name);
    }
  }
  for (const auto& name : names) {
    git_reference* ref = nullptr;
    if (git_reference_lookup(&ref, repo, name.c_str()) != 0) continue;
    GitPtr<git_reference> owned(ref);
    if (int rc = git_reference_delete(ref); rc != 0) return git_failure(rc);
  }
  return {};
}

std::expected<void, std::string> reconcile_session_refs(git_repository* repo, const std::string& staging_root) {
  const std::string staged_prefix = staging_root + "/sessions/";
  std::vector<Staged> staged;
  if (int rc = each_direct_ref(repo, staged_prefix + "*",
                               [&](std::string name, const git_oid& id) {
                                 const auto at = name.find(staged_prefix);
                                 std::string local = name;
                                 local.replace(at, staged_prefix.size(), kSessionsPrefix);
                                 // A drop's records are this device's own: one
                                 // origin holds (no device pushes them) neither
                                 // plants nor moves one here.
                                 if (is_dropped_tip_ref(local)) return;
                                 staged.push_back({std::move(name), std::move(local), id});
                               });
      rc != 0) {
    return git_failure(rc);
  }
  // One session's refs in one run: its lock and its log as they were are
  // taken once for all of them.
  std::ranges::sort(staged, {}, &Staged::local);
  const fs::path common_dir = environment::git_text(git_repository_commondir(repo));
  // Each ref is read and moved under its session's write lock, as the
  // session's writers do: a line is read, split and moved as one step (a
  // checkpoint or a restore must not land between the worktree's switch and
  // the move), and a meta moved between a writer's read and its write would
  // fail that write's check. Kept over a run of one session's refs; one
  // session's lock at a time.
  std::optional<SessionWriteLock> session_lock;
  std::string locked_sid;
  // The session's publish log as it was before this fetch touched any of
  // the session's refs: its `published` is weighed against that, whether
  // the log was moved, created or left as it was, and whichever comes first.
  std::optional<git_oid> log_before;
  for (const auto& s : staged) {
    const Kind kind = kind_of(s.local);
    if (std::string sid = sid_of_session_ref(s.local); sid != locked_sid || !session_lock) {
      session_lock.reset();
      locked_sid.clear();
      log_before.reset();
      if (!sid.empty()) {
        auto taken = SessionWriteLock::acquire(common_dir, sid);
        if (!taken) return std::unexpected(taken.error().text());
        session_lock.emplace(std::move(*taken));
        log_before = environment::resolve_ref_oid(repo, publish_log_ref_name(sid));
        locked_sid = std::move(sid);
      }
    }
    git_oid local{};
    const int lookup = git_reference_name_to_id(&local, repo, s.local.c_str());
    if (lookup != 0 && lookup != GIT_ENOTFOUND) return git_failure(lookup);
    const bool exists = lookup == 0;
    if (kind == Kind::record && exists) {
      if (git_oid_equal(&local, &s.remote)) continue;
      const std::string log = publish_log_ref_name(sid_of_session_ref(s.local));
      const auto remote_log =
          environment::resolve_ref_oid(repo, staged_prefix + log.substr(kSessionsPrefix.size()));
      if (!origin_record_is_later(repo, s.local, local, s.remote, log_before, remote_log)) {
        if (!descends_from(repo, local, s.remote)) {
          logging::logger(kLogTarget)->warn("substrate bare-fetch: keeping local record {}: origin's is not later",
                                            s.local);
        }
        continue;
      }
      if (int rc = set_ref(repo, s.local, s.remote, &local, "substrate fetch: update publish record from remote");
          rc != 0) {
        return git_failure(rc);
      }
      continue;
    }
    if (kind == Kind::other || kind == Kind::record) {
      if (exists && git_oid_equal(&local, &s.remote)) continue;
      if (int rc = set_ref(repo, s.local, s.remote, exists ? &local : nullptr,
                           "substrate fetch: update non-line session ref from remote");
          rc != 0) {
        return git_failure(rc);
      }
      continue;
    }
    if (!exists) {
      const char* message = kind == Kind::meta ? "substrate fetch: create meta ref from remote"
                                               : "substrate fetch: create line ref from remote";
      if (int rc = set_ref(repo, s.local, s.remote, nullptr, message); rc != 0) return git_failure(rc);
      continue;
    }
    if (git_oid_equal(&local, &s.remote) || descends_from(repo, local, s.remote)) continue;
    // Splitting it off would undo the update: the line would go back to the
    // tip it replaced, the rewrite to a line of its own, and the update's
    // push would then find nothing to deliver.
    if (kind == Kind::line && rewrote_remote_tip(repo, s.local, s.remote)) continue;
    if (kind == Kind::line && publish::origin_holds_dropped_tip(repo, s.local, local, s.remote)) continue;
    const bool fast_forward = descends_from(repo, s.remote, local);
    const std::string sid = kind == Kind::line ? sid_of_session_ref(s.local) : std::string();
    // A worktree on the line still holds the replaced tip's files: it is
    // kept on a line of its own, as for any divergence.
    if (kind == Kind::line && !fast_forward && origin_replaced_tip(repo, staged_prefix, s.local, local) &&
        !worktree_on_line(repo, sid, s.local)) {
      if (int rc = set_ref(repo, s.local, s.remote, &local, "substrate fetch: follow origin's rewrite of the line");
          rc != 0) {
        return git_failure(rc);
      }
      continue;
    }
    if (kind == Kind::meta) {
      if (fast_forward) {
        if (int rc = set_ref(repo, s.local, s.remote, &local, "substrate fetch: fast-forward meta ref from remote");
            rc != 0) {
          return git_failure(rc);
        }
      } else {
        logging::logger(kLogTarget)->warn("substrate bare-fetch: keeping local divergent meta ref {} over remote update",
                                          s.local);
      }
      continue;
    }
    std::string minted;
    bool head_moved = false;
    if (!fast_forward || worktree_on_line(repo, sid, s.local)) {
      auto made = mint_line_ref(repo, sid, local);
      if (!made) return std::unexpected(made.error());
      minted = std::move(*made);
      auto kept = keep_worktree_on_line(repo, sid, s.local, minted);
      if (!kept) return std::unexpected(kept.error());
      head_moved = *kept;
    }
    const char* message = fast_forward ? "substrate fetch: fast-forward line ref from remote"
                                       : "substrate fetch: preserve remote divergent line";
    if (int rc = set_ref(repo, s.local, s.remote, &local, message); rc != 0) {
      // The line did not move: the worktree goes back on it, and the split-off
      // copy of its tip goes while the line still holds that tip and no
      // worktree is left on the copy.
      if (!minted.empty()) {
        const bool back = !head_moved || switch_worktree_line(repo, sid, minted, s.local,
                                                              "substrate fetch: line did not move; worktree back on it")
                                             .value_or(false);
        git_oid now{};
        if (back && git_reference_name_to_id(&now, repo, s.local.c_str()) == 0 && git_oid_equal(&now, &local)) {
          delete_ref_at(repo, minted, local);
        }
      }
      return git_failure(rc);
    }
  }
  return {};
}

std::expected<void, std::string> reconcile_lifecycle_refs(git_repository* repo, const std::string& lifecycle_root) {
  std::map<std::string, git_oid> remote;
  if (int rc = each_direct_ref(repo, lifecycle_root + "/*",
                               [&](const std::string& name, const git_oid& id) {
                                 const std::string users = lifecycle_root + "/users/";
                                 const std::string deleted = lifecycle_root + "/deleted/";
                                 if (name.starts_with(users)) {
                                   remote["refs/quaverlin/users/" + name.substr(users.size())] = id;
                                 } else if (name.starts_with(deleted)) {
                                   remote["refs/quaverlin/deleted/" + name.substr(deleted.size())] = id;
                                 }
                               });
      rc != 0) {
    return git_failure(rc);
  }
  for (const auto& [name, id] : remote) {
    git_reference* ref = nullptr;
    const int lookup = git_reference_lookup(&ref, repo, name.c_str());
    GitPtr<git_reference> owned(ref);
    if (lookup != 0 && lookup != GIT_ENOTFOUND) continue;
    if (lifecycle::has_pending_lifecycle_delete(repo, name)) {
      if (lookup == 0) {
        if (int rc = git_reference_delete(ref); rc != 0) return git_failure(rc);
      }
      continue;
    }
    if (!lifecycle::has_pending_lifecycle_set(repo, name)) {
      git_reference* written = nullptr;
      if (int rc = git_reference_create(&written, repo, name.c_str(), &id, 1,
                                        "substrate fetch: update lifecycle ref from remote");
          rc != 0) {
        return git_failure(rc);
      }
      git_reference_free(written);
      continue;
    }
    if (lookup == 0 && git_reference_target(ref) != nullptr && git_oid_equal(git_reference_target(ref), &id)) {
      (void)lifecycle::drop_pending_lifecycle_set(repo, name);
    }
  }
  for (const char* glob : {"refs/quaverlin/users/*", "refs/quaverlin/deleted/*"}) {
    std::vector<std::string> local;
    if (int rc = each_direct_ref(repo, glob, [&](std::string name, const git_oid&) { local.push_back(std::move(name)); });
        rc != 0) {
      return git_failure(rc);
    }
    for (const auto& name : local) {
      if (remote.contains(name) || lifecycle::has_pending_lifecycle_set(repo, name)) continue;
      git_reference* ref = nullptr;
      if (git_reference_lookup(&ref, repo, name.c_str()) != 0) continue;
      GitPtr<git_reference> owned(ref);
      if (int rc = git_reference_delete(ref); rc != 0) return git_failure(rc);
    }
  }
  const std::string delete_prefix = "refs/quaverlin/outbox/lifecycle/delete/";
  std::vector<std::string> done;
  if (int rc = each_direct_ref(repo, delete_prefix + "*",
                               [&](std::string name, const git_oid&) {
                                 if (!remote.contains("refs/" + name.substr(delete_prefix.size()))) done.push_back(name);
                               });
      rc != 0) {
    return git_failure(rc);
  }
  for (const auto& name : done) {
    git_reference* ref = nullptr;
    if (git_reference_lookup(&ref, repo, name.c_str()) != 0) continue;
    GitPtr<git_reference> owned(ref);
    if (int rc = git_reference_delete(ref); rc != 0) return git_failure(rc);
  }
  return {};
}

std::expected<void, std::string> fetch_substrate_refs(const fs::path& bare, const std::string& clone_url,
                                                      const environment::ForgeTokenLookup& tokens) {
  std::error_code ec;
  if (!fs::exists(bare, ec)) return {};
  auto logger = logging::logger(kLogTarget);
  auto repo = environment::open_repository(bare);
  if (!repo) {
    logger->debug("substrate bare-fetch: skip {} (open failed: {})", bare.string(), repo.error().text());
    return {};
  }
  if (auto hook = install_reference_transaction_hook(bare); !hook) {
    logger->warn("substrate bare-fetch: failed to install reference-transaction hook in {}: {}", bare.string(),
                 hook.error().text());
  }
  git_remote* raw = nullptr;
  if (git_remote_lookup(&raw, repo->get(), "origin") == 0) {
    const std::string url(environment::git_text(git_remote_url(raw)));
    if (url != clone_url) {
      logger->debug("substrate bare-fetch: origin url drift ({} vs project's {}); honoring user-set remote and fetching against it",
                    environment::redact_url_credentials(url), environment::redact_url_credentials(clone_url));
    }
    git_remote_free(raw);
  } else if (int rc = git_remote_create(&raw, repo->get(), "origin", clone_url.c_str()); rc != 0) {
    logger->debug("substrate bare-fetch: skip {} (ensure_origin: {})", bare.string(), git2_error_text(rc));
    return {};
  } else {
    git_remote_free(raw);
  }
  if (int rc = git_remote_lookup(&raw, repo->get(), "origin"); rc != 0) {
    logger->debug("substrate bare-fetch: skip {} (no origin: {})", bare.string(), git2_error_text(rc));
    return {};
  }
  GitPtr<git_remote> remote(raw);
  const std::string root = "refs/quaverlin/incoming/" + new_short_sid();
  if (int rc = fetch(remote.get(), {fmt::format("+refs/quaverlin/sessions/*:{}/sessions/*", root)}, tokens); rc != 0) {
    const std::string error = git2_error_text(rc);
    logger->debug("substrate bare-fetch: fetch failed on {}: {}", bare.string(), error);
    return std::unexpected(error);
  }
  if (auto r = reconcile_session_refs(repo->get(), root); !r) {
    (void)delete_refs_under(repo->get(), root);
    return std::unexpected(fmt::format("substrate session ref reconcile failed: {}", r.error()));
  }
  (void)delete_refs_under(repo->get(), root);
  const std::string lifecycle = root + "/lifecycle";
  if (int rc = fetch(remote.get(),
                     {fmt::format("+refs/quaverlin/users/*:{}/users/*", lifecycle),
                      fmt::format("+refs/quaverlin/deleted/*:{}/deleted/*", lifecycle)},
                     tokens);
      rc != 0) {
    logger->debug("substrate bare-fetch: lifecycle fetch failed on {}: {}", bare.string(), git2_error_text(rc));
    (void)delete_refs_under(repo->get(), root);
    return {};
  }
  auto reconciled = reconcile_lifecycle_refs(repo->get(), lifecycle);
  (void)delete_refs_under(repo->get(), root);
  if (!reconciled) return std::unexpected(fmt::format("substrate lifecycle ref reconcile failed: {}", reconciled.error()));
  return {};
}

}  // namespace quaverlin::substrate
