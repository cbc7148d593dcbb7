// Handing a blocked checkpoint's conflicts to the session's agent: the
// scratch folder, the agent run without interaction, its output shown in the
// activity log, and the cleaned files handed to the resolution step.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "agents/agent_command_line.hpp"
#include "base_update/context.hpp"
#include "base_update/operations.hpp"
#include "base_update/resolver_agent.hpp"
#include "base_update/resolver_sandbox.hpp"
#include "base_update/resolver_workspace.hpp"
#include "db/agent_configs.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "platform/child_process.hpp"
#include "platform/exit_watchdog.hpp"
#include "platform/process_tag.hpp"
#include "platform/unique_fd.hpp"
#include "semantic_merge/file_merge.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::base_update {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPass = std::chrono::milliseconds(500);
constexpr auto kGrace = std::chrono::milliseconds(500);  // for the agent to end on SIGTERM
constexpr auto kStable = std::chrono::milliseconds(1500);
constexpr auto kProgressEvery = std::chrono::seconds(15);
constexpr std::uint64_t kTimeoutSeconds = 1800;
constexpr std::size_t kOutputLines = 200;

std::string strip_ansi(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// Reads `fd` to its end, handing each line to `line`.
template <class F>
void read_lines(int fd, F line) {
  std::string pending;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      line(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) line(pending);
}

// Ends the agent's turn: resolved files kept as hand-merged texts while the
// run still waits on the checkpoint they were made for, the agent marked
// gone, one activity line.
void finish_agent_turn(app::AppState& state, RunCell& cell, const std::string& session_id, const std::string& checkpoint,
                       std::string summary, const std::vector<std::pair<std::string, std::string>>& resolved) {
  std::unique_lock lock(cell.mutex);
  BaseUpdateRun& r = cell.run;
  if (same_blocked(r, checkpoint)) {
    for (const auto& [path, bytes] : resolved) r.blocked->hand_merged[path] = bytes;
  }
  r.agent_running = false;
  r.agent_active_for.reset();
  set_agent_active_for(r, std::nullopt);
  push_activity_entry(r, "agent", std::move(summary), checkpoint);
  emit_state_and_unlock(state, cell, lock, session_id);
}

// The tag of everything the session's resolver agents start: one sweep at
// the session's end finds what any of them left, wherever it moved.
std::string session_agents_tag(std::string_view session_id) {
  return platform::application_process_tag() + ":base-update-agent:" + std::string(session_id);
}

std::uint64_t next_agent_number() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

// One agent's own tag, within the session's.
std::string agent_process_tag(std::string_view session_id, std::uint64_t number) {
  return session_agents_tag(session_id) + ":" + std::to_string(number);
}

// Under the session's sandbox the agent is one more of the session's
// agents for the filtering proxy, as a guest agent is (the session's port
// opened to it too), under a name no guest agent's terminal takes.
std::string sandboxed_agent_terminal_id(std::string_view session_id, std::uint64_t number) {
  return fmt::format("{}::guest:base-update-resolver-{}", session_id, number);
}

struct SandboxSlot {
  std::mutex mutex;
  ResolverSandbox sandbox;
};

SandboxSlot& sandbox_slot() {
  static SandboxSlot slot;
  return slot;
}

ResolverSandbox current_sandbox() {
  auto& slot = sandbox_slot();
  std::lock_guard lock(slot.mutex);
  return slot.sandbox;
}

// What the sandbox set up for the agent, let go once the agent has ended.
class SandboxRegistration {
 public:
  SandboxRegistration() = default;
  SandboxRegistration(const SandboxRegistration&) = delete;
  SandboxRegistration& operator=(const SandboxRegistration&) = delete;
  ~SandboxRegistration() {
    if (release_) release_(terminal_id_);
  }
  void hold(std::function<void(std::string_view)> release, std::string terminal_id) {
    release_ = std::move(release);
    terminal_id_ = std::move(terminal_id);
  }

 private:
  std::function<void(std::string_view)> release_;
  std::string terminal_id_;
};

// The pipe on which the sandbox's launcher says whether the agent started
// inside. Its reading end stays open until the turn is over: an agent that
// could not start says why on its standard error, and ends the turn so.
struct StartReport {
  platform::UniqueFd read;
  platform::UniqueFd write;
  int as = -1;
};

// For a sandboxed session, `spec` turned into the session's sandbox's
// command line, the scratch folder (the agent's working folder) its
// worktree.
Result<void> confine_to_session_sandbox(app::AppState& state, std::string_view session_id, std::string_view agent_type,
                                        std::uint64_t number, platform::ProcessSpec& spec,
                                        SandboxRegistration& registration, StartReport& report) {
  const ResolverSandbox sandbox = current_sandbox();
  if (!sandbox.wrap) return fail(AppError::internal("the session is sandboxed and no sandbox is available here"));
  terminal::PtyCommand command;
  command.program = spec.program;
  command.args = spec.args;
  command.cwd = spec.cwd.value_or(fs::path());
  command.env = agents::process_environment();
  for (const auto& [name, value] : spec.env) command.env[name] = value;
  std::string terminal_id = sandboxed_agent_terminal_id(session_id, number);
  const fs::path folder = command.cwd;
  auto wrapped = sandbox.wrap(state, terminal_id, agent_type, folder, std::move(command));
  registration.hold(sandbox.release, std::move(terminal_id));
  if (!wrapped) return fail(wrapped.error());
  spec.program = std::move(wrapped->program);
  spec.args = std::move(wrapped->args);
  // The sandbox's environment is the agent's whole one.
  spec.env_clear = true;
  spec.env = std::move(wrapped->env);
  if (!wrapped->start_report_fd) return {};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail(AppError::internal(fmt::format("no pipe for the sandbox's start report: {}",
                                               std::error_code(errno, std::generic_category()).message())));
  }
  report.read = platform::UniqueFd(ends[0]);
  report.write = platform::UniqueFd(ends[1]);
  report.as = *wrapped->start_report_fd;
  return {};
}

// Waits until `until` at most for the leader to end, leaving it unreaped:
// its group's id then stays the agent's for the signals after.
void wait_unreaped(const platform::ChildProcess& child, Clock::time_point until) {
  while (!child.has_exited()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    if (pollfd watch{child.exit_fd(), POLLIN, 0}; watch.fd >= 0) {
      ::poll(&watch, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

// The agent's process: its group, watched for the application's end, and
// what carries its tag end together, however the turn ends and whoever ends
// it (the turn's thread, or the session's end from another one). Only end()
// reaps the leader, and only after the group is killed: once reaped, its
// group's id is no longer the agent's to signal.
class AgentProcess {
 public:
  AgentProcess(platform::ChildProcess child, std::string tag, bool watched)
      : child_(std::move(child)), tag_(std::move(tag)), watched_(watched) {}

  platform::ChildProcess& child() { return child_; }

  // Kills the group and what left it, then reaps the leader; its status.
  Result<platform::ExitStatus> end() {
    std::lock_guard lock(mutex_);
    if (!status_) {
      const pid_t pid = child_.pid();
      child_.signal(SIGKILL);
      // Twice: a process may fork while the first pass runs.
      for (int pass = 0; pass < 2; ++pass) {
        if (platform::signal_tagged_descendants(tag_.c_str(), pid, SIGKILL) == 0) break;
      }
      // Withdrawn before the reap, while the id still names the agent's group.
      if (watched_) platform::ExitWatchdog::instance().forget(platform::WatchTarget::process_group, pid);
      status_ = child_.wait();
    }
    return *status_;
  }

  // SIGTERM to the group, up to `grace` for the leader to end, then end().
  Result<platform::ExitStatus> stop(std::chrono::milliseconds grace) {
    {
      std::lock_guard lock(mutex_);
      if (!status_) child_.signal(SIGTERM);
    }
    wait_unreaped(child_, Clock::now() + grace);
    return end();
  }

 private:
  std::mutex mutex_;
  platform::ChildProcess child_;
  std::string tag_;
  bool watched_;
  std::optional<Result<platform::ExitStatus>> status_;
};

// The agents running now, by session, for the session's end.
struct LiveAgents {
  std::mutex mutex;
  std::unordered_multimap<std::string, std::shared_ptr<AgentProcess>> agents;
};

LiveAgents& live_agents() {
  static LiveAgents live;
  return live;
}

// Keeps `agent` listed under its session while the turn runs.
class ListedAgent {
 public:
  ListedAgent(std::string session_id, std::shared_ptr<AgentProcess> agent)
      : session_id_(std::move(session_id)), agent_(std::move(agent)) {
    std::lock_guard lock(live_agents().mutex);
    live_agents().agents.emplace(session_id_, agent_);
  }
  ~ListedAgent() {
    auto& live = live_agents();
    std::lock_guard lock(live.mutex);
    auto [first, last] = live.agents.equal_range(session_id_);
    for (auto it = first; it != last; ++it) {
      if (it->second == agent_) {
        live.agents.erase(it);
        break;
      }
    }
  }
  ListedAgent(const ListedAgent&) = delete;
  ListedAgent& operator=(const ListedAgent&) = delete;

 private:
  std::string session_id_;
  std::shared_ptr<AgentProcess> agent_;
};

struct ResolverJob {
  std::string program;
  std::string agent_type;
  bool sandboxed = false;  // the session's agents run in its sandbox
  ResolverInvocation invocation;
  ResolverScratch scratch;
  std::string checkpoint;
};

void run_base_update_resolver_agent(app::AppState& state, const RunHandle& run, const std::string& session_id,
                                    ResolverJob job) {
  RunCell& cell = *run;
  platform::ProcessSpec spec;
  spec.program = job.program;
  spec.args = job.invocation.args;
  spec.cwd = job.scratch.dir();
  spec.env["NO_COLOR"] = "1";
  spec.env["CI"] = "1";
  // What the agent starts in the background, in its group or out of it,
  // ends with its turn, its session and the application.
  spec.own_process_group = true;
  const std::uint64_t number = next_agent_number();
  const std::string tag = agent_process_tag(session_id, number);
  spec.env[platform::kProcessTagVariable] = tag;
  // Let go of after the agent has ended, whichever way the turn leaves.
  SandboxRegistration sandbox_registration;
  StartReport start_report;
  if (job.sandboxed) {
    if (auto confined = confine_to_session_sandbox(state, session_id, job.agent_type, number, spec,
                                                   sandbox_registration, start_report);
        !confined) {
      finish_agent_turn(state, cell, session_id, job.checkpoint,
                        fmt::format("Couldn't start the resolver agent in the session's sandbox: {}",
                                    confined.error().text()),
                        {});
      return;
    }
  }
  // Started before the child, so that no moment exists in which the
  // application could die and leave the agent's group running.
  auto& watchdog = platform::ExitWatchdog::instance();
  platform::ChildStdio stdio;
  stdio.in = platform::Stdio::pipe();
  if (start_report.write) stdio.passed = platform::ChildStdio::Passed{start_report.write.get(), start_report.as};
  auto spawned = platform::ChildProcess::spawn(spec, stdio);
  start_report.write.reset();
  if (!spawned) {
    finish_agent_turn(state, cell, session_id, job.checkpoint,
                      fmt::format("Couldn't start the resolver agent: {}", spawned.error().text()), {});
    return;
  }
  const auto watched = watchdog.watch(platform::WatchTarget::process_group, spawned->pid());
  if (!watched) {
    logging::logger(kLogTarget)->warn("The resolver agent is not watched for the application's exit: {}",
                                      watched.error().display());
  }
  auto agent = std::make_shared<AgentProcess>(std::move(*spawned), tag, watched.has_value());
  const ListedAgent listed(session_id, agent);
  platform::ChildProcess* child = &agent->child();
  {
    platform::UniqueFd in = std::move(child->stdin_pipe());
    std::string_view rest = job.invocation.stdin_text;
    while (!rest.empty()) {
      const ssize_t n = ::write(in.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the agent does not read its input: its own business
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::string errors;
  std::jthread error_collector([fd = std::move(child->stderr_pipe()), &errors]() mutable {
    read_lines(fd.get(), [&](std::string_view line) {
      errors.append(line);
      errors.push_back('\n');
    });
  });
  std::jthread output_monitor([&state, &cell, &session_id, &job, fd = std::move(child->stdout_pipe())]() mutable {
    std::size_t recorded = 0, since_event = 0;
    bool hidden = false;
    read_lines(fd.get(), [&](std::string_view raw) {
      const std::string line = trim(strip_ansi(raw));
      if (line.empty()) return;
      std::unique_lock lock(cell.mutex);
      if (cell.run.cancel_requested) return;
      if (recorded < kOutputLines) {
        push_activity_entry(cell.run, "agent", line, job.checkpoint);
        ++recorded;
        if (++since_event >= 8) {
          since_event = 0;
          emit_state_and_unlock(state, cell, lock, session_id);
        }
      } else if (!hidden) {
        hidden = true;
        push_activity_entry(cell.run, "agent", "... (further agent output hidden)", job.checkpoint);
        since_event = 0;
        emit_state_and_unlock(state, cell, lock, session_id);
      }
    });
    if (since_event > 0) {
      std::unique_lock lock(cell.mutex);
      if (!cell.run.cancel_requested) emit_state_and_unlock(state, cell, lock, session_id);
    }
  });
  // The agent and all it started end first: a leftover holding the output
  // open would keep the readers from ever reaching its end.
  auto join_readers = [&] {
    (void)agent->end();
    if (output_monitor.joinable()) output_monitor.join();
    if (error_collector.joinable()) error_collector.join();
  };
  // Whatever way the turn leaves, before the readers' own joins.
  struct EndFirst {
    AgentProcess& agent;
    ~EndFirst() { (void)agent.end(); }
  } const end_first{*agent};
  auto cancelled = [&] {
    std::lock_guard lock(cell.mutex);
    return cell.run.cancel_requested;
  };
  const auto started = Clock::now();
  auto last_progress = started;
  std::optional<std::pair<std::vector<std::pair<std::string, std::string>>, Clock::time_point>> stable;
  const std::size_t total = job.scratch.entries().size();
  std::optional<platform::ExitStatus> exited;
  ResolverScan scan;
  while (true) {
    if (cancelled()) {
      (void)agent->stop(kGrace);
      join_readers();
      std::lock_guard lock(cell.mutex);
      cell.run.agent_running = false;
      return;
    }
    // Seen without reaping: the end below kills what the agent left in its
    // group while the group's id is still its own.
    const bool ended = child->has_exited();
    scan = collect_agent_resolutions(job.scratch.entries());
    const auto seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
    if (ended) {
      auto status = agent->end();
      if (!status) {
        if (scan.unresolved.empty()) break;
        join_readers();
        finish_agent_turn(state, cell, session_id, job.checkpoint,
                          fmt::format("Couldn't monitor the resolver agent: {}", status.error().text()), scan.resolved);
        return;
      }
      exited = *status;
      if (scan.unresolved.empty()) break;
      join_readers();
      const std::string error_text = trim(errors);
      std::string summary;
      if (!exited->success()) {
        summary = error_text.empty() ? "The resolver agent stopped without finishing - the files were left as they were."
                                     : fmt::format("The resolver agent stopped early: {}", error_text);
      } else {
        auto joined = [](const std::vector<std::string>& paths) {
          std::string out;
          for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? ", " : "") + paths[i];
          return out;
        };
        std::vector<std::string> marked;
        for (const auto& path : scan.unresolved) {
          if (std::ranges::find(scan.untouched, path) == scan.untouched.end()) marked.push_back(path);
        }
        std::string left;
        if (!marked.empty()) left = "left conflict markers in: " + joined(marked);
        if (!scan.untouched.empty()) {
          left += (left.empty() ? "did not change: " : ", and did not change: ") + joined(scan.untouched);
        }
        summary = fmt::format("The agent {}. Resolve those files and click Continue update.", left);
      }
      finish_agent_turn(state, cell, session_id, job.checkpoint, std::move(summary), scan.resolved);
      return;
    }
    if (scan.unresolved.empty()) {
      if (stable && stable->first == scan.resolved && Clock::now() - stable->second >= kStable) {
        (void)agent->stop(kGrace);
        break;
      }
      if (!stable || stable->first != scan.resolved) stable.emplace(scan.resolved, Clock::now());
    } else {
      stable.reset();
      if (seconds >= kTimeoutSeconds) {
        (void)agent->stop(kGrace);
        join_readers();
        std::string summary = agent_timeout_message(scan, total, seconds);
        if (const auto e = trim(errors); !e.empty()) summary += " Last agent error: " + e;
        finish_agent_turn(state, cell, session_id, job.checkpoint, std::move(summary), scan.resolved);
        return;
      }
      if (Clock::now() - last_progress >= kProgressEvery) {
        std::unique_lock lock(cell.mutex);
        if (!cell.run.cancel_requested) {
          push_activity_entry(cell.run, "agent", agent_progress_message(scan, total, seconds), job.checkpoint);
          emit_state_and_unlock(state, cell, lock, session_id);
        }
        last_progress = Clock::now();
      }
    }
    std::this_thread::sleep_for(kPass);
  }

  // Hand-off: every marker is gone.
  join_readers();
  if (cancelled()) {
    std::lock_guard lock(cell.mutex);
    cell.run.agent_running = false;
    return;
  }
  if (exited && !exited->success() && scan.resolved.empty()) {
    const std::string e = trim(errors);
    finish_agent_turn(state, cell, session_id, job.checkpoint,
                      e.empty() ? "The resolver agent stopped without finishing - the files were left as they were."
                                : fmt::format("The resolver agent stopped early: {}", e),
                      {});
    return;
  }
  std::vector<FileResolutionChoice> choices;
  {
    std::unique_lock lock(cell.mutex);
    BaseUpdateRun& r = cell.run;
    if (r.cancel_requested || !r.blocked) {
      r.agent_running = false;
      return;
    }
    if (!same_blocked(r, job.checkpoint)) {
      r.agent_running = false;
      push_activity_entry(r, "agent",
                          fmt::format("The agent's files for {} were not used: the update has moved on since.",
                                      short_checkpoint_id(job.checkpoint)),
                          job.checkpoint);
      emit_state_and_unlock(state, cell, lock, session_id);
      return;
    }
    for (const auto& [path, bytes] : scan.resolved) {
      r.blocked->hand_merged[path] = bytes;
      choices.push_back({path, ResolutionChoice::merged, std::nullopt});
    }
    r.agent_running = false;
    r.agent_active_for.reset();
    set_agent_active_for(r, std::nullopt);
    push_activity_entry(r, "agent", "The agent resolved every conflict - continuing the update.", job.checkpoint);
    emit_state_and_unlock(state, cell, lock, session_id);
  }
  // Only onto the checkpoint the files were made for: a resume that came in
  // since the lock was let go has moved the run on.
  if (auto applied = apply_base_update_resolutions(state, session_id, choices, {}, job.checkpoint); !applied) {
    std::unique_lock lock(cell.mutex);
    push_activity_entry(cell.run, "agent",
                        fmt::format("Resolved the files but couldn't continue the update: {}", applied.error().text()),
                        job.checkpoint);
    emit_state_and_unlock(state, cell, lock, session_id);
  }
}

}  // namespace

Result<bool> send_base_update_conflict_prompt_to_agent(app::AppState& state, std::string_view session_id) {
  auto run = lookup_base_update_run(state, session_id);
  if (!run) return fail(AppError::invalid_operation("No base update in progress for this session."));
  std::vector<ResolverSeed> seeds;
  std::string checkpoint;
  std::string sid;
  {
    std::lock_guard lock(run->mutex);
    const BaseUpdateRun& r = run->run;
    if (r.agent_running) return fail(AppError::invalid_operation("The agent is already resolving this conflict."));
    if (!r.blocked || r.phase.kind != PhaseKind::blocked) {
      return fail(AppError::invalid_operation("This session is not blocked on a base-update conflict."));
    }
    const json::Value* shown = r.phase.value.find("blockedCheckpointId");
    if (shown == nullptr || !shown->is_string() || shown->as_string() != r.blocked->checkpoint_id) {
      return fail(AppError::internal("base update blocked phase does not match blocked context"));
    }
    if (r.blocked->file_merges.empty()) return false;
    // The agent's files for a submodule would be refused when the update
    // goes on: the user keeps one side of it first.
    std::vector<std::string> submodules;
    for (const auto& path : r.blocked->prepared.conflict_paths) {
      const auto side = r.blocked->sides.find(path);
      if (side != r.blocked->sides.end() && side->second.submodule) submodules.push_back(path);
    }
    if (!submodules.empty()) {
      const bool one = submodules.size() == 1;
      return fail(AppError::invalid_operation(fmt::format(
          "{} {}: keep the session's or the base's entry, the agent has nothing to write for {} - resolve this "
          "checkpoint's files by hand or with your merge tool.",
          format_name_list(submodules), one ? "is a submodule" : "are submodules", one ? "it" : "them")));
    }
    // A file moved or deleted on both sides holds no conflict marker, and
    // the agent's files could only keep it at every place it was offered:
    // which one stays is the user's choice.
    std::vector<std::string> structural;
    for (const auto& file : r.blocked->prepared.files) {
      if (file.structural) structural.push_back(file.path);
    }
    if (!structural.empty()) {
      return fail(AppError::invalid_operation(fmt::format(
          "Some files of this stop were moved or deleted on both sides: choose which to keep yourself ({}).",
          format_name_list(structural))));
    }
    for (const auto& path : r.blocked->prepared.conflict_paths) {
      ResolverSeed seed{path, std::nullopt, {}};
      const auto side = r.blocked->sides.find(path);
      if (side != r.blocked->sides.end()) seed.sides = side->second;
      for (const auto& file : r.blocked->prepared.files) {
        if (file.path == path && file.merged) {
          seed.content = file.merged;
          break;
        }
      }
      if (!seed.content && side != r.blocked->sides.end()) {
        seed.content =
            semantic_merge::merge_file_three_way(path, side->second.base, side->second.ours, side->second.theirs)
                .merged_text;
      }
      seeds.push_back(std::move(seed));
    }
    checkpoint = r.blocked->checkpoint_id;
    sid = r.short_sid;
  }
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  auto session = sessions->get_session_state(session_id);
  if (!session) return fail(AppError::invalid_operation("Session not found."));
  auto db = state.db().get();
  if (!db) return fail(AppError::internal("Database not initialized"));
  auto agent = db::fetch_agent_config(*db->pool, session->agent_config_id);
  if (!agent) return fail(agent.error());

  auto scratch = prepare_resolver_scratch(paths::quaverlin_home_dir(), sid, checkpoint, seeds);
  if (!scratch) return fail(scratch.error());
  std::string prompt;
  {
    std::lock_guard lock(run->mutex);
    if (!same_blocked(run->run, checkpoint)) return false;  // the scratch folder goes with `scratch`
    prompt = build_base_update_conflict_prompt(scratch->dir(), *run->run.blocked);
  }
  auto invocation = resolver_agent_command(agent->agent_type, std::move(prompt));
  if (!invocation) return fail(invocation.error());

  std::unique_lock lock(run->mutex);
  BaseUpdateRun& r = run->run;
  if (r.agent_running) return fail(AppError::invalid_operation("The agent is already resolving this conflict."));
  if (!same_blocked(r, checkpoint)) return false;
  r.agent_active_for = checkpoint;
  set_agent_active_for(r, checkpoint);
  std::vector<std::string> paths;
  for (const auto& seed : seeds) paths.push_back(seed.path);
  push_activity_entry(r, "agent",
                      fmt::format("Resolving {} with the agent ({} file{}: {}).", short_checkpoint_id(checkpoint),
                                  seeds.size(), seeds.size() == 1 ? "" : "s", format_name_list(paths)),
                      checkpoint);
  r.agent_running = true;
  run->agent_turn = true;
  emit_state_and_unlock(state, *run, lock, session_id);
  auto job = std::make_shared<ResolverJob>(ResolverJob{agent->executable_path, agent->agent_type, session->sandboxed,
                                                       std::move(*invocation), std::move(*scratch), checkpoint});
  // The turn lets go of the run when its task is done with, also when the
  // runtime refused to start it.
  struct TurnEnd {
    RunHandle run;
    ~TurnEnd() {
      std::lock_guard lock(run->mutex);
      run->agent_turn = false;
      run->agent_turn_ended.notify_all();
    }
  };
  auto turn_end = std::make_shared<TurnEnd>(run);
  state.runtime().spawn_detached_thread(
      "base update resolver " + std::string(session_id),
      [&state, run, session_id = std::string(session_id), job, checkpoint, turn_end]() mutable {
        try {
          run_base_update_resolver_agent(state, run, session_id, std::move(*job));
        } catch (const std::exception& e) {
          // A turn that failed must not leave the run's resume refused.
          finish_agent_turn(state, *run, session_id, checkpoint,
                            fmt::format("The resolver agent's turn failed: {}", e.what()), {});
        }
        turn_end.reset();
      });
  return true;
}

void end_session_resolver_agents(std::string_view session_id) {
  std::vector<std::shared_ptr<AgentProcess>> ending;
  {
    auto& live = live_agents();
    std::lock_guard lock(live.mutex);
    auto [first, last] = live.agents.equal_range(std::string(session_id));
    for (auto it = first; it != last; ++it) ending.push_back(it->second);
  }
  for (const auto& agent : ending) (void)agent->end();
  // What an agent left running after its turn had ended; their leaders are
  // reaped, so what is left is this process's by now.
  const std::string tag = session_agents_tag(session_id);
  if (const int left = platform::signal_tagged_descendants(tag.c_str(), 0, SIGKILL); left > 0) {
    logging::logger(kLogTarget)->info("Session {}: ended {} process(es) its resolver agent left running", session_id,
                                      left);
  }
}

void set_resolver_sandbox(ResolverSandbox sandbox) {
  auto& slot = sandbox_slot();
  std::lock_guard lock(slot.mutex);
  slot.sandbox = std::move(sandbox);
}

void end_resolver_agent_turn(RunCell& cell, std::string_view session_id) {
  std::unique_lock lock(cell.mutex);
  if (!cell.agent_turn) return;
  lock.unlock();
  // Not left to the turn, which looks for the cancel only between its passes.
  end_session_resolver_agents(session_id);
  lock.lock();
  cell.agent_turn_ended.wait(lock, [&] { return !cell.agent_turn; });
}

}  // namespace quaverlin::base_update
