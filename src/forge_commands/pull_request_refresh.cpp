/*
 * Fetches pull requests from forges and writes what they say onto sessions. Pull requests are
 * written through one store routine, which updates the database row, then the registry's record,
 * then the substrate metadata, and last sends events. An answer about one pull request is stored
 * only if the session is still as it was read; links found from a listing are stored without that
 * condition. The background task first backfills the projects and then refreshes, so sessions the
 * backfill linked to an open pull request are read again. A process-wide flag keeps two such tasks
 * from overlapping.
 */
#include "forge_commands/pull_request_refresh.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <variant>

#include "db/handle.hpp"
#include "db/projects.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/session.hpp"
#include "events/payloads/sessions.hpp"
#include "forge/forge_http.hpp"
#include "forge/pull_requests.hpp"
#include "forge/rate_limits.hpp"
#include "forge_commands/forge_resolution.hpp"
#include "forge_commands/pull_request_matchers.hpp"
#include "forge_commands/session_lookup.hpp"
#include "logging/logger.hpp"
#include "session_commands/session_metadata_commands.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/session_visibility.hpp"
#include "substrate/session_meta.hpp"
#include "text/unicode_chars.hpp"
#include "time/clock.hpp"

namespace quaverlin::forge_commands {
namespace {

auto log() { return logging::logger(forge::kPullRequestLogTarget); }

std::atomic<bool>& pass_running() {
  static std::atomic<bool> running{false};
  return running;
}

std::string lowered(std::string_view value) {
  std::string out(value);
  for (auto& c : out) c = text::ascii_lower(c);
  return out;
}

bool is_live(const db::SessionRecord& session) { return session.status != db::SessionStatus::closed; }

// A session without a number does not match, as an empty optional is unequal to any value. Linking
// uses this to leave a pull request alone once a live session has it, even when that session's
// branch has another name.
bool carried_by_live_session(const std::vector<db::SessionRecord>& sessions, const std::string& project_id,
                             std::int64_t number) {
  for (const auto& session : sessions) {
    if (session.project_id == project_id && is_live(session) && session.pr_number == number) return true;
  }
  return false;
}


// A forge whose rate limit for the client's token is on is not asked again
// before the limit ends: it would refuse every request until then, and some
// forges lengthen a limit that is pressed. The refresh reads the REST API,
// GitHub's "core" bucket.
bool waiting_for_rate_limit(const forge::ForgeClient& client) {
  // A request of the client carries its credential as the step's own do.
  const auto request = std::visit([](const auto& c) { return c.get(c.api_base); }, client);
  const auto end = forge::rate_limit_ahead(request, forge::kCoreRateLimit);
  if (!end) return false;
  log()->debug("{} is not asked before its rate limit ends at {}", forge::forge_api_base(client),
               time::format_rfc3339(*end));
  return true;
}

}  // namespace

bool is_open_pull_request_state(std::string_view state) {
  const std::string lower = lowered(state);
  return lower == "open" || lower == "opened";
}

namespace {

// A store that holds only while the session still carries the pull request
// as it was read (`read_as`), or one that always holds.
enum class StoreWhen { always, still_as_read };

// Stores `pr` on the session; false when it was to hold only while the
// session was as read, and the session had moved on (nothing is changed).
Result<bool> store_pull_request(app::AppState& state, const db::SessionRecord& read_as,
                                const forge::PullRequestInfo& pr, std::string_view reason, StoreWhen when) {
  auto sessions = state.sessions();
  if (!sessions) return std::unexpected(AppError::internal("Session manager not initialized"));
  const bool guarded = when == StoreWhen::still_as_read;
  {
    auto db = state.db().get();
    if (!db) return std::unexpected(db.error());
    std::string sql = "UPDATE sessions_v2 SET pr_url = ?, pr_number = ?, pr_state = ?, updated_at = ? WHERE id = ?";
    // A parameter views its text: the time is kept for as long as the write.
    const std::string now = time::now_rfc3339();
    std::vector<db::Param> params{db::Param(pr.url), db::Param(pr.number), db::Param(pr.state), db::Param(now),
                                  db::Param(read_as.id)};
    // IS rather than = because either value may be null: in SQL null = null is not true, so a
    // session read without a state would never match. The update and its check are one statement,
    // so no other write can slip in between.
    if (guarded) {
      sql += " AND pr_number IS ? AND pr_state IS ?";
      params.emplace_back(read_as.pr_number);
      params.emplace_back(read_as.pr_state);
    }
    auto written = db::execute_write(*db, sql, db::Params(params.data(), params.size()));
    if (!written) return std::unexpected(written.error());
    // No row matched: the session's number or state has changed since it was read, or the row is
    // gone.
    if (guarded && *written == 0) return false;
  }
  // The registry is held to the same condition: a newer store that came
  // between the row's write and this one stays.
  bool applied = true;
  sessions->update_session(read_as.id, [&](db::SessionRecord& record) {
    if (guarded && (record.pr_number != read_as.pr_number || record.pr_state != read_as.pr_state)) {
      applied = false;
      return;
    }
    record.pr_url = pr.url;
    record.pr_number = pr.number;
    record.pr_state = pr.state;
  });
  if (!applied) return false;
  session_commands::update_substrate_pr_metadata(state, read_as.id, pr.number, pr.url, reason);
  // A session linked to another pull request in the same state has changed too.
  if (read_as.pr_state != pr.state || read_as.pr_number != pr.number) {
    events::emit_event(state.events(), events::names::sessions_updated,
                       events::payloads::SessionPrStatePayload{read_as.id, pr.url, pr.number, pr.state});
    events::emit_event(state.events(), events::names::session_pr_updated,
                       events::payloads::SessionPrUpdatedPayload{read_as.id, read_as.project_id, pr.url, pr.number,
                                                                 pr.state});
  }
  return true;
}

}  // namespace

Result<void> store_session_pull_request(app::AppState& state, const db::SessionRecord& session,
                                        const forge::PullRequestInfo& pr, std::string_view reason) {
  auto stored = store_pull_request(state, session, pr, reason, StoreWhen::always);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

Result<bool> store_refreshed_pull_request(app::AppState& state, const db::SessionRecord& read_as,
                                          const forge::PullRequestInfo& pr, std::string_view reason) {
  return store_pull_request(state, read_as, pr, reason, StoreWhen::still_as_read);
}

Result<std::optional<forge::PullRequestInfo>> refresh_pull_request(app::AppState& state,
                                                                   const std::string& session_id) {
  auto session = find_session(state, session_id);
  if (!session) return std::unexpected(session.error());
  // A session without a number is a success with an empty result, and no forge is asked.
  if (!session->pr_number) return std::optional<forge::PullRequestInfo>();
  auto resolved = resolve_forge_client(state, session->project_id);
  if (!resolved) return std::unexpected(resolved.error());
  auto pr = forge::forge_get_pull_request(resolved->client, *session->pr_number);
  if (!pr) return std::unexpected(pr.error());
  // A merge or another pull request stored while the forge was asked stays.
  if (auto stored = store_refreshed_pull_request(state, *session, *pr, "pull_request_refreshed"); !stored) {
    return std::unexpected(stored.error());
  }
  return std::optional<forge::PullRequestInfo>(std::move(*pr));
}

Result<void> associate_pull_requests(app::AppState& state, const std::string& project_id,
                                     const std::vector<forge::PullRequestInfo>& prs) {
  auto manager = state.sessions();
  if (!manager) return std::unexpected(AppError::internal("Session manager not initialized"));
  const auto sessions = manager->list_session_states();
  std::vector<forge::PullRequestInfo> open;
  std::vector<forge::PullRequestInfo> terminal;
  // A fork's branch names nothing of the project's: it neither links nor
  // makes a branch of the project's own ambiguous.
  for (const auto& pr : prs) {
    // Whatever is not open counts as terminal, including a state the code does not know.
    if (!pr.from_fork) (is_open_pull_request_state(pr.state) ? open : terminal).push_back(pr);
  }
  std::map<std::string, int> open_exact;
  std::set<std::int64_t> open_numbers;
  for (const auto& pr : open) {
    // Exact names are counted apart from the folded tallies below: the exact count decides whether
    // an open pull request is considered at all, the folded one only whether letter case may be
    // ignored.
    ++open_exact[pr.head_branch];
    open_numbers.insert(pr.number);
  }
  const auto open_folded = tally_head_branches(open);
  const auto terminal_folded = tally_head_branches(terminal);
  const auto folded_count = [](const std::map<std::string, int>& tally, const std::string& branch) {
    const auto found = tally.find(lowered(branch));
    return found == tally.end() ? 0 : found->second;
  };
  std::optional<AppError> first_failure;
  auto link = [&](const db::SessionRecord& session, const forge::PullRequestInfo& pr, std::string_view reason) {
    // A failed store does not stop the others: the first error is kept and returned after both
    // loops have run.
    if (auto stored = store_session_pull_request(state, session, pr, reason); !stored && !first_failure) {
      first_failure = stored.error();
    }
  };
  for (const auto& pr : open) {
    // Two open pull requests on one branch give no way to choose, so neither is linked.
    if (open_exact[pr.head_branch] > 1) continue;
    if (carried_by_live_session(sessions, project_id, pr.number)) continue;
    // The count includes this pull request itself, so 1 means no other. Open branches "Fix" and
    // "fix" count 2 when folded, and each may then match only a session with exactly its own
    // spelling.
    const bool folded_ok = folded_count(open_folded, pr.head_branch) == 1;
    const auto* session = find_session_for_pull_request(sessions, project_id, pr, open_numbers, folded_ok);
    if (session != nullptr) link(*session, pr, "pull_request_auto_associated");
  }
  std::set<std::string> seen;
  for (const auto& pr : terminal) {
    // An open pull request outranks ended ones on the same branch. Among ended ones the first in
    // the list wins, and the later ones are passed over even if the first linked nothing.
    if (open_exact.contains(pr.head_branch) || !seen.insert(pr.head_branch).second) continue;
    if (carried_by_live_session(sessions, project_id, pr.number)) continue;
    // Two ended pull requests on "fix" make the folded count 2, so the first can still link by
    // exact name but not to a session on "Fix".
    const bool folded_ok =
        folded_count(open_folded, pr.head_branch) == 0 && folded_count(terminal_folded, pr.head_branch) == 1;
    const auto* session = find_session_for_terminal_pull_request(sessions, project_id, pr, folded_ok);
    if (session != nullptr) link(*session, pr, "pull_request_auto_associated_terminal");
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

db::SessionRecord refresh_session_pull_request_association(app::AppState& state, const db::SessionRecord& session) {
  if (!session.pr_number) {
    // The lambda is called at once so that each step can return its error to the one warning
    // below. The permit lives until the lambda ends and so covers both the listing and the
    // linking.
    auto linked = [&]() -> Result<void> {
      auto permit = state.forge_request_queue().acquire();
      if (!permit) return std::unexpected(permit.error());
      auto resolved = resolve_forge_client(state, session.project_id);
      if (!resolved) return std::unexpected(resolved.error());
      if (waiting_for_rate_limit(resolved->client)) return {};
      auto listed = forge::forge_list_pull_requests(resolved->client, forge::PullRequestListState::open);
      if (!listed) return std::unexpected(listed.error());
      return associate_pull_requests(state, session.project_id, listed->items);
    }();
    if (!linked) {
      log()->warn("Failed to refresh pull request association for session {}: {}", session.id,
                  linked.error().display());
    }
  }
  auto manager = state.sessions();
  if (!manager) return session;
  // Read again rather than returned as given, because the linking changes the registry's record
  // and not the argument.
  return manager->get_session_state(session.id).value_or(session);
}

std::vector<db::SessionRecord> sessions_to_refresh(const std::vector<db::SessionRecord>& sessions) {
  std::vector<db::SessionRecord> out;
  for (const auto& session : sessions) {
    // GitLab calls an open merge request "opened".
    if (session.pr_number && (!session.pr_state || *session.pr_state == "open" || *session.pr_state == "opened")) {
      out.push_back(session);
    }
  }
  return out;
}

void run_pull_request_refresh_pass(app::AppState& state, const std::atomic<bool>* cancelled) {
  auto manager = state.sessions();
  if (!manager) return;
  const auto selected = sessions_to_refresh(manager->list_session_states());
  if (selected.empty()) return;
  // The jobs hold references to this mutex and to the app state, which works only because
  // run_together returns after the last job has ended.
  std::mutex store_mutex;
  std::vector<std::function<void()>> refreshes;
  refreshes.reserve(selected.size());
  for (const auto& session : selected) {
    // Each job has its own copy of the session, which later serves as the as-read state its answer
    // is checked against.
    refreshes.emplace_back([&state, &store_mutex, session, cancelled] {
      const forge::CancelRequestsScope scope(cancelled);
      // This placeholder lets the result outlive the block that holds the permit; the fetch
      // replaces it, or the job returns first.
      Result<forge::PullRequestInfo> pr = std::unexpected(AppError::internal("not read"));
      {
        auto permit = state.forge_request_queue().acquire();
        // Cancellation is checked after the wait for a permit, since it may have come while the
        // job was queued.
        if (!permit || (cancelled != nullptr && cancelled->load())) return;
        auto resolved = resolve_forge_client(state, session.project_id);
        if (!resolved || waiting_for_rate_limit(resolved->client)) return;
        pr = forge::forge_get_pull_request(resolved->client, *session.pr_number);
      }
      if (!pr) return;
      // Answers are stored one at a time, in the order they come, each only
      // over the pull request it was asked for: a merge recorded, or another
      // pull request linked, while the forge was asked is newer and stays.
      std::lock_guard lock(store_mutex);
      auto stored = store_refreshed_pull_request(state, session, *pr, "pull_request_refreshed");
      if (!stored) {
        log()->debug("Failed to update PR for session {}: {}", session.id, stored.error().display());
      } else if (!*stored) {
        log()->debug("PR of session {} changed while it was refreshed; the refresh is dropped", session.id);
      }
    });
  }
  forge::run_together(std::move(refreshes));
}

Result<void> backfill_closed_pull_requests(app::AppState& state, const std::string& project_id) {
  constexpr auto kRecheckAfter = std::chrono::seconds(604'800);
  constexpr std::size_t kChunk = 500;
  auto db = state.db().try_get();
  if (!db) return {};
  // A stamp 8 days old is before the cutoff and makes the session due again; one 6 days old does
  // not. A session never stamped is due at once.
  const std::string cutoff = time::format_rfc3339(time::now() - kRecheckAfter);
  auto candidates = db->pool->fetch_all(
      "SELECT id FROM sessions_v2 WHERE project_id = ? AND deleted_at IS NULL AND pr_state IS NULL\n"
      "  AND branch_name IS NOT NULL AND branch_name != ''\n"
      "  AND (pr_lookup_checked_at IS NULL OR pr_lookup_checked_at < ?)",
      {project_id, cutoff}, [](db::Row& row) { return row.text("id"); });
  if (!candidates || candidates->empty()) return {};
  auto permit = state.forge_request_queue().acquire();
  if (!permit) return std::unexpected(permit.error());
  auto resolved = resolve_forge_client(state, project_id);
  if (!resolved) {
    log()->debug("backfill_closed_prs_for_project: no Git provider client for project {}: {}", project_id,
                 resolved.error().display());
    return {};
  }
  // The sessions stay unstamped, so they are looked up once the limit ended.
  if (waiting_for_rate_limit(resolved->client)) return {};
  auto listed = forge::forge_list_pull_requests(resolved->client, forge::PullRequestListState::all);
  if (!listed) {
    log()->warn("backfill_closed_prs_for_project: list_pull_requests(All) failed for project {}: {}", project_id,
                listed.error().display());
    return {};
  }
  // The stamping goes ahead even when linking fails, so these sessions also wait for the next
  // recheck.
  if (auto associated = associate_pull_requests(state, project_id, listed->items); !associated) {
    log()->warn("backfill_closed_prs_for_project: auto_associate failed for project {}: {}", project_id,
                associated.error().display());
  }
  const std::string stamp = time::now_rfc3339();
  // Each statement takes at most 500 ids plus the stamp, which bounds its parameter count. 1,200
  // candidates go out as 500, 500 and 200.
  for (std::size_t first = 0; first < candidates->size(); first += kChunk) {
    const std::size_t count = std::min(kChunk, candidates->size() - first);
    std::string marks;
    std::vector<db::Param> params{db::Param(stamp)};
    for (std::size_t i = 0; i < count; ++i) {
      marks += i == 0 ? "?" : ",?";
      params.emplace_back((*candidates)[first + i]);
    }
    auto stamped = db::execute_write(*db, "UPDATE sessions_v2 SET pr_lookup_checked_at = ? WHERE id IN (" + marks + ")",
                                     db::Params(params.data(), params.size()));
    if (!stamped) {
      log()->warn("backfill_closed_prs_for_project: failed to stamp checked_at for project {}: {}", project_id,
                  stamped.error().display());
      // Sessions in this and the later chunks stay unstamped and are due again at the next
      // backfill.
      break;
    }
  }
  return {};
}

bool start_pull_request_refresh_pass(app::AppState& state) {
  // exchange sets the flag and reads its old value in one step, so of two callers at the same
  // moment only one goes on.
  if (pass_running().exchange(true)) return false;
  state.runtime().spawn_detached("pull-request refresh", [&state](std::stop_token stop) {
    // A shutdown ends the requests in flight rather than wait for a slow forge.
    std::atomic<bool> cancelled{false};
    // cancelled is declared before the callback and the scope because both use it and are
    // destroyed first. If a stop was already requested, the callback runs here at once.
    const std::stop_callback on_stop(stop, [&cancelled] { cancelled = true; });
    const forge::CancelRequestsScope scope(&cancelled);
    if (auto db = state.db().try_get()) {
      if (auto projects = db::fetch_projects(*db->pool)) {
        for (const auto& project : *projects) {
          if (stop.stop_requested()) break;
          if (auto done = backfill_closed_pull_requests(state, project.id); !done) {
            logging::logger("quaverlin_lib")
                ->debug("closed-PR backfill skipped for project {}: {}", project.id, done.error().display());
          }
        }
      }
    }
    if (!stop.stop_requested()) run_pull_request_refresh_pass(state, &cancelled);
    pass_running() = false;
  });
  return true;
}

}  // namespace quaverlin::forge_commands
