// The migration of one local legacy session: its details, its project's bare
// repository, the protection tests, an earlier migration found locally or on
// origin, the conversion by shape, then the split of its legacy rows.
#include <system_error>

#include "db/cli_session_ids.hpp"
#include "environment/credentials.hpp"
#include "environment/repository.hpp"
#include "ids/short_sid.hpp"
#include "json/parse.hpp"
#include "migration/chain.hpp"
#include "migration/codex_history.hpp"
#include "migration/legacy_sql.hpp"
#include "migration/line_tips.hpp"
#include "migration/protected_branch.hpp"
#include "migration/remote.hpp"
#include "migration/repo_paths.hpp"
#include "migration/session_migration.hpp"
#include "migration/session_refs.hpp"
#include "migration/wip_refs.hpp"
#include "migration/workspace_replay.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_meta.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {
namespace {

struct LegacySessionDetails {
  std::optional<std::string> project_id, title, agent_type, cli_session_id, branch_name, base_branch;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_url, issue_id, issue_url, created_at, current_checkpoint_id,
      last_published_checkpoint_id, upstream_base_tip_oid;
};

LegacySessionDetails details_from_row(db::Row& row) {
  LegacySessionDetails d;
  d.project_id = row.optional_text("project_id");
  d.title = row.optional_text("title");
  d.agent_type = row.optional_text("agent_type");
  d.cli_session_id = row.optional_text("cli_session_id");
  d.branch_name = row.optional_text("branch_name");
  d.base_branch = row.optional_text("base_branch");
  d.pr_number = row.optional_int64("pr_number");
  d.pr_url = row.optional_text("pr_url");
  d.issue_id = row.optional_text("issue_id");
  d.issue_url = row.optional_text("issue_url");
  d.created_at = row.optional_text("created_at");
  d.current_checkpoint_id = row.optional_text("current_checkpoint_id");
  d.last_published_checkpoint_id = row.optional_text("last_published_checkpoint_id");
  d.upstream_base_tip_oid = row.optional_text("upstream_base_tip_oid");
  return d;
}

LegacySessionDetails details_from_snapshot(const json::Value& value) {
  LegacySessionDetails d;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto* field = value.find(key);
    if (field == nullptr || !field->is_string() || field->as_string().empty()) return std::nullopt;
    return field->as_string();
  };
  d.project_id = text("project_id");
  d.title = text("title");
  d.agent_type = text("agent_type");
  d.cli_session_id = text("cli_session_id");
  d.branch_name = text("branch_name");
  d.base_branch = text("base_branch");
  if (const auto* pr = value.find("pr_number")) {
    if (pr->kind() == json::Kind::unsigned_integer && pr->as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
      d.pr_number = static_cast<std::int64_t>(pr->as_unsigned());
    } else if (pr->kind() == json::Kind::negative_integer) {
      d.pr_number = pr->as_negative();
    }
  }
  d.pr_url = text("pr_url");
  d.issue_id = text("issue_id");
  d.issue_url = text("issue_url");
  d.created_at = text("created_at");
  d.current_checkpoint_id = text("current_checkpoint_id");
  d.last_published_checkpoint_id = text("last_published_checkpoint_id");
  d.upstream_base_tip_oid = text("upstream_base_tip_oid");
  return d;
}

SessionMigrationResult outcome(std::string status, std::string reason) { return {std::move(status), std::move(reason)}; }

// The agent CLI session id a migrated session resumes under, and the legacy
// one: only for the agent CLIs that have ids.
struct AgentHistoryPair {
  std::optional<std::string> new_id;
  std::optional<std::string> legacy_id;
};

std::string split_text(const LegacySplitCounts& counts) {
  return " | split: " + std::to_string(counts.checkpoints) + " checkpoint(s), " + std::to_string(counts.shadow_ops) +
         " shadow-op(s), " + std::to_string(counts.base_merge_log) + " base-merge-log row(s), " +
         std::to_string(counts.guest_agents) + " guest-agent row(s) snapshotted";
}

// " | finalized ..." for what the finalization wrote; empty for nothing.
std::string finalize_summary_suffix(std::uint64_t wip_refs, std::uint64_t unsaved_paths) {
  std::string items;
  if (wip_refs > 0) items = std::to_string(wip_refs) + " WIP ref(s)";
  if (unsaved_paths > 0) {
    if (!items.empty()) items += ", ";
    items += std::to_string(unsaved_paths) + " unsaved workspace path(s)";
  }
  return items.empty() ? std::string() : " | finalized " + items;
}

// What of a conversion waits for a later run: everything that needs origin
// when origin could not be asked (`unreached`, why), the push when no stored
// account is of origin's host. The conversion goes on without either.
struct LeftForLater {
  std::optional<std::string> unreached;
  bool no_account = false;
};

// A session an earlier run split on this device is the application's: its
// lines may have moved on since and been pushed by it, or the user deleted
// it. A run that pushes only creates on origin the refs origin lacks, never
// forced; it fetches nothing into the session's refs and leaves its rows as
// they are. A session the user deleted (its tombstone) is not pushed, as the
// application pushes none. A push that finds the refs on origin already (made
// by another push meanwhile) is done, not failed.
Result<SessionMigrationResult> push_split_session(const db::Pool& pool, git_repository* repo,
                                                  const std::filesystem::path& bare,
                                                  const std::optional<std::string>& project_id,
                                                  const std::string& short_sid, LeftForLater& later) {
  const std::string split = "split on this device already";
  if (substrate::lifecycle::tombstone_exists(bare, short_sid)) {
    return outcome("skipped", split + "; deleted in the application, nothing pushed");
  }
  auto auth = lookup_git_provider_auth(pool, bare, project_id);
  if (!auth) return fail(auth.error());
  auto missing = session_refs_missing_on_origin(repo, short_sid, *auth);
  if (!missing) {
    auto waits = outcome("skipped", split);
    waits.waiting = "origin could not be reached (" + missing.error().text() +
                    "); converted on this device, the push waits for a run with the network";
    return waits;
  }
  if (missing->empty()) return outcome("skipped", split + "; origin holds its refs");
  const std::string count = std::to_string(missing->size()) + " ref(s)";
  if (!*auth) {
    later.no_account = true;
    return outcome("skipped", split + "; " + count + " origin lacks");
  }
  auto pushed = push_new_refs_to_origin(repo, *missing, **auth);
  if (!pushed) {
    auto waits = outcome("skipped", split + "; " + count + " origin lacks");
    waits.waiting = push_failed_waiting(pushed.error().text());
    return waits;
  }
  if (!*pushed) return outcome("skipped", split + "; origin took its refs from another push meanwhile");
  return outcome("migrated", split + "; pushed " + count + " origin lacked");
}

Result<SessionMigrationResult> convert_local_session(const db::Pool& pool, const MigrateArgs& args,
                                                     const MigrationEnv& env, HydrationSlot& hydration,
                                                     const std::string& session_id, const std::string& shape,
                                                     const std::filesystem::path& home, const std::string& migrated_by,
                                                     LeftForLater& later) {
  const std::string short_sid = ids::derive_short_sid(session_id);
  // A. The details: the legacy row, else the snapshot an earlier split kept.
  auto row = pool.fetch_optional(
      "SELECT id, project_id, title, agent_type, branch_name, base_branch, pr_number, pr_url, issue_id, issue_url, "
      "created_at, cli_session_id, current_checkpoint_id, last_published_checkpoint_id, upstream_base_tip_oid "
      "FROM sessions WHERE id = ?",
      {session_id}, details_from_row);
  if (!row) return fail(row.error());
  LegacySessionDetails details;
  const bool legacy_row_present = row->has_value();
  if (legacy_row_present) {
    details = std::move(**row);
  } else {
    auto snapshot = pool.fetch_optional(
        "SELECT row_data FROM migration_undo WHERE short_sid = ? AND source_table = 'sessions'", {short_sid},
        [](db::Row& r) { return r.text("row_data"); });
    if (!snapshot) return fail(snapshot.error());
    if (!*snapshot) return fail(AppError::not_found("session " + session_id + " not in sessions or migration undo log"));
    auto value = json::parse(**snapshot);
    if (!value) return fail(AppError::serialization(value.error().to_string()));
    details = details_from_snapshot(*value);
  }

  // B. The project and its bare repository.
  if (!details.project_id) return outcome("failed", "no project_id");
  auto clone = pool.fetch_optional("SELECT clone_url FROM projects WHERE id = ?", {*details.project_id},
                                   [](db::Row& r) { return r.optional_text("clone_url"); });
  if (!clone) return fail(clone.error());
  if (!*clone || !**clone) return outcome("failed", "no clone_url on project");
  const std::string clone_url = ***clone;
  const auto parts = parse_clone_url(clone_url);
  if (!parts) return outcome("failed", "unparsable clone_url: " + environment::redact_url_credentials(clone_url));
  const bool branch_present = details.branch_name && !is_blank(*details.branch_name);
  const auto protected_reason = [&] { return "session branch '" + *details.branch_name + "' is protected"; };
  if (branch_present && details.base_branch && trim_text(*details.base_branch) == *details.branch_name) {
    return outcome("skipped", protected_reason());
  }
  const auto bare = join_repo_path_case_insensitive(home, parts->owner, parts->name);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(bare, ec)) || ec) {
    return outcome("failed", "bare repo missing: " + bare.string());
  }
  // The legacy row goes with the split: without it, a session whose meta
  // ref is here (or that the user deleted since) was split on this device.
  if (!legacy_row_present && args.push && !args.dry_run) {
    auto repo = environment::open_repository(bare);
    if (!repo) return fail(AppError::git("open bare repo " + bare.string() + ": " + repo.error().text()));
    if (resolve_ref(repo->get(), substrate::meta_ref_name(short_sid)) ||
        substrate::lifecycle::tombstone_exists(bare, short_sid)) {
      return push_split_session(pool, repo->get(), bare, details.project_id, short_sid, later);
    }
  }
  if (branch_present && session_branch_is_protected(clone_url, home, details.base_branch, *details.branch_name)) {
    return outcome("skipped", protected_reason());
  }
  const auto meta_ref = substrate::meta_ref_name(short_sid);

  AgentHistoryPair pair;

  // The legacy work in progress, carried over once the session's refs exist.
  const auto finalize = [&](const substrate::SessionMeta& meta) -> Result<std::string> {
    auto wip = create_legacy_wip_refs(pool, env, hydration, args.convex_url, session_id, short_sid, bare, home, meta,
                                      {pair.new_id, pair.legacy_id});
    if (!wip) return fail(wip.error());
    auto unsaved = replay_legacy_workspace(pool, session_id, short_sid, bare, home, env.data_dir,
                                           details.current_checkpoint_id,
                                           AgentLog{meta.agent_type, pair.new_id, pair.legacy_id});
    if (!unsaved) return fail(unsaved.error());
    return finalize_summary_suffix(*wip, *unsaved);
  };

  // The legacy row goes with the split: once it is gone the worktree is the
  // user's, and the legacy workspace is not laid over it again.
  const auto legacy_row_exists = [&]() -> Result<bool> {
    auto exists = pool.fetch_optional("SELECT id FROM sessions WHERE id = ?", {session_id},
                                      [](db::Row& r) { return r.text("id"); });
    if (!exists) return fail(exists.error());
    return exists->has_value();
  };

  // The completion of a session found migrated already: the finalization
  // while its legacy row is there, then the split.
  const auto complete_existing = [&](const substrate::SessionMeta& meta) -> Result<std::string> {
    auto exists = legacy_row_exists();
    if (!exists) return fail(exists.error());
    std::string finalized;
    if (*exists) {
      auto done = finalize(meta);
      if (!done) return fail(done.error());
      finalized = *done;
    }
    auto current = current_checkpoint_oid(bare, home, short_sid);
    if (!current) return fail(current.error());
    auto published = published_checkpoint_oid(bare, short_sid);
    if (!published) return fail(published.error());
    auto tips = read_line_tips(bare, short_sid);
    if (!tips) return fail(tips.error());
    auto counts =
        commit_migrated_session_rows(pool, session_id, short_sid, meta.cli_session_id, *current, *published, *tips);
    if (!counts) return fail(counts.error());
    return finalized + split_text(*counts);
  };

  // C. Local metadata.
  if (args.dry_run) {
    if (substrate::read_session_meta(bare, short_sid)) {
      return outcome("skipped", "already migrated (local meta ref exists)");
    }
  } else {
    auto ids = migrate_agent_cli_session(pool, details.agent_type, details.cli_session_id, details.title, session_id,
                                         env.data_dir, home);
    if (!ids) return fail(ids.error());
    pair = {ids->new_id, ids->previous_id};
    if (!args.push) {
      if (auto meta = substrate::read_session_meta(bare, short_sid)) {
        auto repaired = repair_agent_cli_session(pool, *meta, bare, short_sid, env.data_dir, home, details.title);
        if (!repaired) return fail(repaired.error());
        auto completed = complete_existing(*repaired);
        if (!completed) return fail(completed.error());
        return outcome("skipped", "already migrated (local meta ref exists)" + *completed);
      }
    }
  }

  // D. The session on origin. Without a stored account origin is asked all
  // the same, with what else offers credentials for it (an SSH agent, a
  // credential helper) or none, as a public repository needs.
  auto auth = lookup_git_provider_auth(pool, bare, details.project_id);
  if (!auth) return fail(auth.error());
  auto on_origin = origin_has_ref(bare, meta_ref, *auth);
  // No network, a proxy in the way, a forge repository that is gone: the
  // session is converted on this device all the same, and what needs origin
  // (the check for a copy made elsewhere, the push) waits for a later run.
  if (!on_origin) later.unreached = on_origin.error().text();
  MigrateArgs here = args;
  if (later.unreached) here.push = false;
  if (on_origin && *on_origin) {
    if (args.dry_run) return outcome("skipped", "already migrated on origin; would fetch/adopt refs");
    auto fetched = fetch_session_refs_from_origin(bare, short_sid, *auth);
    if (!fetched) return fail(fetched.error());
    auto meta = substrate::read_session_meta(bare, short_sid);
    if (*fetched == 0 || !meta) {
      return outcome("failed", "origin has migrated session refs, but the migrator could not fetch/load the meta ref");
    }
    auto repaired = repair_agent_cli_session(pool, *meta, bare, short_sid, env.data_dir, home, details.title);
    if (!repaired) return fail(repaired.error());
    auto completed = complete_existing(*repaired);
    if (!completed) return fail(completed.error());
    return outcome("skipped",
                   "already migrated on origin; fetched/adopted " + std::to_string(*fetched) + " ref(s)" + *completed);
  }

  // E. The session's metadata.
  substrate::SessionMeta meta;
  meta.schema_version = 1;
  meta.session_id = session_id;
  meta.short_sid = short_sid;
  meta.title = details.title;
  meta.agent_type = details.agent_type;
  meta.branch_name = details.branch_name;
  meta.base_branch = details.base_branch;
  meta.pr_number = details.pr_number;
  meta.pr_url = details.pr_url;
  meta.issue_id = details.issue_id;
  meta.issue_url = details.issue_url;
  meta.cli_session_id = pair.new_id;
  if (details.pr_number) meta.source = "pr:" + std::to_string(*details.pr_number);
  else if (details.issue_id) meta.source = "issue:" + *details.issue_id;
  else if (details.branch_name) meta.source = "branch:" + *details.branch_name;
  else meta.source = "new";
  meta.created_at = details.created_at;
  meta.migrated_at = time::now_rfc3339();
  meta.migrated_by = migrated_by;

  // F. The conversion by shape. The refs need no account: without one of
  // origin's host they are made here all the same, and only their push
  // waits, for a run once one is stored.
  std::optional<GitProviderAuth> push_auth;
  if (here.push && !*auth) {
    here.push = false;
    later.no_account = true;
  }
  if (!here.dry_run && here.push) push_auth = *auth;
  SessionMigrationResult converted;
  if (shape == "pure" || shape == "mixed") {
    if (args.dry_run) {
      auto count = pool.fetch_optional(
          "SELECT COUNT(*) AS n FROM session_checkpoints WHERE session_id = ? AND kind NOT IN ('wip','auto_update')",
          {session_id}, [](db::Row& r) { return r.int64("n"); });
      if (!count) return fail(count.error());
      return outcome("not-implemented",
                     "(dry-run) " + shape + ": would hydrate " + std::to_string(count->value_or(0)) + " checkpoint(s)");
    }
    ChainInputs inputs{details.current_checkpoint_id,
                       details.last_published_checkpoint_id,
                       session_id,
                       short_sid,
                       bare,
                       push_auth,
                       meta,
                       home,
                       {pair.new_id, pair.legacy_id}};
    auto result = migrate_checkpoint_chain(pool, here, env, hydration, inputs);
    if (!result) return fail(result.error());
    converted = std::move(*result);
  } else if (shape == "pr-only" || shape == "branch-only") {
    if (!details.branch_name) return outcome("failed", shape + " session has no branch_name");
    SessionStartPoint start;
    std::string anchor;
    if (shape == "pr-only") {
      start = ExistingBranch{*details.branch_name};
      anchor = "published branch " + *details.branch_name;
    } else {
      BaseBranch base;
      if (details.base_branch && !is_blank(*details.base_branch)) base.preferred = details.base_branch;
      if (details.upstream_base_tip_oid && !is_blank(*details.upstream_base_tip_oid)) {
        base.remembered_oid = details.upstream_base_tip_oid;
      }
      base.own_branch = details.branch_name;
      if (session_branch_exists(bare, *details.branch_name)) anchor = "its unpublished branch " + *details.branch_name;
      else if (base.remembered_oid) anchor = "unpublished base " + base.remembered_oid->substr(0, 10);
      else if (base.preferred) anchor = "unpublished base branch " + *base.preferred;
      else anchor = "unpublished default base";
      start = base;
    }
    if (args.dry_run) {
      return outcome("migrated", "(dry-run) would create refs" + std::string(here.push ? " + push" : "") + " for " +
                                     short_sid + " on " + parts->owner + "/" + parts->name + " anchored at " + anchor);
    }
    auto result = create_native_session_refs(bare, short_sid, start, meta, here.push, push_auth);
    if (!result) return fail(result.error());
    converted = std::move(*result);
  } else {
    return outcome("failed", "unexpected shape '" + shape + "' reached dispatch");
  }

  // G. After the conversion.
  if (converted.status != "skipped" && converted.status != "migrated") return converted;
  auto exists = legacy_row_exists();
  if (!exists) return fail(exists.error());
  if (converted.status == "skipped" && !*exists) return converted;

  // H. The finalization and the split into the v2 tables. A session split
  // by an earlier run (converted here while origin was away, its refs only
  // pushed now) is finalized already.
  const auto loaded = substrate::read_session_meta(bare, short_sid);
  Result<std::string> finalized = std::string();
  if (*exists) finalized = finalize(loaded ? *loaded : meta);
  if (!finalized) {
    return outcome("failed", "substrate refs written but legacy workspace finalization failed for " + session_id +
                                 ": " + finalized.error().text() + ". Re-run migrate to retry the finalization.");
  }
  std::optional<std::string> cli = loaded && loaded->cli_session_id ? loaded->cli_session_id : pair.new_id;
  auto published = published_checkpoint_oid(bare, short_sid);
  if (!published) return fail(published.error());
  auto current = current_checkpoint_oid(bare, home, short_sid);
  if (!current) return fail(current.error());
  // The lines as the migration leaves them: the undo keeps a session whose
  // lines moved since.
  auto tips = read_line_tips(bare, short_sid);
  if (!tips) return fail(tips.error());
  auto counts = commit_migrated_session_rows(pool, session_id, short_sid, cli, *current, *published, *tips);
  if (!counts) {
    return outcome("failed", "substrate refs written but legacy row split failed for " + session_id + ": " +
                                 counts.error().text() + ". Re-run migrate to retry the split.");
  }
  auto done = outcome(converted.status, converted.reason.value_or("") + *finalized + split_text(*counts));
  done.waiting = std::move(converted.waiting);
  done.warning = std::move(converted.warning);
  return done;
}

}  // namespace

Result<SessionMigrationResult> migrate_local_session(const db::Pool& pool, const MigrateArgs& args,
                                                     const MigrationEnv& env, HydrationSlot& hydration,
                                                     const std::string& session_id, const std::string& shape,
                                                     const std::filesystem::path& home,
                                                     const std::string& migrated_by) {
  LeftForLater later;
  auto result = convert_local_session(pool, args, env, hydration, session_id, shape, home, migrated_by, later);
  if (!result || result->status == "failed") return result;
  const auto add_waiting = [&](const std::string& text) {
    result->waiting = result->waiting ? *result->waiting + "; " + text : text;
  };
  if (later.unreached) {
    add_waiting("origin could not be reached (" + *later.unreached + "); converted on this device, " +
                (args.push ? "the check for a copy made elsewhere and the push wait"
                           : "the check for a copy made elsewhere waits") +
                " for a run with the network");
  }
  if (later.no_account) {
    add_waiting(std::string(kNoAccountForOrigin) + "; converted on this device, the push waits for a run with one");
  }
  return result;
}

}  // namespace quaverlin::migration
