#pragma once
// A session as agents meet it on a cloned project: the project's bare
// repository cloned from an origin served over smart HTTP on 127.0.0.1, a
// substrate session on "feature/x" based on "main" with its worktree in
// <home>/w/<short id>, its row and its entry in the session registry, and a
// recorder of the events the tools send. Tool bodies are called directly.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "db/handle.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "db/startup.hpp"
#include "events/event_emitter.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/tool_context.hpp"
#include "runtime/runtime.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/substrate_fixture.hpp"
#include "support/feature_session.hpp"
#include "support/git_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::mcp::testing {

inline constexpr const char* kRemoteSessionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

struct SentEvent {
  std::string name;
  std::string payload;
};

class EventRecorder : public events::WebViewSink {
 public:
  Result<void> deliver(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::string(payload_json)});
    changed_.notify_all();
    return {};
  }
  // The names delivered once `name` has arrived (or after a few seconds).
  std::vector<std::string> names_until(std::string_view name) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& e : events_) {
        if (e.name == name) return true;
      }
      return false;
    });
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  std::vector<SentEvent> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SentEvent> events_;
};

class RemoteSession {
 public:
  // `on_existing_clone`: the project is made on a clone the user already
  // had (a work tree of its own, no clone URL), as create_project makes it.
  explicit RemoteSession(bool on_existing_clone = false)
      : runtime_(runtime::RuntimeOptions{2, 8, {}}), state_(runtime_) {
    home_env_.set("QUAVERLIN_HOME", project.home.string());
    origin = std::make_unique<quaverlin::testing::GitHttpServer>(
        quaverlin::testing::GitHttpServerOptions{project.origin.parent_path()});
    clone_url = origin->url("project.git");
    project.git({"remote", "set-url", "origin", clone_url});
    if (on_existing_clone) {
      const auto clone = env_.root() / "my-clone";
      quaverlin::testing::run_git(env_.root(), {"clone", "--", project.origin.string(), clone.string()});
      project.bare = clone;
    }

    auto db = db::initialize_database(env_.data_dir());
    if (!db) throw std::runtime_error(db.error().display());
    state_.db().publish(*db);
    state_.publish_data_dir(env_.data_dir());
    db::CreateProject create_project{"project", project.bare.string()};
    if (!on_existing_clone) create_project.clone_url = clone_url;
    auto created = db::insert_project_row(*db, create_project);
    if (!created) throw std::runtime_error(created.error().display());
    project_id = created->id;

    auto manager = std::make_shared<session_registry::SessionManager>(env_.data_dir(), state_.shared_db());
    state_.publish_sessions(manager);
    auto session = quaverlin::testing::add_feature_session(*db, project.bare, project.home, kRemoteSessionId,
                                                           project_id, "2026-01-01T00:00:00+00:00");
    sid = std::move(session.sid);
    worktree = std::move(session.worktree);
    manager->put_session(session.record);

    recorder = std::make_shared<EventRecorder>();
    state_.events().attach_web_view(recorder);
  }
  // The runtime stops first, as the program's own shutdown does: its tasks
  // (a push after a checkpoint, say) hold the state by reference.
  ~RemoteSession() {
    runtime_.shutdown(std::chrono::seconds(5));
    state_.events().detach_web_view();
  }

  [[nodiscard]] app::AppState& state() { return state_; }

  // One tools/call as the session's own agent makes it.
  JsonRpcResponse call(std::string_view tool, std::optional<json::Value> arguments) {
    return dispatch_tool_call(tool, std::move(arguments), json::Value(7), state_, std::string(kRemoteSessionId));
  }
  // {"directory": <worktree>} with further members.
  [[nodiscard]] json::Value args(std::initializer_list<std::pair<const char*, json::Value>> more = {}) const {
    json::Object o;
    o.insert_or_assign("directory", worktree.string());
    for (const auto& [key, value] : more) o.insert_or_assign(key, value);
    return o;
  }

  void write(const std::string& relative, const std::string& content) const {
    substrate::testing::write_file(worktree / relative, content);
  }
  // Writes the file and saves a checkpoint of the worktree; its id.
  std::string checkpoint(const std::string& relative, const std::string& content, const std::string& title) {
    write(relative, content);
    substrate::checkpoint::CheckpointRequest request;
    request.worktree = worktree;
    request.session_id = kRemoteSessionId;
    request.title = title;
    auto made = substrate::checkpoint::substrate_create_checkpoint(request);
    if (!made) throw std::runtime_error(made.error().display());
    return made->id;
  }

  // git in the session's worktree.
  [[nodiscard]] std::string git(const std::vector<std::string>& args) const {
    auto out = quaverlin::testing::run_git(worktree, args);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // git in the origin repository.
  [[nodiscard]] std::string origin_git(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"--git-dir", project.origin.string()};
    all.insert(all.end(), args.begin(), args.end());
    auto out = quaverlin::testing::run_git(project.origin.parent_path(), all);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  quaverlin::testing::TempEnv env_;
  substrate::testing::SubstrateProject project;
  quaverlin::testing::ScopedEnv home_env_;
  std::unique_ptr<quaverlin::testing::GitHttpServer> origin;
  std::string clone_url;
  std::string project_id;
  std::string sid;
  std::filesystem::path worktree;
  std::shared_ptr<EventRecorder> recorder;

 private:
  runtime::Runtime runtime_;
  app::AppState state_;
};

inline std::string text_of(const JsonRpcResponse& response) {
  if (!response.result) return "<no result>";
  return response.result->find("content")->as_array().at(0).find("text")->as_string();
}
inline bool is_error_result(const JsonRpcResponse& r) { return r.result && r.result->find("isError") != nullptr; }
inline std::string error_message(const JsonRpcResponse& r) { return r.error ? r.error->message : "<no error>"; }

}  // namespace quaverlin::mcp::testing
