#pragma once
// A cloned project (origin over smart HTTP on 127.0.0.1) with one substrate
// session on "feature/x": its refs, its worktree in <home>/w/<short id>, its
// row and its entry in the session registry; driven over the web remote with
// the checkpoint commands in the table.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "session_commands/session_commands.hpp"
#include "checkpoint_commands/checkpoint_commands.hpp"
#include "db/handle.hpp"
#include "db/sessions.hpp"
#include "paths/paths.hpp"
#include "platform/process.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/session_create.hpp"
#include "substrate/worktree/materialize.hpp"
#include "terminal_commands/terminal_commands.hpp"

namespace quaverlin::checkpoint_commands {

inline constexpr const char* kSessionId = "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";

inline std::shared_ptr<const commands::CommandTable> checkpoint_table() {
  auto table = std::make_shared<commands::CommandTable>();
  commands::register_core_commands(*table);
  web_remote::register_web_remote_commands(*table);
  project_commands::register_project_commands(*table);
  register_checkpoint_commands(*table);
  // The substrate picker sits with the session commands.
  session_commands::register_session_commands(*table);
  terminal_commands::register_terminal_commands(*table);
  return table;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CheckpointRemote : public project_commands::ProjectRemote {
 public:
  CheckpointRemote() : ProjectRemote(checkpoint_table()) {
    auto manager = std::make_shared<session_registry::SessionManager>(root() / "data", state().shared_db());
    state().publish_sessions(manager);
    add_origin_repo("widget");
    auto cloned = run(R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" +
                      web_remote::json_string(origin->url("widget.git")) +
                      R"(,"owner":"acme","repo_name":"widget"}})")
                      .as_array();
    const auto* result = cloned.at(1).find("result");
    if (result == nullptr) throw std::runtime_error(project_commands::text(cloned.at(1)));
    project_id = result->find("id")->as_string();
    bare = root() / "repos" / "acme" / "widget";

    substrate::SubstrateCreateRequest create;
    create.session_id = kSessionId;
    create.branch_name = "feature/x";
    create.base_branch = "main";
    create.title = "A session";
    auto created = substrate::create_substrate_session(bare, create);
    if (!created) throw std::runtime_error(created.error().message);
    sid = created->short_sid;
    auto made = substrate::worktree::ensure_session_worktree(bare, paths::quaverlin_home_dir(), sid);
    if (!made) throw std::runtime_error(made.error().message);
    worktree = *made;

    auto db = state().db().get();
    if (!db) throw std::runtime_error("no database");
    if (!db::execute_write(*db, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                "updated_at) VALUES ('agent', 'Agent', 'claude', 'claude', 'now', 'now')",
                           {})) {
      throw std::runtime_error("agent row");
    }
    db::SessionRecord session;
    session.id = kSessionId;
    session.agent_config_id = "agent";
    session.agent_type = "claude";
    session.project_id = project_id;
    session.branch_name = "feature/x";
    session.base_branch = "main";
    session.created_at = "2026-01-01T00:00:00+00:00";
    if (!db::insert_session_row(*db, session)) throw std::runtime_error("session row");
    manager->put_session(session);
  }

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

  // The problems `git fsck --strict` finds in the bare repository, less the
  // one every worktree on a session line gives (HEAD outside refs/heads).
  [[nodiscard]] std::vector<std::string> fsck_problems() const {
    platform::ProcessSpec spec;
    spec.program = "git";
    spec.args = {"--git-dir", bare.string(), "fsck", "--strict", "--no-progress"};
    auto out = platform::run_process(spec);
    if (!out) return {"cannot run git fsck"};
    std::vector<std::string> problems;
    std::istringstream lines(out->stdout_text + out->stderr_text);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.starts_with("dangling ")) continue;
      if (line.starts_with("error: worktrees/") &&
          line.find("/HEAD points to something strange (refs/quaverlin/sessions/") != std::string::npos) {
        continue;
      }
      problems.push_back(line);
    }
    return problems;
  }

  std::string project_id;
  std::filesystem::path bare;
  std::string sid;
  std::filesystem::path worktree;
};

}  // namespace quaverlin::checkpoint_commands
