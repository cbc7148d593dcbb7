// The program's web remote serves before start-up is ready (headless, it is
// the front end that settles the start-up migration): the commands of
// start-up answer at once, every other one waits for readiness, within a
// bound, and then answers from what start-up set up.

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/startup_gate.hpp"
#include "commands/command_row.hpp"
#include "db/sessions.hpp"
#include "session_registry/session_manager.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::web_remote {
namespace {

using namespace std::chrono_literals;

struct EarlyRemote {
  explicit EarlyRemote(std::chrono::milliseconds wait)
      : remote(nullptr, [wait](WebRemoteOptions& options) { options.startup_wait = wait; }) {
    // The registry exists before start-up has loaded any session into it.
    manager = std::make_shared<session_registry::SessionManager>(remote.app.env().data_dir(), remote.app.state().shared_db());
    manager->register_agent_connection("cfg-claude", "claude-code");
    remote.app.state().publish_sessions(manager);
  }
  json::Value run(const std::string& steps) {
    return remote.run_client(R"([{"op":"open","conn":"a","token":)" + json_string(remote.server->ws_token()) + "}," +
                             steps + "]");
  }
  static std::string request(const std::string& command, const std::string& params = "{}") {
    return R"({"op":"request","conn":"a","command":")" + command + R"(","params":)" + params + "}";
  }
  app::StartupGate& gate() { return remote.app.state().startup_gate(); }

  ServerFixture remote;
  std::shared_ptr<session_registry::SessionManager> manager;
};

std::string answer(const json::Value& reply) {
  if (const auto* error = reply.find("error")) return "error: " + error->as_string();
  if (const auto* result = reply.find("result")) return json::to_string(*result);
  return "(no answer) " + json::to_string(reply);
}

// A session command sent while start-up still runs is answered only once
// start-up is ready, on the sessions start-up loaded.
TEST(StartupReadiness, ASessionCommandWaitsForStartUpAndActsOnItsSessions) {
  EarlyRemote fx(app::kStartupReadyTimeout);
  db::SessionRecord record;
  record.id = "5e55a000-0000-4000-8000-000000000001";
  record.project_id = fx.remote.app.project_id();
  record.agent_config_id = "cfg-claude";
  record.agent_type = "claude-code";
  record.created_at = "2026-01-01T00:00:00+00:00";
  auto db = *fx.remote.app.state().db().get();
  ASSERT_TRUE(db::execute_write(db,
                                "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                "updated_at) VALUES ('cfg-claude', 'Claude', 'claude-code', '/bin/true', 't', 't')",
                                {})
                  .has_value());
  auto inserted = db::insert_session_row(db, record);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().display();

  // Start-up finishes once the request waits for it: it loads the session,
  // then marks the application ready.
  std::jthread startup([&](std::stop_token stop) {
    while (!stop.stop_requested() && fx.gate().ready_waiters() == 0) std::this_thread::sleep_for(5ms);
    fx.manager->put_session(record);
    fx.gate().mark_app_ready();
  });
  auto replies = fx.run(EarlyRemote::request("update_session_model",
                                             R"({"session_id":")" + record.id + R"(","model":"opus"})"))
                     .as_array();
  startup.request_stop();
  startup.join();
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(answer(replies[1]), "null");
  auto updated = fx.manager->get_session_state(record.id);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->model, "opus");
}

// Before readiness the commands of start-up answer at once; any other one
// gives up after the bound with start-up's own time-out error, and changes
// nothing.
TEST(StartupReadiness, StartUpCommandsAnswerAndTheOthersGiveUpAfterTheBound) {
  EarlyRemote fx(50ms);
  auto replies = fx.run(EarlyRemote::request("get_web_remote_status") + "," + EarlyRemote::request("list_sessions") +
                        "," + EarlyRemote::request("count_skipped_startup_migration_sessions"))
                     .as_array();
  ASSERT_EQ(replies.size(), 4U);
  EXPECT_EQ(answer(replies[1]).rfind("error: ", 0), std::string::npos) << answer(replies[1]);
  EXPECT_EQ(answer(replies[2]), "error: Internal error: Quaverlin startup did not finish in time");
  EXPECT_EQ(answer(replies[3]).rfind("error: ", 0), std::string::npos) << answer(replies[3]);
  EXPECT_EQ(fx.gate().ready_waiters(), 0U);

  fx.gate().mark_app_ready();
  auto ready = fx.run(EarlyRemote::request("list_sessions")).as_array();
  ASSERT_EQ(ready.size(), 2U);
  EXPECT_EQ(answer(ready[1]), "[]");
}

// A client displaced while its request waits for start-up runs it neither
// then nor once start-up is ready, however the request came: as a small
// text frame, as a large one or as a binary frame with a file (both read on
// a worker).
TEST(StartupReadiness, ADisplacedClientsWaitingRequestDoesNotRun) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto table = std::make_shared<commands::CommandTable>();
  table->add(commands::command("keep_file", [runs](app::AppState&, const commands::SentBytes& data) {
    ++*runs;
    return std::string(data.bytes());
  }, commands::arg<commands::SentBytes>("data")));
  const std::string text = R"({"id":1,"command":"keep_file","params":{"data":[118]}})";
  const std::string header = R"({"id":1,"command":"keep_file","params":{}})";
  // The client sends the frame as UTF-8 text: each byte of the length stays below 0x80.
  ASSERT_LT(header.size(), 128U);
  const struct {
    const char* name;
    std::string op;
    std::string frame;
  } cases[] = {{"small text", "send", text},
               {"large text", "send", text + std::string(8 * 1024, ' ')},
               {"binary", "send_binary", std::string(3, '\0') + static_cast<char>(header.size()) + header + "v"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture remote(table, [](WebRemoteOptions& options) { options.startup_wait = app::kStartupReadyTimeout; });
    auto& gate = remote.app.state().startup_gate();
    const auto held = remote.app.env().root() / "held";
    // The client goes on once its request waits for start-up.
    std::jthread waiting([&](std::stop_token stop) {
      while (!stop.stop_requested() && gate.ready_waiters() == 0) std::this_thread::sleep_for(5ms);
      std::ofstream(held).put('1');
    });
    const std::string token = json_string(remote.server->ws_token());
    auto replies = remote.run_client(
        "[" R"({"op":"open","conn":"a","token":)" + token + "}," +
        R"({"op":")" + c.op + R"(","conn":"a","text":)" + json_string(c.frame) + "}," +
        R"({"op":"pause","conn":"a","until_file":)" + json_string(held.string()) + "}," +
        R"({"op":"open","conn":"b","token":)" + token + "}," +
        R"({"op":"await_event","conn":"a","event":"web_remote:disconnected"},)"
        R"({"op":"await_close","conn":"a"}])").as_array();
    waiting.request_stop();
    waiting.join();
    ASSERT_EQ(replies.size(), 6U);
    ASSERT_EQ(json::to_string(replies[2]), R"({"paused":true})");
    ASSERT_EQ(json::to_string(replies[5]), R"({"code":1000})");

    // Once start-up is ready the request ends, and with it the connection.
    gate.mark_app_ready();
    for (int i = 0; i < 3000 && remote.server->open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(remote.server->open_connections(), 0U);
    EXPECT_EQ(runs->exchange(0), 0);
  }
}

}  // namespace
}  // namespace quaverlin::web_remote
