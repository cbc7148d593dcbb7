#pragma once
// A project whose origin lies on the HTTPS forge stand-in, with an account
// saved for that host, a session registry, and a running web remote over
// the application's command table. Events sent are recorded.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/forge_tokens.hpp"
#include "db/handle.hpp"
#include "db/sessions.hpp"
#include "events/web_view_sink.hpp"
#include "forge/forge_site.hpp"
#include "session_registry/session_manager.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::testing {

// Keeps events in order of arrival. mutex_ guards the list, so delivery and reading may happen on
// different threads.
class RecordedEvents : public events::WebViewSink {
 public:
  Result<void> deliver(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    // Both views are copied into strings, since the entry outlives the call.
    events_.emplace_back(std::string(event), std::string(payload_json));
    return {};
  }
  // Returns copies, so the caller can inspect them without the lock while further events arrive.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& event : events_) {
      if (event.first == name) out.push_back(event);
    }
    return out;
  }
  // Waits (up to 10 s) until at least `count` events named `name` arrived.
  bool wait_for(std::string_view name, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // named() takes and releases the lock on each round, so deliver() can add events between
    // polls. Holding mutex_ here would deadlock, as it is not recursive. A count of 0 returns true
    // at once.
    while (named(name).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class ForgeProject {
 public:
  // Failures throw because gtest's ASSERT macros cannot be used in a constructor. The explicit
  // throws come before the recorder is attached, so the destructor, which does not run then, has
  // nothing to detach.
  ForgeProject() {
    app().repo().add_remote("origin", "https://" + site.host(kGitHubHost) + "/acme/widget.git");
    auto db = this->db();
    db::NewForgeToken account{"acct-github", site.host(kGitHubHost), "github", "tok-1", std::string("work"),
                              std::string("me"), {}, {}};
    if (!db::insert_forge_token(db, account)) throw std::runtime_error("account row");
    // add_session names this row's id, cfg-claude, in each record it writes.
    if (!db::execute_write(db,
                           "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                           "updated_at) VALUES ('cfg-claude', 'Claude', 'claude-code', '/bin/true', 't', 't')",
                           {})) {
      throw std::runtime_error("agent row");
    }
    sessions = std::make_shared<session_registry::SessionManager>(app().env().data_dir(), app().state().shared_db());
    // The application and the tests share this one registry object, so a test sees the links that
    // a command makes.
    app().state().publish_sessions(sessions);
    app().state().events().attach_web_view(events);
    app().state().startup_gate().mark_app_ready();
  }
  // Runs before any member is destroyed, while the application and the recorder both still exist.
  ~ForgeProject() { app().state().events().detach_web_view(); }

  [[nodiscard]] AppFixture& app() { return remote.app; }
  [[nodiscard]] db::DbHandle db() { return *app().state().db().get(); }
  [[nodiscard]] const std::string& project_id() { return app().project_id(); }

  // A session of the project (or of the project `of_project`), in the
  // registry and the database.
  db::SessionRecord add_session(const std::string& id, std::optional<std::int64_t> pr_number,
                                std::optional<std::string> pr_state, std::optional<std::string> branch = {},
                                std::optional<std::string> of_project = {}) {
    db::SessionRecord record;
    record.id = id;
    record.project_id = of_project.value_or(project_id());
    record.agent_config_id = "cfg-claude";
    record.agent_type = "claude-code";
    record.created_at = "2026-01-01T00:00:00+00:00";
    record.pr_number = pr_number;
    record.pr_state = std::move(pr_state);
    record.branch_name = std::move(branch);
    // The address is set only with a number, whereas pr_state is stored as given, even without
    // one.
    if (pr_number) record.pr_url = "https://forge/pull/" + std::to_string(*pr_number);
    // The database comes first: if the insert fails, the throw leaves the registry without the
    // session.
    auto inserted = db::insert_session_row(db(), record);
    if (!inserted) throw std::runtime_error(inserted.error().display());
    sessions->put_session(record);
    return record;
  }

  // The web remote's reply to each command, through a real websocket client.
  json::Value run(const std::vector<std::pair<std::string, std::string>>& commands) {
    std::string steps = R"([{"op":"open","conn":"a","token":)" + web_remote::json_string(remote.server->ws_token()) + "}";
    for (const auto& [command, params] : commands) {
      // Command and params are inserted as they are, so params must already be valid JSON. The
      // opening step takes reply 0; with two commands, their replies are at 1 and 2.
      steps += R"(,{"op":"request","conn":"a","timeout_ms":30000,"command":")" + command + R"(","params":)" + params + "}";
    }
    steps += "]";
    return remote.run_client(steps);
  }

  ForgeSite site;
  web_remote::ServerFixture remote;
  std::shared_ptr<session_registry::SessionManager> sessions;
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
};

}  // namespace quaverlin::testing
