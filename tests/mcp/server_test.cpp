// The server on a loopback port, driven by curl and by the official MCP
// client over streamable HTTP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "json/write.hpp"
#include "mcp/endpoint.hpp"
#include "mcp/tool_catalogue.hpp"
#include "mcp/server_status.hpp"
#include "mcp_auth/server_address.hpp"
#include "mcp_fixture.hpp"
#include "support/idle_connection.hpp"

namespace quaverlin::mcp::testing {
namespace {

// curl's output: the body, a line feed, then the status code.
std::pair<std::string, std::string> split(const platform::ProcessOutput& out) {
  const auto& text = out.stdout_text;
  const auto cut = text.rfind('\n');
  return {text.substr(0, cut), text.substr(cut + 1)};
}

TEST(McpServer, GuardsAnswerBeforeAnyBodyIsRead) {
  McpFixture f;
  const std::string bearer = "Authorization: Bearer " + f.token;
  EXPECT_EQ(split(f.curl({"-X", "GET", "-H", bearer})), std::make_pair(std::string(R"({"error":"Only POST is supported"})"), std::string("405")));
  EXPECT_EQ(split(f.curl({"-d", "{}", "-H", "Origin: http://evil.example", "-H", bearer})),
            std::make_pair(std::string(R"({"error":"Non-localhost origin rejected"})"), std::string("403")));
  EXPECT_EQ(split(f.curl({"-d", "{}", "-H", bearer}, "/mcp/extra")).second, "404");
  EXPECT_EQ(split(f.curl({"-d", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"})).second, "401");
  EXPECT_EQ(split(f.curl({"-d", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "-H",
                          "Authorization: Bearer 0000000000000000000000000000000000000000000000000000000000000000"}))
                .second,
            "401");
}

TEST(McpServer, BodiesAreLimitedToOneMebibyte) {
  McpFixture f;
  const std::string bearer = "Authorization: Bearer " + f.token;
  const auto file = f.env_.root() / "body.json";
  // Exactly the limit: read, then answered as a parse error.
  std::ofstream(file) << std::string(kMaxBodyBytes, ' ');
  auto fits = split(f.curl({"--data-binary", "@" + file.string(), "-H", bearer, "-H", "Content-Type: application/json"}));
  EXPECT_EQ(fits.second, "200");
  EXPECT_TRUE(fits.first.starts_with(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: )"))
      << fits.first;
  std::ofstream(file) << std::string(kMaxBodyBytes + 1, ' ');
  auto over = split(f.curl({"--data-binary", "@" + file.string(), "-H", bearer}));
  EXPECT_EQ(over, std::make_pair(std::string(R"({"error":"Failed to read body: length limit exceeded"})"), std::string("400")));
  // The same for a chunked body, whose length shows only while it is read.
  auto chunked = split(f.curl({"--data-binary", "@" + file.string(), "-H", bearer, "-H", "Transfer-Encoding: chunked"}));
  EXPECT_EQ(chunked, over);
}

// Runs tests/mcp/sdk_message_check.mjs on the answer bodies: one entry a
// body, {"valid":true} when the official client's schema takes it.
json::Value check_with_sdk(const std::filesystem::path& scratch, const std::vector<std::string>& bodies) {
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  if (source == nullptr) throw std::runtime_error("QUAVERLIN_TEST_SOURCE_DIR is not set");
  const auto sdk = std::filesystem::path(source) / "npm" / "mcp_client";
  if (!std::filesystem::exists(sdk / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    throw std::runtime_error("npm/mcp_client has no node_modules: run `npm ci` there (scripts/install-deps.sh)");
  }
  json::Array texts;
  for (const auto& body : bodies) texts.emplace_back(body);
  const auto file = scratch / "bodies.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << json::to_string(json::Value(std::move(texts)));
  platform::ProcessSpec spec;
  spec.program = "node";
  spec.args = {(std::filesystem::path(source) / "tests" / "mcp" / "sdk_message_check.mjs").string(), sdk.string(),
               file.string()};
  spec.timeout = std::chrono::seconds(60);
  auto out = platform::run_process(spec);
  if (!out) throw std::runtime_error(out.error().display());
  auto results = json::parse(out->stdout_text);
  if (!results) throw std::runtime_error("sdk check output: " + out->stdout_text + out->stderr_text);
  return *results;
}

// The answer to a message the server cannot read, alone or in a batch,
// names no id (null is none of the types a client's reader takes for one),
// so that the official client reads the error rather than failing on it.
TEST(McpServer, AnswersToUnreadableMessagesCarryNoIdAndTheOfficialClientReadsThem) {
  McpFixture f;
  const std::string bearer = "Authorization: Bearer " + f.token;
  struct Case {
    std::string body;
    std::int32_t code;
    bool id;  // the answer names the request's id
  };
  const std::vector<Case> cases = {
      {"{", kParseError, false},
      {"not json", kParseError, false},
      {R"({"jsonrpc":"2.0","id":[1],"method":7})", kInvalidRequest, false},
      {R"({"jsonrpc":"2.0","id":null})", kInvalidRequest, false},
      {R"({"jsonrpc":"2.0","id":5})", kInvalidRequest, true},
      {R"([7])", kInvalidRequest, false},
      {R"([{"jsonrpc":"2.0","id":{"a":1},"method":false}])", kInvalidRequest, false},
      {"[", kParseError, false},
      {"[]", kInvalidRequest, false},
  };
  const auto file = f.env_.root() / "body.json";
  std::vector<std::string> bodies;
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.body;
    auto [body, status] =
        split(f.curl({"--data-binary", "@" + file.string(), "-H", bearer, "-H", "Content-Type: application/json"}));
    EXPECT_EQ(status, "200") << c.body;
    auto parsed = json::parse(body);
    ASSERT_TRUE(parsed) << c.body << " -> " << body;
    const json::Value& answer = parsed->is_array() ? parsed->as_array().at(0) : *parsed;
    ASSERT_NE(answer.find("error"), nullptr) << body;
    EXPECT_EQ(answer.find("error")->find("code")->as_double(), c.code) << body;
    EXPECT_EQ(answer.find("id") != nullptr, c.id) << c.body << " -> " << body;
    bodies.push_back(body);
  }
  const auto checked = check_with_sdk(f.env_.root(), bodies);
  ASSERT_EQ(checked.as_array().size(), cases.size()) << json::to_string(checked);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(checked.as_array()[i].find("valid")->as_bool())
        << cases[i].body << " -> " << bodies[i] << ": " << json::to_string(checked.as_array()[i]);
  }
}

TEST(McpServer, AnswersJsonRpcOverKeptAliveConnections) {
  McpFixture f;
  const std::string bearer = "Authorization: Bearer " + f.token;
  auto listed = split(f.curl({"-d", R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})", "-H", bearer, "-H",
                              "Origin: http://localhost:1420"}));
  EXPECT_EQ(listed.second, "200");
  EXPECT_TRUE(listed.first.starts_with(R"({"jsonrpc":"2.0","id":"a","result":{"tools":[{"name":"prepare_pull_request")"));
  auto note = split(f.curl({"-d", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "-H", bearer}));
  EXPECT_EQ(note, std::make_pair(std::string(), std::string("202")));
}

TEST(McpServer, OfficialClientListsToolsAndCallsThemOnARealSession) {
  McpFixture f;
  f.open_session_registry();
  substrate::testing::write_file(f.worktree() / "notes.md", "draft");
  const auto dir = f.worktree().string();
  std::string quoted;
  json::write_quoted(quoted, dir);
  const std::string steps = R"([{"op":"list"},
      {"op":"call","name":"workspace_status","arguments":{"directory":)" + quoted + R"(}},
      {"op":"call","name":"create_checkpoint","arguments":{"directory":)" + quoted + R"(,"title":"Draft notes","description":"first draft"}},
      {"op":"call","name":"save_wip_checkpoint","arguments":{"directory":)" + quoted + R"(,"title":"attempt A"}},
      {"op":"call","name":"timeline_log","arguments":{"directory":)" + quoted + R"(}},
      {"op":"call","name":"timeline_graph","arguments":{"directory":)" + quoted + R"(}},
      {"op":"call","name":"no_such_tool","arguments":{"directory":)" + quoted + R"(}}])";
  auto out = f.run_client(steps, f.token);
  ASSERT_TRUE(out.find("connected")->as_bool()) << json::to_string(out);
  EXPECT_EQ(json::to_string(*out.find("server")), R"({"name":"quaverlin","version":"2.3.11"})");
  EXPECT_EQ(out.find("instructions_length")->as_unsigned(), 4221u);
  const auto& results = out.find("results")->as_array();
  ASSERT_EQ(results.size(), 7u);
  // The listed tools carry the catalogue's schemas unchanged.
  EXPECT_EQ(json::to_string(*results[0].find("tools")), json::to_string(*build_tools_list().find("tools")));
  auto text = [&](std::size_t i) {
    return results[i].find("content")->as_array().at(0).find("text")->as_string();
  };
  EXPECT_NE(text(1).find("\"path\": \"notes.md\""), std::string::npos) << text(1);
  EXPECT_TRUE(text(2).starts_with("Proposed checkpoint \"Draft notes\" presented to user")) << text(2);
  EXPECT_TRUE(text(3).starts_with("Saved local WIP ")) << text(3);
  EXPECT_TRUE(text(4).starts_with("Timeline for session 550e8400 (1 entries):\n  ")) << text(4);
  EXPECT_NE(text(4).find(" [wip] "), std::string::npos) << text(4);
  EXPECT_NE(text(5).find("\"checkpoint_count\": 1"), std::string::npos) << text(5);
  EXPECT_NE(results[6].find("thrown")->as_string().find("Unknown tool: no_such_tool"), std::string::npos)
      << json::to_string(results[6]);
}

TEST(McpServer, OfficialClientWithoutATokenIsRefused) {
  McpFixture f;
  auto out = f.run_client(R"([{"op":"list"}])", "-");
  EXPECT_FALSE(out.find("connected")->as_bool()) << json::to_string(out);
  ASSERT_NE(out.find("error"), nullptr);
  EXPECT_NE(out.find("error")->as_string().find("Missing or unknown session token"), std::string::npos) << out.find("error")->as_string();
  auto wrong = f.run_client(R"([{"op":"list"}])", std::string(64, 'f'));
  EXPECT_FALSE(wrong.find("connected")->as_bool());
}

// A notification over a connection kept open: the head of its answer.
std::string notify(const quaverlin::testing::IdleConnection& connection, const std::string& token) {
  const std::string body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const bool sent = connection.send_text("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
  if (!sent) return "not sent";
  auto head = connection.read_until("\r\n\r\n");
  return head.substr(0, head.find("\r\n"));
}

// Any local process (or a web page) can open connections to the port:
// those that never present a session's token give their places to newer
// ones and go at their deadline, and the agents' own keep working.
TEST(McpServer, ConnectionsWithoutATokenNeverLockTheAgentsOut) {
  using quaverlin::testing::IdleConnection;
  McpServerOptions capped;
  capped.caps = {.max_connections = 16, .max_waiting = 4, .max_waiting_per_address = 4};
  capped.sign_in_deadline = std::chrono::minutes(5);  // only the cap makes room here
  McpFixture f(capped);
  IdleConnection agent("127.0.0.1", f.server->port());
  ASSERT_TRUE(agent.connected);
  EXPECT_EQ(notify(agent, f.token), "HTTP/1.1 202 Accepted");
  std::vector<std::unique_ptr<IdleConnection>> silent;
  for (int i = 0; i < 12; ++i) silent.push_back(std::make_unique<IdleConnection>("127.0.0.1", f.server->port()));
  // Each newcomer past the cap took the place of the oldest.
  EXPECT_TRUE(silent.front()->closed_by_server());
  auto fresh = split(f.curl({"-d", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "-H",
                             "Authorization: Bearer " + f.token}));
  EXPECT_EQ(fresh.second, "202") << "a new agent connection is served though the silent ones filled the cap";
  EXPECT_EQ(notify(agent, f.token), "HTTP/1.1 202 Accepted");

  // A connection that never shows a token goes at the deadline; the agent's
  // own, signed in, outlives it.
  McpServerOptions timed;
  timed.sign_in_deadline = std::chrono::seconds(1);
  McpFixture g(timed);
  IdleConnection signed_in("127.0.0.1", g.server->port());
  EXPECT_EQ(notify(signed_in, g.token), "HTTP/1.1 202 Accepted");
  IdleConnection quiet("127.0.0.1", g.server->port());
  EXPECT_TRUE(quiet.closed_by_server());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(notify(signed_in, g.token), "HTTP/1.1 202 Accepted");
}

// One agent's kept-alive connections, signed in and idle, fill every place:
// another agent still gets in, in the place of the oldest idle one.
TEST(McpServer, IdleSignedInConnectionsGiveTheirPlacesToAnotherAgent) {
  using quaverlin::testing::IdleConnection;
  McpServerOptions capped;
  capped.caps = {.max_connections = 4, .max_waiting = 2, .max_waiting_per_address = 2};
  McpFixture f(capped);
  std::vector<std::unique_ptr<IdleConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<IdleConnection>("127.0.0.1", f.server->port()));
    ASSERT_EQ(notify(*held.back(), f.token), "HTTP/1.1 202 Accepted");
  }
  IdleConnection other("127.0.0.1", f.server->port());
  EXPECT_EQ(notify(other, f.tokens.issue("9b2e4d1a-0000-4000-8000-000000000001")), "HTTP/1.1 202 Accepted");
  EXPECT_TRUE(held.front()->closed_by_server());
  EXPECT_EQ(notify(*held.back(), f.token), "HTTP/1.1 202 Accepted");
}

// An answer larger than the sockets hold, to a client slow to read it: it
// still arrives whole, whatever deadline the request's read had.
TEST(McpServer, ALargeAnswerToASlowReaderArrivesWhole) {
  McpServerOptions options;
  options.sign_in_deadline = std::chrono::milliseconds(500);
  McpFixture f(options);
  std::string body = "[";
  for (int i = 0; i < 400; ++i) body += (i ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) +
                                      R"(,"method":"tools/list"})";
  body += "]";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // A small window, set before connecting: the answer waits in the server's
  // socket until this side reads.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(f.server->port());
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + f.token +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Past the request's read deadline before reading anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string answer;
  char chunk[4096];
  for (ssize_t n = 0; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << answer.substr(0, 200);
  const auto length_at = answer.find("Content-Length: ");
  ASSERT_LT(length_at, head_end);
  const auto length = std::stoul(answer.substr(length_at + 16));
  EXPECT_GT(length, 8u * 1024u * 1024u) << "the answer must outgrow the sockets' buffers";
  EXPECT_EQ(answer.size() - head_end - 4, length);
  EXPECT_TRUE(answer.ends_with("]")) << answer.substr(answer.size() - std::min<std::size_t>(answer.size(), 200));
}

// A listing that fails is answered as a failure, never as an empty timeline.
TEST(McpServer, ATimelineThatCannotBeListedIsAFailedCall) {
  McpFixture f;
  json::Object args;
  args.insert_or_assign("directory", f.worktree().string());
  ASSERT_TRUE(call_tool(f, f.token, "timeline_log", args).text.starts_with("Timeline for session 550e8400 "));
  // The worktree's .git still names a git folder, but that is gone.
  std::filesystem::remove_all(f.project.bare / "worktrees" / f.sid);
  for (const char* tool : {"timeline_log", "timeline_graph"}) {
    auto answer = call_tool(f, f.token, tool, args);
    EXPECT_TRUE(answer.is_error) << tool << "\n" << answer.raw;
    EXPECT_TRUE(answer.text.starts_with(std::string(tool) + " failed: ")) << answer.raw;
  }
}

// A second copy of the program finds the port held by the first: its
// agents get their tools on a free port, and the status says why.
TEST(McpServer, APortTakenByAnotherServerLeavesTheAgentsTheirToolsOnAFreeOne) {
  McpFixture f;
  McpServerOptions options;
  options.port = f.server->port();
  options.tokens = &f.tokens;
  auto second = bind_mcp_server(f.state(), options);
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_NE((*second)->port(), f.server->port());
  const auto status = mcp_server_status();
  EXPECT_EQ(status.preferred_port, f.server->port());
  ASSERT_TRUE(status.note);
  EXPECT_NE(status.note->find("listens on port " + std::to_string((*second)->port()) + " instead"), std::string::npos)
      << *status.note;
  f.server->stop();
  auto listed = quaverlin::testing::run_node_client(
      {"mcp_client", "client.mjs", "@modelcontextprotocol/sdk"},
      {"http://127.0.0.1:" + std::to_string((*second)->port()) + "/mcp", f.token}, f.env_.root() / "steps.json",
      R"([{"op":"list"}])");
  ASSERT_TRUE(listed.find("connected")->as_bool()) << json::to_string(listed);
  EXPECT_FALSE(listed.find("results")->as_array().at(0).find("tools")->as_array().empty());
  (*second)->stop();
}

// Start-up publishes the port of the server it bound. Once that server
// stops, the status no longer says it runs; another server that stops
// meanwhile changes nothing. The published port stays: the shutdown's
// withdrawal of the agents' registrations, after the server's stop, names it.
// A server started again on that port runs.
TEST(McpServer, AStoppedServerIsNoLongerReportedRunning) {
  McpFixture f;
  McpServerOptions options;
  options.port = 0;
  options.tokens = &f.tokens;
  auto started = McpServer::start(f.state(), options);
  ASSERT_TRUE(started) << started.error().display();
  const auto server = *started;
  mcp_auth::publish_mcp_server_port(server->port());
  struct Step {
    const char* what;
    std::shared_ptr<McpServer> stopped;
    bool running;
  };
  for (const Step& step : {Step{"another server stops", f.server, true}, Step{"the published one stops", server, false}}) {
    step.stopped->stop();
    const auto status = mcp_server_status();
    EXPECT_EQ(status.running, step.running) << step.what;
    EXPECT_EQ(mcp_auth::listening_mcp_server_port(), server->port()) << step.what;
    if (step.running) {
      EXPECT_EQ(status.port, server->port()) << step.what;
    }
  }
  options.port = server->port();
  auto again = McpServer::start(f.state(), options);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(mcp_server_status().running);
  (*again)->stop();
  EXPECT_FALSE(mcp_server_status().running);
  mcp_auth::publish_mcp_server_port(0);
}

// What the agents' registrations found goes with the bind's note, a line
// each and the bind's first, until it is taken back.
TEST(McpServer, TheStatusCarriesTheRegistrationsNotesAfterTheBinds) {
  const std::string bind = "The Quaverlin MCP server could not start because port 45007 is already in use.";
  const std::string registration = "The Quaverlin MCP registration of codex names the server of another running Quaverlin.";
  record_mcp_server_binding(45007, std::nullopt, bind);
  mcp_auth::record_mcp_server_note(mcp_auth::mcp_registration_note_about("codex"), registration);
  EXPECT_EQ(mcp_server_status().note, bind + "\n" + registration);
  mcp_auth::record_mcp_server_note(mcp_auth::mcp_registration_note_about("codex"), std::nullopt);
  EXPECT_EQ(mcp_server_status().note, bind);
  record_mcp_server_binding(45007, 45007, std::nullopt);
  EXPECT_EQ(mcp_server_status().note, std::nullopt);
}

TEST(McpServer, StartUpStepBindsLoopbackAndStopsTheEarlierServer) {
  McpFixture f;
  McpServerOptions options;
  options.port = 0;
  options.tokens = &f.tokens;
  auto first = start_mcp_server(f.state(), options);
  ASSERT_TRUE(first);
  const auto port = first->port();
  auto second = start_mcp_server(f.state(), options);
  ASSERT_TRUE(second);
  // The earlier server no longer accepts.
  platform::ProcessSpec spec;
  spec.program = "curl";
  spec.args = {"-s", "--max-time", "3", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
               "http://127.0.0.1:" + std::to_string(port) + "/mcp"};
  auto refused = platform::run_process(spec);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->stdout_text, "000");
  stop_mcp_server(f.state());
}

}  // namespace
}  // namespace quaverlin::mcp::testing
