#pragma once
// Sessions made on another device: a bare clone of the fixture's origin in
// which substrate sessions are created and pushed back to origin.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "environment/credentials.hpp"
#include "session_remote_fixture.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/session_create.hpp"

namespace quaverlin::session_commands::testing {

// Sessions made on another device and pushed to the project's origin.
class OtherDevice {
 public:
  explicit OtherDevice(SessionRemote& fx) : bare_(fx.root() / "other.git") {
    run_git(fx.root(), {"clone", "-q", "--bare", "--", fx.origin->url("widget.git"), bare_.string()});
  }

  std::string create(const std::string& session_id, const std::string& agent_type, const std::string& branch,
                     std::optional<std::string> issue = std::nullopt,
                     std::optional<std::string> cli_session_id = std::string("stored-cli-id"),
                     std::optional<std::string> created_at = std::nullopt) {
    substrate::SubstrateCreateRequest request;
    request.session_id = session_id;
    request.agent_type = agent_type;
    request.title = agent_type + " on " + branch;
    request.branch_name = branch;
    request.base_branch = "main";
    request.issue_id = std::move(issue);
    request.cli_session_id = std::move(cli_session_id);
    request.created_at = std::move(created_at);
    auto created = substrate::create_substrate_session(bare_, request);
    if (!created) throw std::runtime_error(created.error().message);
    return created->short_sid;
  }

  // A commit of 2030 on the session's line: its newest activity.
  void touch_later(const std::string& sid) {
    const std::string line =
        git_out(bare_, {"for-each-ref", "--format=%(refname)", "refs/quaverlin/sessions/" + sid + "/lines/"});
    const std::string tip = git_out(bare_, {"rev-parse", line});
    run_git(bare_, {"fast-import", "--quiet"},
            "commit " + line + "\ncommitter Other <other@example.test> 1900000000 +0000\ndata 5\nlater\nfrom " + tip +
                "\n\n");
  }

  void push(const std::string& sid) {
    auto pushed = substrate::publish::push_session_refs(bare_, sid, environment::account_token(std::nullopt));
    if (!pushed) throw std::runtime_error(pushed.error().message);
  }

 [[nodiscard]] const std::filesystem::path& bare() const { return bare_; }

 private:
  std::filesystem::path bare_;
};

}  // namespace quaverlin::session_commands::testing
