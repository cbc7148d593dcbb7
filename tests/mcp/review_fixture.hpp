#pragma once
// The MCP fixture's session with a forge behind it: the project's origin on
// the HTTPS forge stand-in (GitHub-shaped by default), an account saved for
// that host, the session in the registry of open sessions with or without a
// pull request, and a subscription to the events the tools send (the event
// bus takes each one as it is emitted, so none is still on its way when a
// tool has answered).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/forge_tokens.hpp"
#include "db/handle.hpp"
#include "forge/forge_site.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "events/event_bus.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/remote_session_fixture.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::mcp::testing {

using quaverlin::testing::ForgeReply;
using quaverlin::testing::ForgeRequest;
using quaverlin::testing::kGitHubHost;
using quaverlin::testing::kGitLabHost;

// The repository path of the GitHub stand-in's API.
inline const std::string kGitHubRepo = "/api/v3/repos/acme/widget";
inline const std::string kGitLabProject = "/api/v4/projects/acme%2Fwidget";
inline const std::string kBitbucketRepo = "/2.0/repositories/acme/widget";

class ReviewFixture {
 public:
  explicit ReviewFixture(std::optional<std::int64_t> pr_number = 7) {
    mcp.project.git({"remote", "set-url", "origin", "https://" + site.host(kGitHubHost) + "/acme/widget.git"});
    add_account("acct-github", site.host(kGitHubHost), "github", std::nullopt);
    sessions = std::make_shared<session_registry::SessionManager>(mcp.env_.data_dir(), mcp.state().shared_db());
    mcp.state().publish_sessions(sessions);
    set_pr(pr_number);
  }
  ReviewFixture(const ReviewFixture&) = delete;
  ReviewFixture& operator=(const ReviewFixture&) = delete;

  void add_account(const std::string& id, const std::string& host, const std::string& type,
                   std::optional<std::string> username) {
    db::NewForgeToken account{id, host, type, "tok-" + type, std::string("work"), std::move(username), {}, {}};
    auto db = *mcp.state().db().get();
    if (!db::insert_forge_token(db, account)) throw std::runtime_error("account row");
  }
  // The project's origin moves to `url`, with an account for `host`.
  void move_origin(const std::string& url, const std::string& host, const std::string& type,
                   std::optional<std::string> username = std::nullopt) {
    mcp.project.git({"remote", "set-url", "origin", url});
    add_account("acct-" + type, host, type, std::move(username));
  }
  void use_gitlab() {
    move_origin("https://" + site.host(kGitLabHost) + "/acme/widget.git", site.host(kGitLabHost), "gitlab");
  }
  void use_bitbucket() {
    move_origin("https://me@bitbucket.zorv/acme/widget.git", "bitbucket.zorv", "bitbucket", std::string("me"));
  }

  // The session's entry in the registry, with `pr_number` as its pull request.
  void set_pr(std::optional<std::int64_t> pr_number) {
    db::SessionRecord record;
    record.id = kSessionId;
    record.project_id = mcp.project_id;
    record.agent_config_id = "claude";
    record.agent_type = "claude";
    record.created_at = "2026-01-01T00:00:00Z";
    record.pr_number = pr_number;
    sessions->put_session(record);
  }

  // One tools/call as the session's agent makes it.
  JsonRpcResponse call(std::string_view tool, std::optional<json::Value> arguments) {
    return dispatch_tool_call(tool, std::move(arguments), json::Value(3), mcp.state(), std::string(kSessionId));
  }
  // {"directory": <the session's worktree>, ...more}.
  [[nodiscard]] json::Value args(std::initializer_list<std::pair<const char*, json::Value>> more = {}) const {
    json::Object o;
    o.insert_or_assign("directory", mcp.worktree().string());
    for (const auto& [key, value] : more) o.insert_or_assign(key, value);
    return o;
  }

  // The requests that reached the stand-in, as "METHOD target".
  [[nodiscard]] std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const auto& request : site.requests()) out.push_back(request.method + " " + request.target);
    return out;
  }
  // The events named `name` sent since the start or the last clear_events.
  [[nodiscard]] std::vector<SentEvent> events_named(std::string_view name) {
    drain();
    std::vector<SentEvent> out;
    for (auto& event : events_) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }
  void clear_events() {
    drain();
    events_.clear();
  }

  // Declared first: destroyed after the server that sends it requests.
  quaverlin::testing::ForgeSite site;
  McpFixture mcp;
  std::shared_ptr<session_registry::SessionManager> sessions;
  events::EventReceiver bus = mcp.state().events().bus().subscribe();

 private:
  void drain() {
    for (;;) {
      auto got = bus.try_recv();
      if (got.is_event()) {
        events_.push_back({got.event().event, got.event().payload});
      } else if (!got.is_lagged()) {
        return;
      }
    }
  }
  std::vector<SentEvent> events_;
};

}  // namespace quaverlin::mcp::testing
