/*
 * Joins session creation to the project's forge by registering two callbacks. The first resolves a
 * project's client and wraps it in an adapter that turns forge answers into the records session
 * creation reads; the second looks up a session and tries to link it to an open pull request. Both
 * have to be installed before session creation can use them, and a client is resolved anew for
 * each call that needs one.
 */
#include "forge_commands/session_forge_connector.hpp"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "forge/pull_requests.hpp"
#include "forge_commands/forge_resolution.hpp"
#include "forge_commands/pull_request_refresh.hpp"
#include "session_registry/session_manager.hpp"
#include "session_commands/forges.hpp"

namespace quaverlin::forge_commands {
namespace {

class ProjectForge : public session_commands::ForgeClient {
 public:
  explicit ProjectForge(forge::ForgeClient client) : client_(std::move(client)) {}

  Result<session_commands::PullRequestDetail> get_pull_request_detail(std::int64_t number) override {
    auto detail = forge::forge_get_pull_request_detail(client_, number);
    if (!detail) return std::unexpected(detail.error());
    // Only the short read tells where the head lies.
    auto info = forge::forge_get_pull_request(client_, number);
    // Both reads must succeed, so a failure of the second discards the detail of the first.
    if (!info) return std::unexpected(info.error());
    session_commands::PullRequestDetail out{detail->number, detail->title, detail->url, detail->state,
                                            detail->head_branch, detail->base_branch};
    out.head_sha = detail->head_sha;
    out.from_fork = info->from_fork;
    // The ref under which the forge publishes the head, usable even when the branch lies in a
    // fork. Number 42 gives refs/pull/42/head on GitHub and refs/merge-requests/42/head on GitLab;
    // a client of another kind gives none.
    out.head_ref = std::visit(
        [number](const auto& forge) -> std::optional<std::string> {
          using Forge = std::decay_t<decltype(forge)>;
          if constexpr (std::is_same_v<Forge, forge::GitHubClient>) {
            return "refs/pull/" + std::to_string(number) + "/head";
          } else if constexpr (std::is_same_v<Forge, forge::GitLabClient>) {
            return "refs/merge-requests/" + std::to_string(number) + "/head";
          } else {
            return std::nullopt;
          }
        },
        client_);
    return out;
  }

 private:
  forge::ForgeClient client_;
};

}  // namespace

void install_session_forge_connector() {
  session_commands::set_forge_connector(
      [](app::AppState& state, const std::string& project_id) -> Result<std::shared_ptr<session_commands::ForgeClient>> {
        auto resolved = resolve_forge_client(state, project_id);
        if (!resolved) return std::unexpected(resolved.error());
        return std::make_shared<ProjectForge>(std::move(resolved->client));
      });
  session_commands::set_pull_request_association([](app::AppState& state, const std::string& session_id) {
    auto manager = state.sessions();
    if (!manager) return;
    // An unknown session is passed over in silence; a failed link is logged by the callee.
    if (auto session = manager->get_session_state(session_id)) {
      (void)refresh_session_pull_request_association(state, *session);
    }
  });
}

}  // namespace quaverlin::forge_commands
