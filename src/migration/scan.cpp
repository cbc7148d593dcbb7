/*
 * Loads the sessions that the arguments select, sorts each into one migration shape with a set of
 * flags, and records the result in the migration state. scan_sessions collects the session-level
 * flags first, hands them with the session's checkpoints to classify_session, and then writes the
 * state entry and the counters from its answer. The state is changed in memory only, entry by
 * entry, and last_scan_at is set after the last session. A database error ends the scan at once,
 * so entries already updated stay updated while last_scan_at keeps its old value.
 */
#include "migration/scan.hpp"

#include <algorithm>
#include <set>

#include "migration/protected_branch.hpp"
#include "migration/repo_paths.hpp"
#include "startup_migration/legacy_sessions.hpp"
#include "startup_migration/migration_state_file.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {
namespace {

// The attention lists stay short on large databases.
constexpr std::size_t kAttentionLimit = 10;

struct SessionRow {
  std::string id;
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  bool has_pr = false;
  bool deleted = false;
};

// Any kind other than these two counts as real, an unknown or empty one included.
bool is_real_kind(std::string_view kind) { return kind != "wip" && kind != "auto_update"; }

bool has(const std::vector<std::string>& flags, std::string_view flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Ids past the tenth are dropped here, while the flag and shape counters still count them. A key
// comes into being with its first id, so no list in the map is empty.
void add_attention(AttentionLists& lists, const std::string& key, const std::string& id) {
  auto& list = lists[key];
  if (list.size() < kAttentionLimit) list.push_back(id);
}

}  // namespace

json::Value scan_summary_json(const ScanSummary& summary) {
  json::Object shapes;
  for (const auto& [shape, counts] : summary.shapes) {
    shapes.insert_or_assign(shape, json::Object{{"total", counts.total}, {"live", counts.live},
                                                {"deleted", counts.deleted}});
  }
  json::Object flags;
  for (const auto& [flag, count] : summary.flags) flags.insert_or_assign(flag, count);
  return json::Object{{"total", summary.total},
                      {"live", summary.live},
                      {"deleted", summary.deleted},
                      {"shapes", std::move(shapes)},
                      {"flags", std::move(flags)}};
}

// Adds the flags that follow from the checkpoints, then picks the shape from flags, PR and branch.
// The shape tests run in order of precedence and the first match wins, so moving one changes the
// result for sessions that meet several.
Classification classify_session(std::vector<std::string> flags, bool has_pr, bool branch_present,
                                const std::vector<ScanCheckpoint>& checkpoints) {
  const bool any = !checkpoints.empty();
  if (!any) flags.emplace_back("no-metadata");
  std::uint64_t real = 0;
  // The first two start true only when there are rows to disprove them. A session without
  // checkpoints therefore gets "no-metadata" alone, not "wip-only" or "placeholder-only" as well.
  bool no_real = any, none_ready = any, stuck = false, base_missing = false;
  for (const auto& row : checkpoints) {
    const std::string status = row.hydration_status.value_or("");
    const bool is_real = is_real_kind(row.kind);
    if (is_real) {
      ++real;
      no_real = false;
      // Only real checkpoints need a base; a "wip" row without one does not force the session to
      // "skip".
      if (!row.base_oid || is_blank(*row.base_oid)) base_missing = true;
    }
    if (status == "ready") none_ready = false;
    // A failed row of any kind marks the session as stuck. A real row without a node id does so
    // too, even when its status is "ready".
    if (status == "failed") stuck = true;
    else if (is_real && !row.convex_node_id) stuck = true;
  }
  if (any && no_real) flags.emplace_back("wip-only");
  if (any && none_ready) flags.emplace_back("placeholder-only");
  if (stuck) flags.emplace_back("stuck-upload");
  if (base_missing) flags.emplace_back("missing-base");
  migration_state::normalise_flags(flags);

  std::string shape;
  // These flags outrank everything below: a session with a PR and ready checkpoints is still
  // skipped when one real checkpoint lacks its base.
  if (has(flags, "orphan-project") || has(flags, "protected-branch") || has(flags, "missing-base")) {
    shape = "skip";
  } else if (has_pr) {
    // With a PR, two real checkpoints and none ready give "needs-attention"; one of them ready
    // gives "mixed"; only "wip" rows, or no rows, give "pr-only".
    if (has(flags, "placeholder-only") && real >= 1) shape = "needs-attention";
    else shape = real == 0 ? "pr-only" : "mixed";
  } else if (has(flags, "no-metadata")) {
    shape = branch_present ? "branch-only" : "skip";
  } else if (has(flags, "placeholder-only")) {
    shape = "needs-attention";
  } else {
    // Reached with at least one ready row. If that row is "wip" and no real checkpoint exists,
    // there is nothing to convert and the shape is "skip".
    shape = real >= 1 ? "pure" : "skip";
  }
  return {std::move(shape), std::move(flags)};
}

Result<ScanSummary> scan_sessions(const db::Pool& pool, MigrationState& state, const MigrateArgs& args,
                                  const std::filesystem::path& home, Console console) {
  const auto started = std::chrono::steady_clock::now();
  std::string sql = "SELECT id, project_id, title, branch_name, base_branch, pr_number, deleted_at FROM sessions";
  std::vector<std::string> conditions;
  std::vector<db::Param> params;
  if (args.project) {
    conditions.emplace_back("project_id = ?");
    params.emplace_back(*args.project);
  }
  if (args.session) {
    conditions.emplace_back("id = ?");
    params.emplace_back(*args.session);
  }
  // Naming a session explicitly finds it even when it is deleted.
  if (!args.include_deleted && !args.session) conditions.emplace_back("deleted_at IS NULL");
  // Added unconditionally, so the WHERE clause below has at least one condition. It brings no
  // parameter; the order of params follows the two "?" conditions above.
  conditions.emplace_back(startup_migration::migrated_agent_condition("agent_type"));
  sql += " WHERE ";
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += conditions[i];
  }
  auto sessions = pool.fetch_all(sql, db::Params(params.data(), params.size()), [](db::Row& row) {
    SessionRow out;
    out.id = row.text("id");
    out.project_id = row.optional_text("project_id");
    out.title = row.optional_text("title");
    out.branch_name = row.optional_text("branch_name");
    out.base_branch = row.optional_text("base_branch");
    out.has_pr = row.optional_int64("pr_number").has_value();
    out.deleted = row.optional_text("deleted_at").has_value();
    return out;
  });
  if (!sessions) return fail(sessions.error());
  // The map keeps two cases apart: a missing key means the project does not exist, an empty value
  // means it exists without a clone URL.
  CloneUrls clone_urls;
  auto projects = pool.fetch_all("SELECT id, clone_url FROM projects", {}, [](db::Row& row) {
    return std::pair{row.text("id"), row.optional_text("clone_url")};
  });
  if (!projects) return fail(projects.error());
  for (auto& [id, url] : *projects) clone_urls.insert_or_assign(std::move(id), std::move(url));

  if (!args.app_startup_json) console.out << "scanning " << sessions->size() << " sessions...\n";

  std::map<std::string, std::uint64_t> shape_counts, live_counts, flag_counts;
  AttentionLists attention;
  for (const auto& session : *sessions) {
    std::vector<std::string> flags;
    if (session.deleted) flags.emplace_back("deleted");
    std::optional<std::string> clone_url;
    if (!session.project_id) {
      flags.emplace_back("orphan-project");
    } else {
      const auto it = clone_urls.find(*session.project_id);
      // An unknown project yields both "orphan-project" and "no-clone-url", whereas a session with
      // no project id at all yields only the first.
      if (it == clone_urls.end()) flags.emplace_back("orphan-project");
      if (it == clone_urls.end() || !it->second) flags.emplace_back("no-clone-url");
      if (it != clone_urls.end()) clone_url = it->second;
    }
    const bool branch_present = session.branch_name && !is_blank(*session.branch_name);
    if (branch_present &&
        session_branch_is_protected(clone_url, home, session.base_branch, *session.branch_name)) {
      flags.emplace_back("protected-branch");
    }
    auto checkpoints = pool.fetch_all(
        "SELECT id, kind, hydration_status, convex_node_id, head_oid, base_oid\n"
        "             FROM session_checkpoints\n"
        "             WHERE session_id = ?",
        {session.id}, [](db::Row& row) {
          return ScanCheckpoint{row.text("kind"), row.optional_text("hydration_status"),
                                row.optional_text("convex_node_id"), row.optional_text("base_oid")};
        });
    if (!checkpoints) return fail(checkpoints.error());
    auto classification = classify_session(std::move(flags), session.has_pr, branch_present, *checkpoints);

    ++shape_counts[classification.shape];
    const bool deleted = has(classification.flags, "deleted");
    // A shape whose sessions are all deleted gets no key here, which is why the summary below
    // checks with contains before reading.
    if (!deleted) ++live_counts[classification.shape];
    for (const auto& flag : classification.flags) {
      ++flag_counts[flag];
      if (flag == "orphan-project" || flag == "stuck-upload") add_attention(attention, flag, session.id);
    }
    if (classification.shape == "needs-attention") add_attention(attention, "needs-attention", session.id);

    // Sessions outside this scan's filters are not visited, so their entries from earlier scans
    // stay as they were.
    auto [entry_it, created] = state.sessions.try_emplace(session.id);
    auto& entry = entry_it->second;
    if (created) entry.status = "pending";
    entry.project_id = session.project_id;
    entry.title = session.title;
    entry.branch_name = session.branch_name;
    entry.shape = classification.shape;
    // The user's acceptance of a skip is the application's mark, no finding
    // of the scan: it stays.
    const bool accepted = has(entry.flags, startup_migration::kSkipAcceptedFlag);
    // This assignment discards the old flags, so the acceptance mark had to be read before it.
    entry.flags = classification.flags;
    if (accepted && !has(entry.flags, startup_migration::kSkipAcceptedFlag)) {
      entry.flags.emplace_back(startup_migration::kSkipAcceptedFlag);
    }
    // Finished entries keep their status; any other, such as "failed", goes back to "pending" and
    // is open to another attempt.
    if (entry.status != "skipped" && entry.status != "migrated") entry.status = "pending";
  }
  state.last_scan_at = time::now_rfc3339();

  ScanSummary summary;
  summary.total = sessions->size();
  for (const auto& [shape, count] : shape_counts) {
    // Deleted is derived, not counted: a shape with 5 sessions of which 3 are live is stored as 5,
    // 3 and 2.
    const auto live = live_counts.contains(shape) ? live_counts.at(shape) : 0;
    summary.shapes[shape] = ShapeSummary{count, live, count - live};
    summary.live += live;
  }
  summary.deleted = summary.total - summary.live;
  summary.flags = flag_counts;
  if (!args.app_startup_json) {
    print_scan_report(console.out, summary, attention, started, args.verbose ? &state : nullptr, clone_urls, home);
  }
  return summary;
}

}  // namespace quaverlin::migration
