#pragma once
// What session creation needs of a project's forge: a pull request's branch
// and state. The forges (GitHub, GitLab, Bitbucket...) plug in through
// `set_forge_connector`; until one does, pull-request launches answer that
// no forge account is connected.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "error/app_error.hpp"

namespace quaverlin::session_commands {

struct PullRequestDetail {
  std::int64_t number = 0;
  std::string title;
  std::string url;
  std::string state;  // "open", "merged" or "closed"
  std::string head_branch;
  std::string base_branch;
  // The head commit the forge named; empty when it named none.
  std::string head_sha;
  // The head lies in another repository: its branch is not origin's.
  bool from_fork = false;
  // The forge's own ref of the head in the base repository, for a forge
  // that keeps one.
  std::optional<std::string> head_ref;
};

class ForgeClient {
 public:
  virtual ~ForgeClient() = default;
  virtual Result<PullRequestDetail> get_pull_request_detail(std::int64_t number) = 0;
};

using ForgeConnector =
    std::function<Result<std::shared_ptr<ForgeClient>>(app::AppState&, const std::string& project_id)>;

void set_forge_connector(ForgeConnector connector);
Result<std::shared_ptr<ForgeClient>> resolve_forge_client(app::AppState& state, const std::string& project_id);

// Links a new session to the open pull request of its branch, when the
// project's forge has one; installed beside the connector, and nothing
// happens until it is. Never fails: a failure is the installer's to log.
using PullRequestAssociation = std::function<void(app::AppState&, const std::string& session_id)>;
void set_pull_request_association(PullRequestAssociation association);
void associate_session_pull_request(app::AppState& state, const std::string& session_id);

}  // namespace quaverlin::session_commands
