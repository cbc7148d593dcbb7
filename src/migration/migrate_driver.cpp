/*
 * Runs the migration over the selected sessions and reports it, as readable text or as JSON event
 * lines for the application's startup. The targets are fixed first: local sessions from the state,
 * then mirror rows without a local session. Each result then feeds the summary counts, the
 * session's entry in the shared MigrationState and the output, in that order. A session that fails
 * becomes a result with status "failed" and the run goes on; only a failure while the targets are
 * prepared ends it with an error.
 */
#include "migration/migrate_driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "migration/legacy_sql.hpp"
#include "migration_state/mirror_rows.hpp"
#include "startup_migration/legacy_sessions.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {
namespace {

// An absent value becomes JSON null, so the key stays in the payload and a reader need not test
// for it.
json::Value optional_json(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

json::Array flags_json(const SessionState* entry) {
  json::Array flags;
  if (entry != nullptr) {
    for (const auto& flag : entry->flags) flags.emplace_back(flag);
  }
  return flags;
}

// The statuses whose reason is stored as the entry's error. With another status, such as
// "migrated" or "skipped", the caller clears the error an earlier run left.
bool note_kept(std::string_view status) {
  return status == "not-implemented" || status == "deferred" || status == "failed" || status == "waiting";
}

// Counted beside the status, not as one: a session can be "migrated" and still wait for its push.
void note_waiting(MigrateSummary& summary, const SessionMigrationResult& result) {
  if (result.waiting) ++summary.waiting_for_network;
}

// What waits for the network and what could not be carried over, said for
// every session whatever the verbosity.
void print_notices(Console console, const std::string& id, const SessionMigrationResult& result) {
  if (result.waiting) console.out << "  waiting " << id << " " << *result.waiting << "\n";
  if (result.warning) console.out << "  warning " << id << " " << *result.warning << "\n";
}

// A session's flag says whether something of it still waits for the network:
// set when it did this run, cleared once a run converted it with the network
// or, asked to push, found it done with origin in reach (adopted from there).
void record_waiting(SessionState& entry, const SessionMigrationResult& result, bool push) {
  const std::string flag(kWaitsForNetworkFlag);
  if (result.waiting) {
    entry.flags.push_back(flag);
    migration_state::normalise_flags(entry.flags);
  } else if (result.status == "migrated" || (push && result.status == "skipped")) {
    // A failed run, or a skipped one without push, reaches neither branch and leaves the flag as
    // it was, since it does not show that the wait is over.
    std::erase(entry.flags, flag);
  }
}

// Ends in an open WHERE, so a condition must be appended before it is run. The LEFT JOIN keeps
// mirror rows whose project is not on this device; their project_id and clone_url are then null.
const char* kMirrorQuery =
    "SELECT m.convex_session_id, m.org_id, m.canonical_project_id, m.agent_type, m.branch_name, m.pr_number, "
    "m.issue_id, m.title, p.id AS project_id, p.clone_url "
    "FROM convex_session_mirror m "
    "LEFT JOIN projects p ON p.convex_project_id = m.canonical_project_id AND p.org_id = m.org_id "
    "WHERE ";

}  // namespace

json::Value migrate_summary_json(const MigrateSummary& summary) {
  json::Object results;
  for (const auto& [status, count] : summary.results) results.insert_or_assign(status, count);
  return json::Object{{"local_targets", summary.local_targets},
                      {"mirror_only_targets", summary.mirror_only_targets},
                      {"results", std::move(results)},
                      {"waiting_for_network", summary.waiting_for_network}};
}

// USER is tried first, then USERNAME, the name Windows sets, then a fixed text, so the metadata
// has a value in migrated_by even where neither variable is set.
std::string migrated_by_name() {
  if (const char* user = std::getenv("USER")) return user;
  if (const char* user = std::getenv("USERNAME")) return user;
  return "quaverlin-migrate";
}

void record_mirror_only_result(MigrationState& state, const MirrorOnlyTarget& target, const std::string& status,
                               const std::optional<std::string>& note) {
  // An entry may exist from an earlier run. It is updated in place, so fields not assigned below,
  // such as an earlier migrated_at, are kept.
  auto [it, created] = state.sessions.try_emplace(target.convex_session_id);
  auto& entry = it->second;
  if (created) {
    entry.shape = "mirror-only";
    entry.status = "pending";
  }
  entry.project_id = target.project_id;
  entry.title = target.title;
  entry.branch_name = target.branch_name;
  entry.shape = "mirror-only";
  // "deferred" is stored as "skipped", and its note is dropped by the test below. The summary
  // still counts it as "deferred", because the caller counts the status before this mapping.
  entry.status = status == "deferred" ? "skipped" : status;
  if ((entry.status == "not-implemented" || entry.status == "failed") && note) entry.error = note;
  else entry.error.reset();
  if (entry.status == "migrated") entry.migrated_at = time::now_rfc3339();
}

Result<MigrateSummary> run_migrate(const db::Pool& pool, MigrationState& state, const MigrateArgs& args,
                                   const MigrationEnv& env, const std::filesystem::path& home, Console console) {
  const auto started = std::chrono::steady_clock::now();
  // A dry run creates no tables, so it leaves the schema as it found it.
  if (!args.dry_run) {
    if (auto ready = ensure_migration_tables(pool); !ready) return fail(ready.error());
  }
  const std::string migrated_by = migrated_by_name();
  // The ids are copied out before any session runs, so the total is known when the first event is
  // written.
  std::vector<std::string> local;
  for (const auto& [id, entry] : state.sessions) {
    if (is_state_entry_selected(args, id, entry)) local.push_back(id);
  }
  std::vector<MirrorOnlyTarget> mirror;
  // A run for one named session looks at the state's entries only; the mirror is not queried.
  if (!args.session) {
    auto unmatched = migration_state::mirror_row_without_local_session(pool);
    if (!unmatched) return fail(unmatched.error());
    // Conditions are joined as SQL text, while the project id is bound as a parameter. A further
    // placeholder needs its value added to params in the same order.
    std::string sql = kMirrorQuery + *unmatched + " AND " +
                      startup_migration::migrated_agent_condition("m.agent_type");
    std::vector<db::Param> params;
    if (args.project) {
      sql += " AND p.id = ?";
      params.emplace_back(*args.project);
    }
    // Drops the rows the LEFT JOIN kept without a local project.
    if (args.app_startup_json) sql += " AND p.id IS NOT NULL";
    auto rows = pool.fetch_all(sql, db::Params(params.data(), params.size()), [](db::Row& row) {
      // The initialiser is positional: these reads must stay in the order of the struct's fields,
      // or values land in the wrong ones without a compile error where the types agree.
      return MirrorOnlyTarget{row.text("convex_session_id"),      row.text("org_id"),
                              row.text("canonical_project_id"),   row.optional_text("agent_type"),
                              row.optional_text("branch_name"),   row.optional_int64("pr_number"),
                              row.optional_text("issue_id"),      row.optional_text("title"),
                              row.optional_text("project_id"),    row.optional_text("clone_url")};
    });
    if (!rows) return fail(rows.error());
    for (auto& target : *rows) {
      if (keep_candidate_by_state(state, args, target.convex_session_id)) mirror.push_back(std::move(target));
    }
  }
  MigrateSummary summary;
  summary.local_targets = local.size();
  summary.mirror_only_targets = mirror.size();
  const std::uint64_t total = local.size() + mirror.size();
  // Shared by both loops. With 3 local and 2 mirror targets the total is 5: started events carry 0
  // to 4, finished events 1 to 5.
  std::uint64_t processed = 0;
  if (!args.app_startup_json) {
    console.out << "migrate target count: " << local.size() << " local + " << mirror.size() << " mirror-only\n";
    if (args.dry_run) console.out << "(DRY RUN - no refs will be written)\n";
    if (args.push) console.out << "(--push set: refs will be pushed to origin after local creation)\n";
  }
  // One slot serves both loops and is passed by reference, so what one session leaves in it is
  // there for the next.
  HydrationSlot hydration;
  for (const auto& id : local) {
    const auto it = state.sessions.find(id);
    // A copy, not a reference: the entry is changed after the migration, and both events of a
    // session must show the same title and flags, those from before this run.
    const std::optional<SessionState> before =
        it == state.sessions.end() ? std::nullopt : std::optional<SessionState>(it->second);
    const std::string shape = before ? before->shape : "unknown";
    const auto header = [&](json::Object& payload) {
      payload.insert_or_assign("sessionId", id);
      payload.insert_or_assign("shape", shape);
      payload.insert_or_assign("title", before ? optional_json(before->title) : json::Value(nullptr));
      payload.insert_or_assign("branchName", before ? optional_json(before->branch_name) : json::Value(nullptr));
      payload.insert_or_assign("projectId", before ? optional_json(before->project_id) : json::Value(nullptr));
      payload.insert_or_assign("flags", flags_json(before ? &*before : nullptr));
      payload.insert_or_assign("mirrorOnly", false);
    };
    if (args.app_startup_json) {
      json::Object payload;
      header(payload);
      payload.insert_or_assign("processed", processed);
      payload.insert_or_assign("total", total);
      emit_app_json_line(console.out, "session_started", std::move(payload));
    }
    auto outcome = migrate_local_session(pool, args, env, hydration, id, shape, home, migrated_by);
    // An error is turned into a "failed" result here, so it is counted, recorded and printed like
    // other outcomes and the next session still gets its turn.
    SessionMigrationResult result =
        outcome ? std::move(*outcome) : SessionMigrationResult{"failed", outcome.error().text()};
    ++summary.results[result.status];
    note_waiting(summary, result);
    if (it != state.sessions.end()) {
      auto& entry = it->second;
      entry.status = result.status;
      // The reason is stored for the statuses note_kept names; otherwise an old error is cleared,
      // so a session that now succeeds does not keep showing it.
      if (note_kept(result.status) && result.reason) entry.error = result.reason;
      else entry.error.reset();
      if (result.status == "migrated") entry.migrated_at = time::now_rfc3339();
      record_waiting(entry, result, args.push);
      // Comes last on purpose: a migrated session has just had its error cleared, and its warning
      // must be what remains there.
      if (result.warning) entry.error = result.warning;
    }
    // Raised before the finished event, which therefore counts this session as done.
    ++processed;
    if (args.app_startup_json) {
      json::Object payload;
      header(payload);
      payload.insert_or_assign("status", result.status);
      payload.insert_or_assign("note", optional_json(result.reason));
      if (result.waiting) payload.insert_or_assign("waiting", *result.waiting);
      if (result.warning) payload.insert_or_assign("warning", *result.warning);
      payload.insert_or_assign("processed", processed);
      payload.insert_or_assign("total", total);
      emit_app_json_line(console.out, "session_finished", std::move(payload));
    } else if (args.verbose || result.status == "not-implemented" || result.status == "failed") {
      console.out << "  " << result.status << " " << id << " " << result.reason.value_or("") << "\n";
    }
    if (!args.app_startup_json) print_notices(console, id, result);
  }
  for (const auto& target : mirror) {
    if (args.app_startup_json) {
      json::Object payload{{"sessionId", target.convex_session_id},
                           {"title", optional_json(target.title)},
                           {"branchName", optional_json(target.branch_name)},
                           {"projectId", optional_json(target.project_id)},
                           {"mirrorOnly", true},
                           {"processed", processed},
                           {"total", total}};
      emit_app_json_line(console.out, "session_started", std::move(payload));
    }
    auto outcome = migrate_mirror_only_session(pool, home, env, hydration, target, args, migrated_by);
    // Same rule as for local sessions: an error becomes a result, and the loop goes on.
    SessionMigrationResult result =
        outcome ? std::move(*outcome) : SessionMigrationResult{"failed", outcome.error().text()};
    ++summary.results[result.status];
    note_waiting(summary, result);
    // Runs after the counting above, and may add an entry to the state. The local loop, which
    // holds an iterator into that map, is over by now.
    record_mirror_only_result(state, target, result.status, result.reason);
    ++processed;
    if (args.app_startup_json) {
      json::Object payload{{"sessionId", target.convex_session_id},
                           {"mirrorOnly", true},
                           {"title", optional_json(target.title)},
                           {"branchName", optional_json(target.branch_name)},
                           {"projectId", optional_json(target.project_id)},
                           {"status", result.status},
                           {"note", optional_json(result.reason)},
                           {"processed", processed},
                           {"total", total}};
      if (result.waiting) payload.insert_or_assign("waiting", *result.waiting);
      emit_app_json_line(console.out, "session_finished", std::move(payload));
    } else if (args.verbose || result.status == "not-implemented" || result.status == "deferred" ||
               result.status == "failed") {
      console.out << "  " << result.status << " mirror-only:" << target.convex_session_id << " "
                  << result.reason.value_or("") << "\n";
    }
    if (!args.app_startup_json) print_notices(console, "mirror-only:" + target.convex_session_id, result);
  }
  if (!args.app_startup_json) {
    console.out << "\n== Results ==\n";
    // The status is padded to 18 columns so that the counts line up; "not-implemented", with 15
    // letters, still fits.
    for (const auto& [status, count] : summary.results) console.out << fmt::format("  {:<18}  {}\n", status, count);
    // These sessions are already in the counts above. With 3 migrated, 1 of them waiting, the run
    // handled 3 sessions, not 4.
    if (summary.waiting_for_network > 0) {
      console.out << fmt::format("  {} session(s) converted here wait for the network (see \"waiting\" above)\n",
                                 summary.waiting_for_network);
    }
    console.out << "\nmigrate finished in " << format_elapsed(std::chrono::steady_clock::now() - started) << "\n";
    console.out.flush();
  }
  return summary;
}

}  // namespace quaverlin::migration
