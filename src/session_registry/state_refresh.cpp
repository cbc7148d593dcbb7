/*
 * Brings a session's stored transactional row up to date with its worktree and its project's
 * repository, and tells listeners whether the base branch has moved on. A refresh reads the row,
 * merges in what git shows, writes it, runs the behind-base probe and reads the row again, so what
 * it returns includes any base tip the probe stored. The probe also works alone and shares its way
 * of finding the base tip with the commit count, so both measure against the same commit.
 */
#include "session_registry/state_refresh.hpp"

#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

#include "db/projects.hpp"
#include "environment/ahead_behind.hpp"
#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "logging/logger.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_registry/transactional_state.hpp"
#include "substrate/base_tip.hpp"
#include "substrate/line_queries.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::session_registry {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger("quaverlin_lib::acp::session::state"); }

// A stable stand-in head that is no commit: no anchor is derived from it.
std::string fallback_head(std::string_view session_id) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(session_id.data(), session_id.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  // SHA-256 gives 32 bytes, so 64 hex digits; the first 40 are kept, the length of a SHA-1 commit
  // id in hex.
  return hex.substr(0, 40);
}

// Falls back both when the worktree does not open and when its HEAD resolves to nothing, so the
// caller gets a string to compare in either case.
std::string session_head(const fs::path& home, std::string_view session_id) {
  auto repo = environment::open_repository(substrate::worktree::session_worktree_dir(home, session_short_id(session_id)));
  if (repo) {
    if (auto head = environment::get_head_oid(repo->get())) return environment::oid_hex(*head);
  }
  return fallback_head(session_id);
}

// Reads the local remote-tracking ref, so the tip is as old as the last fetch or push that updated
// it.
std::optional<std::string> remote_tip(const fs::path& project, const std::optional<std::string>& branch) {
  if (!branch) return std::nullopt;
  return resolve_commit_oid(project, "refs/remotes/origin/" + *branch);
}

// Where the base stands as the base update replays onto it (base_tips).
std::optional<git_oid> current_base_tip(git_repository* repo, const std::string& base) {
  auto tips = substrate::base_tips(repo, base);
  if (!tips) return std::nullopt;
  return tips->current;
}

std::optional<std::string> base_tip_of(const fs::path& repository, const std::string& base) {
  auto repo = environment::open_repository(repository);
  if (!repo) return std::nullopt;
  auto tip = current_base_tip(repo->get(), base);
  if (!tip) return std::nullopt;
  return environment::oid_hex(*tip);
}

// Without an app snapshot the event is dropped; the probe still returns its payload.
void announce(const SessionManager& manager, const BehindBaseStatusPayload& payload) {
  if (auto app = manager.get_session_snapshot()) events::emit_event(*app, "session:behind_base_status", payload);
}

}  // namespace

Result<std::optional<BehindBaseStatusPayload>> probe_session_behind_base(const SessionManager& manager,
                                                                         const db::SessionRecord& record) {
  auto db = manager.database();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, record.project_id);
  if (!project) return fail(project.error());
  const fs::path path = project->path;
  const std::string base =
      record.base_branch ? *record.base_branch : project_protected_branches(path).development;
  const std::optional<std::string> new_tip = base_tip_of(path, base);
  // A repository that does not open and a base that resolves nowhere both end here: no event is
  // sent and the stored tip stays.
  if (!new_tip) return std::optional<BehindBaseStatusPayload>{};
  auto row = db::fetch_session_transactional_state(*db->pool, record.id);
  if (!row) return fail(row.error());
  const std::optional<std::string> previous = *row ? (*row)->upstream_base_tip_oid : std::nullopt;
  // Starts as not behind. Equal tips, a first probe and a tip the session's line already holds
  // leave it so.
  BehindBaseStatusPayload payload{record.id, false, std::nullopt};
  // With nothing acknowledged yet there is nothing to compare, so the present tip becomes the
  // starting point for later probes.
  if (!previous) {
    (void)db::write_session_upstream_base_tip(*db, record.id, new_tip);
  } else if (*previous == *new_tip) {
  } else if (substrate::descends_from(path, *previous, *new_tip)) {
    // The stored tip is not moved here, so later probes keep reporting the session as behind until
    // the new tip is acknowledged.
    payload = {record.id, true, new_tip};
  } else if (substrate::worktree_line_contains_checkpoint(path, session_short_id(record.id), *new_tip)) {
    (void)db::write_session_upstream_base_tip(*db, record.id, new_tip);
  } else {
    // The tip fails the descent test and is not in the session's line either, as can happen after
    // a base branch is rewritten. The session counts as behind, and the stored tip stays.
    payload = {record.id, true, new_tip};
  }
  announce(manager, payload);
  return std::optional<BehindBaseStatusPayload>(payload);
}

Result<db::SessionTransactionalStateRow> refresh_session_transactional_state(const SessionManager& manager,
                                                                             std::string_view session_id,
                                                                             const fs::path& home) {
  auto record = manager.get_session_state(session_id);
  if (!record) return fail(AppError::not_found("Session not found: " + std::string(session_id)));
  auto db = manager.database();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, record->project_id);
  if (!project) return fail(project.error());
  const fs::path path = project->path;
  const std::string head = session_head(home, session_id);
  // Opened only as a check, before anything is written: an unreadable project ends the refresh
  // here rather than looking like a branch with no remote tip.
  if (auto repo = environment::open_repository(path); !repo) return fail(repo.error());

  auto row = db::fetch_session_transactional_state(*db->pool, session_id);
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::not_found("Session not found: " + std::string(session_id)));
  // A row read back with every state field absent has never been written.
  const auto& stored = **row;
  const bool has_state = stored.publish_anchor_oid || stored.last_seen_remote_oid || stored.current_checkpoint_id ||
                         stored.upstream_base_tip_oid || stored.last_published_checkpoint_id;
  std::optional<std::string> anchor = stored.publish_anchor_oid;
  std::optional<std::string> current = stored.current_checkpoint_id;
  // Only a row never written may gain an anchor: when origin's tip equals the worktree's HEAD,
  // what is committed there is already on origin. Once a field is set, the stored anchor is
  // carried over, even when it is none.
  if (!has_state) {
    const auto tip = remote_tip(path, record->branch_name);
    if (tip && *tip == head) anchor = tip;
  }
  // The worktree's checkpoint wins over the stored one, which stays when the worktree yields none.
  if (auto checkpoint = substrate::worktree_current_checkpoint(home, session_id)) current = checkpoint;
  // A stored base tip rules out the cold start. The probe below stores one as soon as the base
  // resolves, so this is normally tried only on a session's first refreshes.
  if (!current && !stored.upstream_base_tip_oid) {
    std::optional<std::string> candidate = stored.last_published_checkpoint_id;
    if (!candidate) {
      auto legacy = db->pool->fetch_optional(
          "SELECT id FROM session_checkpoints WHERE session_id = ? ORDER BY created_at DESC LIMIT 1", {session_id},
          [](db::Row& r) { return r.text("id"); });
      if (!legacy) return fail(legacy.error());
      candidate = *legacy;
    }
    if (candidate) {
      log()->info("refresh_session_transactional_state: initializing current_checkpoint_id for {} to {} (cold start)",
                  session_id, *candidate);
      current = candidate;
    }
  }
  db::PublishState state;
  state.publish_anchor_oid = anchor;
  state.last_seen_remote_oid = remote_tip(path, record->branch_name);
  // A branch whose remote-tracking ref is gone keeps the tip last seen instead of losing it.
  if (!state.last_seen_remote_oid) state.last_seen_remote_oid = stored.last_seen_remote_oid;
  state.rewrite_state = "clean";
  state.current_checkpoint_id = current;
  if (auto written = db::write_session_publish_state(*db, session_id, state); !written) return fail(written.error());
  // Runs after the write because the probe reads the row for itself. Its failure is only logged,
  // since the refreshed state is already stored.
  if (auto probed = probe_session_behind_base(manager, *record); !probed) {
    log()->debug("Behind-base probe failed for session {}: {}", session_id, probed.error().display());
  }
  auto after = db::fetch_session_transactional_state(*db->pool, session_id);
  if (!after) return fail(after.error());
  if (!*after) {
    return fail(AppError::not_found("Transactional state was updated but not found: " + std::string(session_id)));
  }
  return std::move(**after);
}

// Counts one direction only: with 2 commits of the session's own and 3 new ones on the base, the
// result is 3. A result of 0 cannot tell an up-to-date worktree from one that could not be read.
std::uint32_t count_commits_behind_base(const fs::path& worktree, const std::string& base_branch) {
  auto repo = environment::open_repository(worktree);
  if (!repo) return 0;
  auto head = environment::get_head_oid(repo->get());
  if (!head) return 0;
  const auto base = current_base_tip(repo->get(), base_branch);
  if (!base) return 0;
  auto counts = environment::graph_ahead_behind(repo->get(), *head, *base);
  return counts ? counts->behind : 0;
}

}  // namespace quaverlin::session_registry
