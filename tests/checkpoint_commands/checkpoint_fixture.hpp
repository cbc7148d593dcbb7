#pragma once
// A cloned project (origin over smart HTTP on 127.0.0.1) with one substrate
// session on "feature/x": its refs, its worktree in <home>/w/<short id>, its
// row and its entry in the session registry; driven over the web remote with
// the checkpoint commands in the table.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "session_commands/session_commands.hpp"
#include "checkpoint_commands/checkpoint_commands.hpp"
#include "checkpoint_commands/session_ref_pushes.hpp"
#include "convex_commands/convex_commands.hpp"
#include "db/handle.hpp"
#include "db/sessions.hpp"
#include "paths/paths.hpp"
#include "platform/process.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "support/file_text.hpp"
#include "support/git_fsck.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/session_create.hpp"
#include "substrate/worktree/materialize.hpp"
#include "terminal_commands/pty_commands.hpp"
#include "terminal_commands/terminal_commands.hpp"

namespace quaverlin::checkpoint_commands {

inline constexpr const char* kSessionId = project_commands::kSessionId;

inline std::shared_ptr<const commands::CommandTable> checkpoint_table() {
  auto table = std::make_shared<commands::CommandTable>();
  commands::register_core_commands(*table);
  web_remote::register_web_remote_commands(*table);
  project_commands::register_project_commands(*table);
  register_checkpoint_commands(*table);
  convex_commands::register_convex_commands(*table);
  // The substrate picker sits with the session commands.
  session_commands::register_session_commands(*table);
  terminal_commands::register_terminal_commands(*table);
  terminal_commands::register_pty_commands(*table);
  return table;
}

class CheckpointRemote : public project_commands::ProjectRemote {
 public:
  // `seed` commits the base branch's content after its first commit.
  explicit CheckpointRemote(const std::function<void(testing::RepoBuilder&)>& seed = {})
      : ProjectRemote(checkpoint_table()) {
    auto manager = std::make_shared<session_registry::SessionManager>(root() / "data", state().shared_db());
    state().publish_sessions(manager);
    auto session = project_commands::make_session(*this, "2026-01-01T00:00:00+00:00", seed);
    project_id = std::move(session.project_id);
    bare = std::move(session.bare);
    sid = std::move(session.sid);
    worktree = std::move(session.worktree);
    manager->put_session(session.record);
  }
  // A push still running when the fixture goes is cut by the shutdown; the
  // git library leaks the pack data of a push cut mid-write, so every test
  // lets its pushes end first.
  ~CheckpointRemote() {
    try {
      settle_pushes();
    } catch (const std::exception&) {
    }
  }
  CheckpointRemote(const CheckpointRemote&) = delete;
  CheckpointRemote& operator=(const CheckpointRemote&) = delete;

  void write(const std::string& relative, const std::string& content) {
    std::filesystem::create_directories((worktree / relative).parent_path());
    std::ofstream(worktree / relative, std::ios::binary) << content;
  }

  // One request step of the session (params after "session_id").
  static std::string request(const std::string& command, const std::string& more_params = "") {
    return R"({"op":"request","conn":"a","command":")" + command + R"(","params":{"session_id":)" +
           web_remote::json_string(kSessionId) + (more_params.empty() ? "" : "," + more_params) + "}}";
  }
  static std::string await_event(const std::string& event) {
    return R"({"op":"await_event","conn":"a","event":")" + event + R"("})";
  }

  // The results of the steps after the connection's opening.
  std::vector<json::Value> steps(const std::vector<std::string>& list) {
    std::string joined;
    for (const auto& step : list) joined += (joined.empty() ? "" : ",") + step;
    auto results = run(joined).as_array();
    return std::vector<json::Value>(results.begin() + 1, results.end());
  }

  // Waits until no push of session refs is queued or running (each ends
  // within its deadline).
  void settle_pushes() {
    auto pushes = session_ref_pushes(state());
    const auto give_up = std::chrono::steady_clock::now() + 2 * SessionRefPushes::kDefaultDeadline;
    while (pushes->pending() > 0) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("session ref pushes never ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The problems `git fsck --strict` finds in the bare repository.
  [[nodiscard]] std::vector<std::string> fsck_problems() const { return quaverlin::testing::git_fsck_problems(bare); }

  std::string project_id;
  std::filesystem::path bare;
  std::string sid;
  std::filesystem::path worktree;
};

inline constexpr const char* kOtherId = "7c1e2d3f-4a5b-4c6d-8e7f-90a1b2c3d4e5";

// A second substrate session of the fixture's project, on a branch of its
// own; returns its worktree.
inline std::filesystem::path add_other_session(CheckpointRemote& fx) {
  substrate::SubstrateCreateRequest create;
  create.session_id = kOtherId;
  create.branch_name = "feature/other";
  create.base_branch = "main";
  create.title = "Another session";
  auto created = substrate::create_substrate_session(fx.bare, create);
  if (!created) throw std::runtime_error(created.error().message);
  auto worktree = substrate::worktree::ensure_session_worktree(fx.bare, paths::quaverlin_home_dir(), created->short_sid);
  if (!worktree) throw std::runtime_error(worktree.error().message);
  db::SessionRecord record;
  record.id = kOtherId;
  record.agent_config_id = "agent";
  record.agent_type = "claude";
  record.project_id = fx.project_id;
  record.branch_name = "feature/other";
  record.base_branch = "main";
  auto db = fx.state().db().get();
  if (!db || !db::insert_session_row(*db, record)) throw std::runtime_error("other session row");
  fx.state().sessions()->put_session(record);
  return *worktree;
}

inline std::string other_request(const std::string& command, const std::string& more_params) {
  return R"({"op":"request","conn":"a","command":")" + command + R"(","params":{"session_id":)" +
         web_remote::json_string(kOtherId) + "," + more_params + "}}";
}

// The result of a web-remote reply, or a throw naming the reply.
inline const json::Value& result_of(const json::Value& reply) {
  const auto* result = reply.find("result");
  if (result == nullptr) throw std::runtime_error("no result: " + project_commands::text(reply));
  return *result;
}
// The error text of a reply, or a text saying there was none.
inline std::string error_of(const json::Value& reply) {
  const auto* error = reply.find("error");
  return error == nullptr ? "no error: " + project_commands::text(reply) : error->as_string();
}

// Saves a checkpoint of the worktree as it is and returns its id.
inline std::string save_checkpoint(CheckpointRemote& fx, const std::string& title) {
  auto saved = fx.steps({CheckpointRemote::request("create_session_checkpoint",
                                                   R"("title":)" + web_remote::json_string(title))});
  return result_of(saved[0]).find("id")->as_string();
}

}  // namespace quaverlin::checkpoint_commands
