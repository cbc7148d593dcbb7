/*
 * Runs background work in cycles on one thread: sleep to a deadline, probe the network, then start
 * each job as a detached task and wait for it up to its limit. The repository pass stands in front
 * of the other jobs; it groups projects by folder, locks a group, opens its repository once and
 * gives one shared context to the group jobs in order. Failures and exceptions of jobs end as log
 * lines, so control comes back to the loop. The default network probe reads the same project
 * groups, and the latest result is kept in the app state.
 */
#include "startup/worker_loop.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/app.hpp"
#include "events/payloads/projects.hpp"
#include "forge/oauth_refresh.hpp"
#include "logging/logger.hpp"
#include "platform/memory_return.hpp"
#include "projects/forge_account.hpp"
#include "projects/refs_fetch_lock.hpp"
#include "runtime/one_shot.hpp"
#include "startup/network_probe.hpp"

namespace quaverlin::startup {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib"); }

// Sleeps until `deadline`; false when `stop` fired first.
bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  // Nothing notifies this local condition variable and its predicate stays false, so only the
  // deadline or the stop token ends the wait. The wait returns false in both cases, hence the
  // separate look at the token. A deadline already past returns at once.
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

// Rethrowing is how the stored exception gets its type back. The pointer must not be null; the
// callers pass std::current_exception() from inside a catch block.
std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The loop's thread alone uses jobs_ and in_flight_. A started task holds its own copies of the
// job and the signal and a reference to the app state, so a job that outlasts its limit does not
// depend on this object.
class WorkerLoop {
 public:
  WorkerLoop(app::AppState& state, WorkerLoopOptions options, std::vector<WorkerJob> jobs)
      : state_(state), options_(std::move(options)), jobs_(std::move(jobs)) {
    // Filled in here so that check_network can call the probe without testing for an empty
    // function.
    if (!options_.network_probe) options_.network_probe = project_network_probe(state_);
  }

  void run(std::stop_token stop) {
    log()->info("Background worker loop started");
    // Deadlines advance by the period, not from the end of the work. With a first delay of 10 s
    // and a period of 60 s, cycles are due at 10, 70 and 130 s; if the first ends at 160 s, the
    // next two start without a wait and the one after waits for 190 s.
    auto next = std::chrono::steady_clock::now() + options_.first_delay;
    while (sleep_until(next, stop)) {
      run_cycle(stop);
      // What the cycle's jobs (and any large work since the last cycle)
      // freed goes back to the system.
      platform::return_free_memory();
      // Catching up: when the cycle overran, the next deadline is already past.
      next += options_.period;
    }
    log()->debug("Background worker loop stopped");
  }

 private:
  void run_cycle(std::stop_token stop) {
    if (!check_network()) return;
    for (const auto& job : jobs_) {
      if (stop.stop_requested()) return;
      run_job(job, stop);
    }
  }

  bool check_network() {
    const bool online = options_.network_probe();
    // The exchange stores the new result and yields the previous one, so only a change is logged
    // and sent: three offline cycles in a row announce it at most once.
    const bool before = state_.network_online().exchange(online);
    if (before != online) {
      log()->info("Network status: {}", online ? "online" : "offline");
      events::emit_event(state_.events(), events::names::app_network_status,
                         events::payloads::NetworkStatusPayload{online});
    }
    return online;
  }

  void run_job(const WorkerJob& job, std::stop_token stop) {
    // Keyed by name, so names should be distinct: a second job of the same name is skipped while
    // the first one's run is unfinished. An empty entry means the job has not been started yet.
    auto& in_flight = in_flight_[job.name];
    if (in_flight && !in_flight->sent()) {
      log()->warn("Worker job {} is still running from an earlier cycle; skipped this cycle", job.name);
      return;
    }
    // Each run needs a fresh signal: the previous one is already sent and would end the wait below
    // at once. The loop keeps one copy and the task sends through another.
    in_flight = runtime::OneShot<>();
    runtime::OneShot<> done = *in_flight;
    app::AppState& state = state_;
    state_.runtime().spawn_detached("worker job: " + job.name, [&state, job, done](std::stop_token job_stop) mutable {
      try {
        if (auto result = job.run(state, job_stop); !result) {
          log()->warn("Worker job {} failed: {}", job.name, result.error().display());
        }
      } catch (...) {
        log()->warn("Worker job {} failed: {}", job.name, describe_exception(std::current_exception()));
      }
      // Reached after success, failure and exception alike. Without it the entry would stay unsent
      // and the job would be skipped in later cycles.
      done.send();
    });
    // The limit runs from the hand-over to the runtime, so time spent waiting for a pool thread
    // counts too. Passing it does not ask the job to stop.
    const auto deadline = std::chrono::steady_clock::now() + job.time_limit;
    while (!done.sent()) {
      if (stop.stop_requested()) return;
      if (std::chrono::steady_clock::now() >= deadline) {
        log()->warn("Worker job {} did not finish within {} ms; the loop goes on without it", job.name,
                    job.time_limit.count());
        return;
      }
      // Waiting in short slices lets the loop notice a stop within about 50 ms. The limit is just
      // as coarse: one of 120 ms is noticed at about 150 ms.
      done.wait_for(50ms);
    }
  }

  app::AppState& state_;
  WorkerLoopOptions options_;
  std::vector<WorkerJob> jobs_;
  // Kept across cycles: the unsent signal of a job that timed out is what marks it as still
  // running.
  std::map<std::string, std::optional<runtime::OneShot<>>> in_flight_;
};

// A failed read counts as no row or no account: the jobs that need them
// leave themselves out.
GroupContext group_context(const app::AppState& state, const ProjectGroup& group, git_repository* repo) {
  // The context only borrows the group and the repository handle; both must outlive it.
  GroupContext context{.group = group, .repo = repo};
  context.origin_url = environment::get_origin_url(repo);
  auto db = state.db().try_get();
  if (!db || group.project_ids.empty()) return context;
  // The first project speaks for the whole folder. If it has no account and the second one has,
  // the context still carries no account.
  auto project = db::fetch_project(*db->pool, group.project_ids.front());
  if (!project) return context;
  context.clone_url = project->clone_url;
  if (project->forge_token_id) {
    // The first test is for a failed read, the second for a token row that does not exist.
    if (auto account = db::get_forge_token(*db->pool, *project->forge_token_id); account && *account) {
      const auto& token = **account;
      std::optional<std::string> access = token.token;
      // An OAuth account's token is renewed before the background jobs use
      // it; one that cannot be renewed leaves the jobs that need an account
      // out rather than pushing with a token origin will refuse.
      if (token.refresh_token) {
        auto fresh = forge::refresh_oauth_token(*db, token.id, nullptr);
        if (fresh) {
          access = std::move(*fresh);
        } else {
          access.reset();
          log()->warn("Background sync: token refresh failed for {}: {}", token.id, fresh.error().display());
        }
      }
      if (access) {
        context.account = projects::git_credentials_from_forge_token(token);
        // The credentials come from the row read before the renewal, so the token in them has to
        // be replaced by the renewed one.
        context.account->token = std::move(*access);
      }
    }
  }
  // Moved last, because the steps above still read the project's fields.
  context.first_project = std::move(*project);
  return context;
}

// The group's jobs fetch into its folder and write to it (refs, packs,
// hooks, configuration): under the fetch lock of each of its projects, so
// that they neither meet a deletion that archives or removes the folder nor
// bring the folder back after one. Under the locks, the projects deleted
// meanwhile are left out; nothing when none is left. Nothing the jobs do
// asks for these locks again.
struct HeldGroup {
  std::vector<projects::ProjectRefsFetchShare> shares;
  ProjectGroup group;
};

std::optional<HeldGroup> hold_group(const app::AppState& state, const ProjectGroup& group) {
  HeldGroup held{.shares = {}, .group = {group.folder, {}}};
  held.shares.reserve(group.project_ids.size());
  // The locks are taken before any row is checked; the other way round, a project could be deleted
  // between its check and its lock.
  for (const auto& id : group.project_ids) held.shares.emplace_back(id, "Background sync");
  auto db = state.db().try_get();
  for (const auto& id : group.project_ids) {
    if (db) {
      // Only a definite "not found" drops a project. Another read error, or a database that is not
      // open, keeps it, so a passing fault is not taken for a deletion.
      if (auto project = db::fetch_project(*db->pool, id);
          !project && project.error().code() == error::ErrorCode::not_found) {
        log()->debug("Background sync: project {} was deleted; skipped", id);
        continue;
      }
    }
    held.group.project_ids.push_back(id);
  }
  if (held.group.project_ids.empty()) return std::nullopt;
  return held;
}

// The repository pass as the loop's first job: each project folder once,
// its group jobs in order, then "git:fetch_complete" for every project seen.
WorkerJob repository_pass(std::vector<GroupJob> group_jobs) {
  return WorkerJob{
      .name = "repository pass",
      .time_limit = std::chrono::minutes(10),
      .run = [group_jobs = std::move(group_jobs)](app::AppState& state, std::stop_token stop) -> Result<void> {
        std::vector<std::string> project_ids;
        for (const auto& read : read_project_groups(state)) {
          // Collected before the locks and the opening, so the final event also names projects
          // whose folder was skipped. If p2 of p1 and p2 was deleted meanwhile, the jobs see p1
          // alone but the event lists both.
          project_ids.insert(project_ids.end(), read.project_ids.begin(), read.project_ids.end());
          if (stop.stop_requested()) return {};
          // Declared inside the loop and ahead of the repository: at the end of each round the
          // repository is closed first, then the locks go, before the next folder's turn.
          const auto held = hold_group(state, read);
          if (!held) continue;
          const ProjectGroup& group = held->group;
          auto repo = environment::open_repository(group.folder);
          if (!repo) {
            log()->debug("Failed to open git repo for fetch at {}: {}", group.folder, repo.error().display());
            continue;
          }
          const GroupContext context = group_context(state, group, repo->get());
          for (const auto& job : group_jobs) {
            if (stop.stop_requested()) return {};
            // Caught for each job separately, so the later jobs still run for this folder.
            try {
              if (auto done = job.run(state, context, stop); !done) {
                log()->warn("{} failed for {}: {}", job.name, group.folder, done.error().display());
              }
            } catch (...) {
              log()->warn("{} failed for {}: {}", job.name, group.folder,
                          describe_exception(std::current_exception()));
            }
          }
        }
        events::payloads::GitFetchCompletePayload payload;
        payload.project_ids = std::move(project_ids);
        events::emit_event(state.events(), events::names::git_fetch_complete, payload);
        // Group job failures were logged above and do not make the pass itself fail. A stop
        // returns earlier, without the event.
        return {};
      }};
}

// The proxy git's settings name for the repository's origin, as the library
// reads them: "remote.origin.proxy", else "http.proxy" (the repository's,
// the user's or the system's).
std::optional<std::string> git_origin_proxy(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) < 0) {
    // libgit2 remembers the last error for the thread; clearing it keeps this expected miss from
    // showing up in a later report.
    git_error_clear();
    return std::nullopt;
  }
  const environment::GitPtr<git_config> config(raw);
  for (const char* key : {"remote.origin.proxy", "http.proxy"}) {
    git_buf value = GIT_BUF_INIT;
    if (git_config_get_string_buf(&value, config.get(), key) < 0) {
      git_error_clear();
      continue;
    }
    // Copied out before the buffer is freed. A key that is set but empty also ends the search, so
    // "http.proxy" is then not consulted.
    std::string proxy(value.ptr, value.size);
    git_buf_dispose(&value);
    return proxy;
  }
  return std::nullopt;
}

}  // namespace

std::function<bool()> project_network_probe(const app::AppState& state, NetworkProbe::RouteCheck route) {
  // Shared, so that copies of the returned function use one probe and the addresses it remembers.
  auto probe = std::make_shared<NetworkProbe>(std::move(route));
  return [probe, &state] {
    return probe->online([&state] { return network_check_hosts(project_remotes(state)); });
  };
}

std::vector<RemoteReach> project_remotes(const app::AppState& state) {
  std::vector<RemoteReach> remotes;
  for (const auto& group : read_project_groups(state)) {
    auto repo = environment::open_repository(group.folder);
    if (!repo) continue;
    auto url = environment::get_origin_url(repo->get());
    if (!url) continue;
    remotes.push_back({.url = std::move(*url), .git_proxy = git_origin_proxy(repo->get())});
  }
  return remotes;
}

std::vector<ProjectGroup> read_project_groups(const app::AppState& state) {
  auto db = state.db().try_get();
  if (!db) return {};
  auto projects = db::fetch_projects(*db->pool);
  if (!projects) {
    log()->warn("Failed to read the projects for the repository pass: {}", projects.error().display());
    return {};
  }
  std::vector<ProjectGroup> groups;
  std::map<std::string, std::size_t, std::less<>> by_folder;
  for (auto& project : *projects) {
    // The size before the push is the index the new group will get. For the paths /a, /b, /a the
    // map holds 0 and 1, and the third project joins group 0. Paths are compared as plain text, so
    // /a and /a/ make two groups.
    auto [slot, added] = by_folder.try_emplace(project.path, groups.size());
    if (added) groups.push_back({project.path, {}});
    groups[slot->second].project_ids.push_back(std::move(project.id));
  }
  return groups;
}

void start_startup_passes(app::AppState& state, const std::vector<WorkerJob>& passes) {
  for (const auto& pass : passes) {
    // Each task takes a copy of its pass, as the caller's list may be gone when it runs. The
    // pass's time limit is not applied here.
    state.runtime().spawn_detached("start-up pass: " + pass.name, [&state, pass](std::stop_token stop) {
      try {
        if (auto done = pass.run(state, stop); !done) {
          log()->warn("Start-up pass {} failed: {}", pass.name, done.error().display());
        }
      } catch (...) {
        log()->warn("Start-up pass {} failed: {}", pass.name, describe_exception(std::current_exception()));
      }
    });
  }
}

void start_background_workers(app::AppState& state, WorkerLoopOptions options, std::vector<WorkerJob> jobs,
                              std::vector<GroupJob> group_jobs) {
  // In front, so the other jobs start after the pass has ended or used up its limit.
  jobs.insert(jobs.begin(), repository_pass(std::move(group_jobs)));
  auto loop = std::make_shared<WorkerLoop>(state, std::move(options), std::move(jobs));
  // The captured pointer keeps the loop object alive for as long as its thread needs it.
  state.runtime().spawn_detached_thread("background worker loop",
                                        [loop](std::stop_token stop) { loop->run(stop); });
}

}  // namespace quaverlin::startup
