/*
 * Builds the complete environment an MCP tool test needs and offers two ways into it: a ToolCall
 * made in process, or a real HTTP request to the running server. The constructor goes from the
 * database to the project, the session's worktree and row, and then the server and token, because
 * each step uses what an earlier one made. State, token registry and server are shared by
 * everything that goes through one fixture. The free functions at the end reduce an answer to the
 * text of its content item.
 */
#pragma once
// An application state as start-up leaves it, with one project whose bare
// repository holds a real substrate session (its worktree in <home>/w/<sid>),
// the session's row, and an MCP server on a free loopback port with the
// session's token issued. Also the two outside clients the tests drive it
// with: curl and the official MCP client of npm/mcp_client.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "db/handle.hpp"
#include "db/projects.hpp"
#include "db/startup.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp/server.hpp"
#include "mcp/tool_context.hpp"
#include "mcp_auth/session_tokens.hpp"
#include "platform/process.hpp"
#include "runtime/runtime.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/substrate_fixture.hpp"
#include "support/node_client.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::mcp::testing {

inline constexpr const char* kSessionId = "550e8400-e29b-41d4-a716-446655440000";

// The order of the data members matters. The state takes a reference to the runtime, and the
// server works with both the state and the token registry, so the server is declared last and is
// the first to be released.
class McpFixture {
 public:
  explicit McpFixture(McpServerOptions options = {}) : runtime_(runtime::RuntimeOptions{2, 8, {}}), state_(runtime_) {
    // Set before the database is opened and the server started, so that whatever reads the
    // variable later finds the test's own home.
    home_env_.set("QUAVERLIN_HOME", project.home.string());
    auto db = db::initialize_database(env_.data_dir());
    // Set-up failures are thrown, since a constructor cannot use the ASSERT macros, which return
    // from the function.
    if (!db) throw std::runtime_error(db.error().display());
    state_.db().publish(*db);
    state_.publish_data_dir(env_.data_dir());
    // The row must exist before insert_session, which writes its id into the session's project_id.
    auto created = db::insert_project_row(*db, db::CreateProject{"project", project.bare.string()});
    if (!created) throw std::runtime_error(created.error().display());
    project_id = created->id;
    // Creates the session in the repository and yields the short id that worktree() needs; the
    // database row is a separate step after it.
    sid = project.create_session(kSessionId);
    insert_session(kSessionId);
    // Port 0 lets the system pick a free port, overriding whatever the caller's options held. The
    // address is known only once the server runs, which is why url() and curl() ask it for its
    // port.
    options.port = 0;
    // The server receives a pointer to this registry, so a token issued after the start is still
    // one it can find.
    options.tokens = &tokens;
    auto started = McpServer::start(state_, options);
    if (!started) throw std::runtime_error(started.error().display());
    server = *started;
    token = tokens.issue(kSessionId);
  }
  ~McpFixture() { server->stop(); }

  // Adds a further session row to the fixture's project. The two extra strings are spliced into
  // the SQL as they are, so each must begin with a comma and they must match in number, such as ",
  // name" with ", 'x'". Values given this way need their own SQL quoting.
  void insert_session(const std::string& id, const std::string& created_at = "2026-01-01T00:00:00Z",
                      const std::string& extra_columns = "", const std::string& extra_values = "") {
    auto db = *state_.db().get();
    // OR IGNORE lets the method run again for another session: the agent row exists after the
    // first call and is left as it is.
    auto agent = db::execute_write(db,
                                   "INSERT OR IGNORE INTO agent_configs (id, name, agent_type, executable_path, "
                                   "created_at, updated_at) VALUES ('claude', 'Claude', 'claude', 'claude', "
                                   "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                                   {});
    if (!agent) throw std::runtime_error(agent.error().display());
    auto row = db::execute_write(db,
                                 "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, "
                                 "updated_at" + extra_columns + ") VALUES (?, ?, 'claude', 'claude', ?, ?" +
                                     extra_values + ")",
                                 {id, project_id, created_at, created_at});
    if (!row) throw std::runtime_error(row.error().display());
  }

  // The registry of open sessions, holding every open row as start-up reads
  // them (without it the state keeps no sessions).
  void open_session_registry() {
    auto sessions = std::make_shared<session_registry::SessionManager>(env_.data_dir(), state_.shared_db());
    auto open = db::fetch_open_session_rows(*state_.db().get()->pool);
    if (!open) throw std::runtime_error(open.error().display());
    for (const auto& session : *open) sessions->put_session(session_registry::session_record_from_row(session));
    state_.publish_sessions(std::move(sessions));
  }

  // A timeline-managed folder of the session: its environment's worktree, a
  // folder of files without a .git, outside the project's repository.
  std::filesystem::path timeline_folder(const std::string& name) {
    const auto folder = env_.root() / name;
    std::filesystem::create_directories(folder);
    auto db = *state_.db().get();
    auto environment = db::execute_write(
        db,
        "INSERT INTO environments (id, project_id, name, worktree_path, domain_prefix, created_at, updated_at) "
        "VALUES ('timeline', ?, 'timeline', ?, 'timeline', 'now', 'now') "
        "ON CONFLICT (id) DO UPDATE SET worktree_path = excluded.worktree_path",
        {project_id, folder.string()});
    if (!environment) throw std::runtime_error(environment.error().display());
    auto session = db::execute_write(db, "UPDATE sessions_v2 SET environment_id = 'timeline' WHERE id = ?",
                                     {std::string(kSessionId)});
    if (!session) throw std::runtime_error(session.error().display());
    return folder;
  }

  [[nodiscard]] app::AppState& state() { return state_; }
  [[nodiscard]] std::filesystem::path worktree() const { return project.worktree(sid); }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp"; }

  // Goes past HTTP and the token check: the caller's session is simply stated. Passing nullopt
  // makes a call that belongs to no session. The result refers to this fixture's state, so it must
  // not outlive the fixture.
  ToolCall call(std::optional<json::Value> arguments, std::optional<std::string> caller = std::string(kSessionId)) {
    return ToolCall{state_, std::move(caller), json::Value(1), std::move(arguments)};
  }

  // curl POSTing `body` with `headers`; the output is the status code line
  // (curl's -w) after the body.
  platform::ProcessOutput curl(const std::vector<std::string>& args, const std::string& path = "/mcp") {
    platform::ProcessSpec spec;
    spec.program = "curl";
    spec.args = {"-s", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.args.push_back("http://127.0.0.1:" + std::to_string(server->port()) + path);
    // Longer than curl's own limit of 10 seconds, so a hanging server normally ends with curl's
    // exit and output rather than with the process being killed.
    spec.timeout = std::chrono::seconds(15);
    auto out = platform::run_process(spec);
    if (!out) throw std::runtime_error(out.error().display());
    return *out;
  }

  // Runs the official MCP client on `steps` with `token_text` ("-" for none).
  json::Value run_client(const std::string& steps, const std::string& token_text) {
    return quaverlin::testing::run_node_client({"mcp_client", "client.mjs", "@modelcontextprotocol/sdk"},
                                               {url(), token_text}, env_.root() / "scenario.json", steps);
  }

  quaverlin::testing::TempEnv env_;
  substrate::testing::SubstrateProject project;
  quaverlin::testing::ScopedEnv home_env_;
  mcp_auth::SessionTokenRegistry tokens;
  std::string project_id;
  std::string sid;
  std::string token;

 private:
  // Declared after the environment and before the server: the runtime is built before the state
  // that takes it, and both are still there when the server is released.
  runtime::Runtime runtime_;
  app::AppState state_;

 public:
  std::shared_ptr<McpServer> server;
};

// The text of a tool result's one content item.
inline std::string result_text(const JsonRpcResponse& response) {
  if (!response.result) return "<no result>";
  return response.result->find("content")->as_array().at(0).find("text")->as_string();
}

// When the answer was no JSON-RPC result, text stays empty and is_error false. Those two alone
// then look like an empty success, and raw, which keeps the body and status line, tells the
// difference.
struct ToolAnswer {
  std::string text;
  bool is_error = false;
  std::string raw;
};

// One tools/call over HTTP, as the agent holding `token` makes it.
inline ToolAnswer call_tool(McpFixture& f, const std::string& token, const std::string& tool, json::Object arguments) {
  json::Object params;
  params.insert_or_assign("name", tool);
  params.insert_or_assign("arguments", std::move(arguments));
  json::Object request;
  request.insert_or_assign("jsonrpc", "2.0");
  request.insert_or_assign("id", 1);
  request.insert_or_assign("method", "tools/call");
  request.insert_or_assign("params", std::move(params));
  // The body goes through a file so that its quotes and newlines reach curl untouched. The name is
  // fixed, so calls on one fixture must not overlap.
  const auto body_file = f.env_.root() / "request.json";
  // The stream is a temporary: it is flushed and closed at the end of this statement, before curl
  // opens the file.
  std::ofstream(body_file, std::ios::binary | std::ios::trunc) << json::to_string(json::Value(std::move(request)));
  auto out = f.curl({"--data-binary", "@" + body_file.string(), "-H", "Authorization: Bearer " + token, "-H",
                     "Content-Type: application/json"});
  ToolAnswer answer;
  answer.raw = out.stdout_text;
  // Cuts off the status line that curl() appended; searching from the end leaves newlines within
  // the body alone.
  const auto body = out.stdout_text.substr(0, out.stdout_text.rfind('\n'));
  auto parsed = json::parse(body);
  if (!parsed || parsed->find("result") == nullptr) return answer;
  const auto& result = *parsed->find("result");
  answer.text = result.find("content")->as_array().at(0).find("text")->as_string();
  answer.is_error = result.find("isError") != nullptr;
  return answer;
}

}  // namespace quaverlin::mcp::testing
