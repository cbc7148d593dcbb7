#include "migration/undo.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "environment/credentials.hpp"
#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "ids/short_sid.hpp"
#include "json/parse.hpp"
#include "migration/agent_cli_copies.hpp"
#include "migration/artifacts.hpp"
#include "migration/copied_files.hpp"
#include "migration/created_worktrees.hpp"
#include "migration/legacy_sql.hpp"
#include "migration/line_tips.hpp"
#include "migration/remote.hpp"
#include "migration/repo_paths.hpp"
#include "migration/session_refs.hpp"
#include "paths/paths.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::migration {
namespace {

// The namespaces a session's refs lie in: its lines, checkpoints and meta,
// its work in progress (and the index kept beside it), its tombstone and the
// devices' markers of it.
constexpr std::array<std::string_view, 5> kNamespaces = {"refs/quaverlin/sessions/", "refs/quaverlin/users/",
                                                         "refs/quaverlin/deleted/", "refs/quaverlin/wip/",
                                                         "refs/quaverlin/wip-index/"};

struct UndoTarget {
  std::filesystem::path bare;
  std::vector<std::string> prefixes;
  std::optional<std::string> session_id;
};

std::vector<std::string> all_namespaces() { return {kNamespaces.begin(), kNamespaces.end()}; }

bool is_real_directory(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

std::vector<UndoTarget> every_repository(const std::filesystem::path& home) {
  std::vector<UndoTarget> targets;
  std::error_code ec;
  std::filesystem::directory_iterator owners(home / "repos", ec), end;
  for (; !ec && owners != end; owners.increment(ec)) {
    if (!is_real_directory(*owners)) continue;
    std::error_code inner;
    std::filesystem::directory_iterator names(owners->path(), inner);
    for (; !inner && names != end; names.increment(inner)) {
      if (is_real_directory(*names)) targets.push_back({names->path(), all_namespaces(), std::nullopt});
    }
  }
  return targets;
}

// The session's legacy workspace folder, when there is one inside the data folder.
std::optional<std::filesystem::path> legacy_workspace(const std::filesystem::path& data_dir, const std::string& sid) {
  if (sid.empty() || sid.find('/') != std::string::npos || sid == "." || sid == "..") return std::nullopt;
  auto resolved = resolve_stored_path(data_dir, "workspaces/" + sid);
  std::error_code ec;
  if (!resolved || !std::filesystem::is_directory(std::filesystem::symlink_status(*resolved, ec))) return std::nullopt;
  return *resolved;
}

// The short id of the session a ref of the namespaces belongs to:
// "sessions/<sid>/...", "wip/<sid>/...", "wip-index/<sid>/...",
// "deleted/<sid>" and "users/<device>/<kind>/<sid>".
std::optional<std::string> session_of_ref(std::string_view name) {
  constexpr std::string_view root = "refs/quaverlin/";
  if (!name.starts_with(root)) return std::nullopt;
  std::vector<std::string_view> parts;
  for (auto rest = name.substr(root.size()); !rest.empty();) {
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (parts.size() < 2) return std::nullopt;
  const auto space = parts[0];
  if ((space == "sessions" || space == "wip" || space == "wip-index") && parts.size() >= 3) return std::string(parts[1]);
  if (space == "deleted" && parts.size() == 2) return std::string(parts[1]);
  if (space == "users" && parts.size() == 4) return std::string(parts[3]);
  return std::nullopt;
}

// A session whose rows the undo log still holds: migrated and not yet put back.
struct LoggedSession {
  std::string short_sid;
  std::string id;
  std::string project_id;
};

// The sessions the undo log holds a row snapshot of.
std::vector<LoggedSession> logged_sessions(const db::Pool& pool) {
  std::vector<LoggedSession> sessions;
  auto logged = pool.fetch_all("SELECT short_sid, row_data FROM migration_undo WHERE source_table = 'sessions'", {},
                               [](db::Row& r) { return std::make_pair(r.text("short_sid"), r.text("row_data")); });
  // No undo log yet: nothing was migrated on this database.
  if (!logged) return sessions;
  for (const auto& [short_sid, row] : *logged) {
    auto value = json::parse(row);
    const json::Value* id = value ? value->find("id") : nullptr;
    if (id == nullptr || !id->is_string()) continue;
    const json::Value* project = value->find("project_id");
    sessions.push_back(
        {short_sid, id->as_string(), project != nullptr && project->is_string() ? project->as_string() : ""});
  }
  return sessions;
}

// The sessions this migration made, by short id, with their legacy ids: the
// state file's sessions and those the undo log holds a row snapshot of.
std::map<std::string, std::string> sessions_made_by_migration(const std::vector<LoggedSession>& logged,
                                                              const MigrationState& state) {
  std::map<std::string, std::string> made;
  for (const auto& [id, entry] : state.sessions) made.try_emplace(ids::derive_short_sid(id), id);
  for (const auto& session : logged) made.try_emplace(session.short_sid, session.id);
  return made;
}

// Whether the project keeps its refs in the bare repository `bare`.
bool project_in_repository(const db::Pool& pool, const std::string& project_id, const std::filesystem::path& home,
                           const std::filesystem::path& bare) {
  if (project_id.empty()) return false;
  auto found = resolve_project_bare_repo(pool, project_id, home);
  if (!found) return false;
  std::error_code ec;
  return *found == bare || std::filesystem::equivalent(*found, bare, ec);
}

// Whether the logged session's project keeps its refs in the bare repository `bare`.
bool in_repository(const db::Pool& pool, const LoggedSession& session, const std::filesystem::path& home,
                   const std::filesystem::path& bare) {
  return project_in_repository(pool, session.project_id, home, bare);
}

// The account for origin of the bare repository `bare`, as the migration
// chose it: that of the first project (by name) keeping its refs there.
Result<std::optional<GitProviderAuth>> repository_auth(const db::Pool& pool, const std::filesystem::path& home,
                                                       const std::filesystem::path& bare) {
  auto ids = pool.fetch_all("SELECT id FROM projects ORDER BY name, id", {}, [](db::Row& r) { return r.text("id"); });
  if (!ids) return fail(ids.error());
  std::optional<std::string> project;
  for (auto& id : *ids) {
    if (project_in_repository(pool, id, home, bare)) {
      project = std::move(id);
      break;
    }
  }
  return lookup_git_provider_auth(pool, bare, project);
}

}  // namespace

Result<std::filesystem::path> resolve_project_bare_repo(const db::Pool& pool, const std::string& project_id,
                                                        const std::filesystem::path& home) {
  auto row = pool.fetch_optional("SELECT clone_url FROM projects WHERE id = ?", {project_id},
                                 [](db::Row& r) { return r.optional_text("clone_url"); });
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::not_found("project " + project_id + " not found"));
  if (!**row) return fail(AppError::not_found("project " + project_id + " has no clone_url"));
  const auto parts = parse_clone_url(***row);
  if (!parts) return fail(AppError::invalid_operation("cannot parse clone_url '" +
                                                        environment::redact_url_credentials(***row) + "'"));
  return join_repo_path_case_insensitive(home, parts->owner, parts->name);
}

Result<void> run_undo(const db::Pool& pool, MigrationState& state, const MigrateArgs& args,
                      const std::filesystem::path& home, const std::filesystem::path& data_dir, Console console) {
  const auto started = std::chrono::steady_clock::now();
  if (!args.dry_run) {
    if (auto ready = ensure_migration_tables(pool); !ready) return fail(ready.error());
  }
  std::vector<UndoTarget> targets;
  if (args.session) {
    const std::string& sid = *args.session;
    std::optional<std::string> project_id;
    if (const auto it = state.sessions.find(sid); it != state.sessions.end()) project_id = it->second.project_id;
    if (!project_id) {
      auto row = pool.fetch_optional("SELECT project_id FROM sessions WHERE id = ?", {sid},
                                     [](db::Row& r) { return r.optional_text("project_id"); });
      if (!row) return fail(row.error());
      if (*row) project_id = **row;
    }
    if (!project_id) return fail(AppError::not_found("session " + sid + " not found in state or SQLite"));
    auto bare = resolve_project_bare_repo(pool, *project_id, home);
    if (!bare) return fail(bare.error());
    const auto short_sid = ids::derive_short_sid(sid);
    targets.push_back({*bare,
                       {"refs/quaverlin/sessions/" + short_sid + "/", "refs/quaverlin/wip/" + short_sid + "/",
                        "refs/quaverlin/wip-index/" + short_sid + "/"},
                       sid});
  } else if (args.project) {
    auto bare = resolve_project_bare_repo(pool, *args.project, home);
    if (!bare) return fail(bare.error());
    targets.push_back({*bare, all_namespaces(), std::nullopt});
  } else {
    targets = every_repository(home);
  }
  std::map<std::filesystem::path, std::vector<const UndoTarget*>> groups;
  for (const auto& target : targets) groups[target.bare].push_back(&target);
  console.out << "undo target count: " << groups.size() << " bare repo(s), " << targets.size()
              << " session ref namespace(s)\n";
  if (args.dry_run) console.out << "(DRY RUN - refs will be enumerated but not deleted)\n";
  if (args.push) console.out << "(--push set: refs will also be deleted from origin)\n";

  // A project-wide or repository-wide undo takes back only the sessions the
  // migration made, and puts back the rows of each, so no session is left
  // split with its refs gone; sessions made since are kept whole.
  const auto logged = logged_sessions(pool);
  const auto made = sessions_made_by_migration(logged, state);
  std::set<std::string> kept_sessions;  // by short id

  std::uint64_t listed = 0, deleted = 0;
  std::set<std::string> touched;
  std::vector<std::string> errors;
  UndoRestoreCounts totals;
  std::uint64_t worktrees = 0;
  std::uint64_t copies = 0;
  for (const auto& [folder, group] : groups) {
    auto repo = environment::open_repository(folder);
    if (!repo) {
      errors.push_back("cannot open bare repo " + folder.string());
      continue;
    }
    std::optional<GitProviderAuth> token;
    if (args.push) {
      auto found = repository_auth(pool, home, folder);
      if (!found) errors.push_back("auth lookup failed for " + folder.string() + ": " + found.error().text());
      else if (!*found) errors.push_back("no Git provider token for bare repo " + folder.string() + " - skipping push");
      else token = *found;
    }
    std::set<std::string> names;
    std::set<std::string> sessions;  // of this repository, by legacy id
    for (const auto* target : group) {
      for (const auto& prefix : target->prefixes) {
        auto matched = list_refs_matching(repo->get(), prefix + "*");
        if (!matched) continue;
        for (auto& name : *matched) {
          if (!target->session_id) {
            const auto sid = session_of_ref(name);
            const auto it = sid ? made.find(*sid) : made.end();
            if (it == made.end()) {
              if (sid) kept_sessions.insert(*sid);
              continue;
            }
            sessions.insert(it->second);
          }
          names.insert(std::move(name));
        }
      }
      if (target->session_id) {
        sessions.insert(*target->session_id);
      } else {
        // A session whose refs an undo killed midway deleted already has
        // none left to be found by; its rows are still in the undo log, to
        // be put back now.
        for (const auto& session : logged) {
          if (!sessions.contains(session.id) && in_repository(pool, session, home, folder)) sessions.insert(session.id);
        }
      }
    }
    // Each session is taken back whole before any of its refs goes: its
    // worktree removed and its legacy rows put back first. A session of
    // which any of that fails is left migrated whole: none of its refs are
    // deleted, here or on origin, and its rows stay split.
    for (const auto& sid : sessions) {
      if (touched.contains(sid)) continue;
      const auto short_sid = ids::derive_short_sid(sid);
      const auto keep_refs = [&](std::string reason) {
        errors.push_back(std::move(reason));
        std::erase_if(names, [&](const std::string& name) { return session_of_ref(name) == short_sid; });
      };
      // A checkpoint made since moved a line: the session holds work of the user's.
      auto moved = line_moved_since_migration(pool, repo->get(), short_sid);
      if (!moved || *moved) {
        keep_refs("session " + sid + ": " +
                  (moved ? "line " + **moved + " holds changes made since the migration; left alone"
                         : moved.error().text()));
        continue;
      }
      const auto legacy = legacy_workspace(data_dir, sid);
      auto check = remove_created_worktree(pool, folder, home, short_sid, legacy, true);
      if (!check) {
        keep_refs("worktree of session " + sid + ": " + check.error().text());
        continue;
      }
      auto blocked = agent_cli_copies_blocked(pool, short_sid);
      if (!blocked || *blocked) {
        keep_refs("agent CLI copies of session " + sid + ": " + (blocked ? **blocked : blocked.error().text()));
        continue;
      }
      touched.insert(sid);
      if (args.dry_run) {
        if (*check == WorktreeRemoval::would_remove) {
          ++worktrees;
          if (args.verbose) {
            console.out << "  (dry) would remove worktree "
                        << substrate::worktree::session_worktree_dir(home, short_sid).string() << "\n";
          }
        }
      } else {
        // Checked again as it goes: the user may have worked in it since.
        auto removal = remove_created_worktree(pool, folder, home, short_sid, legacy, false);
        if (!removal) {
          keep_refs("worktree of session " + sid + ": " + removal.error().text());
          continue;
        }
        if (*removal == WorktreeRemoval::removed) ++worktrees;
      }
      if (auto removal = remove_copied_files(pool, data_dir, short_sid, args.dry_run); !removal) {
        errors.push_back("copied files of session " + sid + ": " + removal.error().text());
      } else {
        copies += removal->removed;
        for (auto& reason : removal->left) errors.push_back(std::move(reason));
        auto agent = remove_agent_cli_copies(pool, short_sid, args.dry_run);
        if (!agent) {
          errors.push_back("agent CLI copies of session " + sid + ": " + agent.error().text());
        } else {
          copies += agent->removed;
          for (auto& reason : agent->left) errors.push_back(std::move(reason));
        }
      }
      if (args.dry_run) continue;
      auto restored = restore_legacy_rows_from_undo(pool, short_sid, console.err);
      if (!restored) {
        keep_refs("undo SQL restore for session " + sid + " (short_sid " + short_sid +
                  ") failed: " + restored.error().text());
        continue;
      }
      totals.sessions += restored->sessions;
      totals.checkpoints += restored->checkpoints;
      totals.shadow_ops += restored->shadow_ops;
      totals.base_merge_logs += restored->base_merge_logs;
      totals.guest_agents += restored->guest_agents;
      if (const auto it = state.sessions.find(sid); it != state.sessions.end()) {
        it->second.status = "pending";
        it->second.error.reset();
        it->second.migrated_at.reset();
      }
    }
    listed += names.size();
    if (names.empty()) {
      if (args.verbose) console.out << "  " << folder.string() << " - no matching refs\n";
      continue;
    }
    if (token && !args.dry_run) {
      std::vector<std::string> specs;
      for (const auto& name : names) specs.push_back(":" + name);
      if (auto pushed = delete_refs_on_origin(repo->get(), specs, *token); !pushed) {
        errors.push_back(folder.string() + ": push --delete failed: " + pushed.error().text());
        continue;
      }
    }
    for (const auto& name : names) {
      if (args.dry_run) {
        if (args.verbose) console.out << "  (dry) would delete " << name << " in " << folder.string() << "\n";
        continue;
      }
      git_reference* raw = nullptr;
      if (git_reference_lookup(&raw, repo->get(), name.c_str()) != 0) {
        ++deleted;
        continue;
      }
      environment::GitPtr<git_reference> ref(raw);
      int rc = git_reference_delete(ref.get());
      // A run killed while it wrote the ref left its lock behind.
      if (rc == GIT_ELOCKED && clear_stale_ref_lock(repo->get(), name)) rc = git_reference_delete(ref.get());
      if (rc != 0) {
        errors.push_back("delete " + name + ": " + environment::git2_error_text(rc));
      } else {
        ++deleted;
      }
    }
  }
  console.out << "\n== Results ==\n";
  console.out << "  refs listed         " << listed << "\n";
  console.out << "  refs deleted        " << deleted << "\n";
  console.out << "  sessions touched    " << touched.size() << "\n";
  console.out << "  sessions kept       " << kept_sessions.size() << "\n";
  console.out << fmt::format("  sql rows restored   sessions={} checkpoints={} shadow_ops={} base_merge_logs={} "
                             "guest_agents={}\n",
                             totals.sessions, totals.checkpoints, totals.shadow_ops, totals.base_merge_logs,
                             totals.guest_agents);
  console.out << (args.dry_run ? "  worktrees to remove " : "  worktrees removed   ") << worktrees << "\n";
  console.out << (args.dry_run ? "  copies to remove    " : "  copies removed      ") << copies << "\n";
  if (!kept_sessions.empty()) {
    console.out << "\n== Kept (not made by the migration) ==\n";
    for (const auto& sid : kept_sessions) console.out << "  session " << sid << "\n";
  }
  if (!errors.empty()) {
    console.out << "\n== Errors ==\n";
    for (const auto& error : errors) console.out << "  " << error << "\n";
  }
  console.out << "\nundo finished in " << format_elapsed(std::chrono::steady_clock::now() - started) << "\n";
  console.out.flush();
  return {};
}

}  // namespace quaverlin::migration
