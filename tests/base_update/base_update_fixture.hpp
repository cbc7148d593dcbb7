/*
 * Sets up real git clones, a real database and an AppState, so that tests drive the update code
 * end to end. A test constructs a DeviceApp, calls create_session_with_worktree and stores the
 * answered short id in `sid`, on which worktree() depends. It then starts an update and polls with
 * wait_for_phase, while RecordingSink keeps what the state delivered. Failed set-up steps are
 * mostly thrown as std::runtime_error, so these helpers also work outside a test body.
 */
#pragma once
// Devices of one user over one origin served on 127.0.0.1: each with its
// own home, data folder, database, session registry and bare clone, and the
// session's worktree; events sent to the front end are recorded.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "base_update/checkpoint_ops.hpp"
#include "base_update/fold_in_preview.hpp"
#include "base_update/operations.hpp"
#include "base_update_commands/base_update_commands.hpp"
#include "commands/command_table.hpp"
#include "json/write.hpp"
#include "db/app_settings.hpp"
#include "db/forge_tokens.hpp"
#include "db/handle.hpp"
#include "db/projects.hpp"
#include "db/startup.hpp"
#include "events/web_view_sink.hpp"
#include "json/parse.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/lifecycle/lifecycle_support.hpp"
#include "substrate/session_create.hpp"
#include "substrate/worktree/materialize.hpp"
#include "support/git_http_server.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::base_update::testing {

namespace fs = std::filesystem;
using quaverlin::testing::run_git;

// The first constructor registers this id, so two devices built over the same origin know the same
// session.
inline constexpr const char* kSessionId = "5d1c3a2b-8e7f-4a6b-9c0d-1e2f3a4b5c6d";

class RecordingSink : public events::WebViewSink {
 public:
  Result<void> deliver(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    // Both views are copied into strings, because the caller's buffers need not outlive the call.
    events_.emplace_back(event, payload);
    return {};
  }
  // The "phase" tags of the base-update states, in order, repeats folded.
  std::vector<std::string> phases() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) {
      if (name != "session:base_update_state") continue;
      auto value = json::parse(payload);
      if (!value) continue;
      // The outer "phase" is an object that carries its own tag, as in {"phase":{"phase":"idle"}},
      // hence the two lookups.
      const std::string tag = value->find("phase")->find("phase")->as_string();
      // Only neighbours fold: running, running, blocked, running gives running, blocked, running.
      if (out.empty() || out.back() != tag) out.push_back(tag);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // a caller runs git on the file. Binary mode keeps CRLF and non-UTF-8 bytes as given.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string; check for existence separately where
  // the difference matters.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string git_in(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--git-dir", repo.string()};
  all.insert(all.end(), args.begin(), args.end());
  // Trailing newlines are dropped so that object ids compare directly. Blob text loses them too:
  // "hello\n" comes back as "hello", and a test of exact bytes has to add the newline or call
  // run_git.
  auto out = run_git(repo, all);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class DeviceApp {
 public:
  // `home` is where this device keeps its repositories and worktrees.
  DeviceApp(const fs::path& root, const std::string& url, fs::path device_home)
      : home(std::move(device_home)), data(root / "data"), bare(home / "repos" / "project.git"),
        runtime_(runtime::RuntimeOptions{2, 8, {}}), state(runtime_) {
    // Also creates `home`, the parent of "repos", in which the clone below runs.
    fs::create_directories(bare.parent_path());
    fs::create_directories(data);
    run_git(home, {"clone", "--quiet", "--bare", "--", url, bare.string()});
    // A bare clone configures no fetch refspec. With this one, fetched branches land under
    // refs/remotes/origin and leave refs/heads/main where it was, so a test decides when the local
    // base moves.
    git_in(bare, {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
    git_in(bare, {"fetch", "--quiet", "origin"});
    auto db = db::initialize_database(data);
    if (!db) throw std::runtime_error(db.error().display());
    state.db().publish(*db);
    auto project = db::insert_project_row(*db, db::CreateProject{"project", bare.string(), {}, {}, {}, url, {}});
    if (!project) throw std::runtime_error(project.error().display());
    project_id = project->id;
    db::NewForgeToken token{"token-1", "127.0.0.1", "github", "secret-token", {}, {}, {}, {}};
    if (!db::insert_forge_token(*db, token)) throw std::runtime_error("token row");
    const db::Param params[] = {db::Param(project_id)};
    // The id in this statement must stay the one given to the token row above.
    if (!db::execute_write(*db, "UPDATE projects SET forge_token_id = 'token-1' WHERE id = ?1", params)) {
      throw std::runtime_error("project token");
    }
    db::SessionRecord record;
    record.id = kSessionId;
    record.project_id = project_id;
    record.base_branch = "main";
    record.branch_name = "feature/x";
    register_sessions(*db, {record});
  }
  // Tag that selects the constructor below. That one clones nothing and inserts no project or
  // token row, so it depends on what the earlier device left in the same folders.
  struct Restart {};
  // The device started again over the folders of `before`, which has ended:
  // its database (migrated again, as every start does), repository and
  // worktrees, with `records` registered as the start-up load registers the
  // stored sessions.
  DeviceApp(Restart, const fs::path& root, fs::path device_home, std::string project, std::string short_sid,
            const std::vector<db::SessionRecord>& records)
      : home(std::move(device_home)), data(root / "data"), bare(home / "repos" / "project.git"),
        sid(std::move(short_sid)), project_id(std::move(project)), runtime_(runtime::RuntimeOptions{2, 8, {}}),
        state(runtime_) {
    auto db = db::initialize_database(data);
    if (!db) throw std::runtime_error(db.error().display());
    state.db().publish(*db);
    register_sessions(*db, records);
  }
  // Runs before any member is destroyed. Members end in reverse order, `state` before `runtime_`,
  // so a task still running then would use a destroyed state.
  ~DeviceApp() { runtime_.shutdown(std::chrono::seconds(5)); }

  [[nodiscard]] fs::path worktree() const { return home / "w" / sid; }

  // Waits until the run's phase is `tag` (or 20 s pass).
  std::string wait_for_phase(const std::string& tag, std::string_view session_id = kSessionId) {
    std::string seen;
    for (int i = 0; i < 400; ++i) {
      auto dto = get_session_base_update_state(state, session_id);
      seen = dto.phase.find("phase")->as_string();
      auto run = lookup_base_update_run(state, session_id);
      bool busy = false;
      if (run) {
        // Held just long enough to copy the flag, so the polling does not block the run's task.
        std::lock_guard lock(run->mutex);
        busy = run->run.task_running;
      }
      // A phase can show before the task that set it has returned, so the wait also needs the task
      // to be over. "running" is exempt, since a task is normally at work in that phase.
      if (seen == tag && (!busy || tag == "running")) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
  }

  // `home` must stay declared first: `bare` is built from the member after the constructor's
  // parameter has been moved from.
  fs::path home, data, bare;
  std::string sid;
  std::string project_id;
  std::string device_id;

 private:
  void register_sessions(const db::DbHandle& db, const std::vector<db::SessionRecord>& records) {
    sessions = std::make_shared<session_registry::SessionManager>(data, state.shared_db());
    // The registry is filled before it is published, so the state does not expose it half loaded.
    for (const auto& record : records) sessions->put_session(record);
    state.publish_sessions(sessions);
    sink = std::make_shared<RecordingSink>();
    state.events().attach_web_view(sink);
    device_id = db::ensure_device_id(db).value();
  }

  // Declared before `state`, which is constructed from it and must be destroyed first.
  runtime::Runtime runtime_;

 public:
  app::AppState state;
  std::shared_ptr<session_registry::SessionManager> sessions;
  std::shared_ptr<RecordingSink> sink;
};

// Creates the session `session_id` on `branch` in `device`'s repository,
// with its worktree; answers its short id.
inline std::string create_session_with_worktree(const DeviceApp& device, const std::string& session_id,
                                                const std::string& branch = "feature/x") {
  substrate::SubstrateCreateRequest create;
  create.session_id = session_id;
  create.branch_name = branch;
  // Matches the base branch in the record the first constructor registers, as the default `branch`
  // matches its branch name.
  create.base_branch = "main";
  create.title = "A session";
  auto created = substrate::create_substrate_session(device.bare, create);
  if (!created) throw std::runtime_error(created.error().message);
  auto worktree = substrate::worktree::ensure_session_worktree(device.bare, device.home, created->short_sid);
  if (!worktree) throw std::runtime_error(worktree.error().message);
  // `device` is const here, so the caller has to store this in `device.sid`.
  return created->short_sid;
}

// The session's agent is the script `body` at `agent`, run as the resolver
// agent (a Claude Code configuration of its own).
inline void use_resolver_agent(DeviceApp& device, const fs::path& agent, const std::string& body) {
  write_file(agent, "#!/bin/sh\n" + body);
  // The script is started by its path, so it needs the execute bit.
  fs::permissions(agent, fs::perms::owner_all);
  auto db = device.state.db().get().value();
  const std::string agent_path = agent.string();
  const db::Param params[] = {db::Param(agent_path)};
  if (!db::execute_write(db, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                             "updated_at) VALUES ('resolver', 'Resolver', 'claude-code', ?1, 'now', 'now')",
                         params)) {
    throw std::runtime_error("agent row");
  }
  // Comes after the insert, so the session does not name a configuration that has no row yet.
  device.sessions->update_session(kSessionId, [](db::SessionRecord& r) { r.agent_config_id = "resolver"; });
}

}  // namespace quaverlin::base_update::testing
