/*
 * Builds one command table on the first call and hands the same read-only table to later callers.
 * The new table passes by reference through one register function after another, and only then
 * becomes const and shared. The register functions get the table and no application state, so
 * building it needs no AppState to exist yet.
 */
#include "application/command_table.hpp"

#include "account_commands/account_commands.hpp"
#include "agent_config_commands/agent_config_commands.hpp"
#include "base_update_commands/base_update_commands.hpp"
#include "checkpoint_commands/checkpoint_commands.hpp"
#include "commands/core_commands.hpp"
#include "convex_commands/convex_commands.hpp"
#include "environment_commands/environment_commands.hpp"
#include "git_messages/git_message_commands.hpp"
#include "forge_commands/pull_request_commands.hpp"
#include "review_commands/review_commands.hpp"
#include "issue_commands/issue_commands.hpp"
#include "mcp/excavator_commands.hpp"
#include "mcp_catalogue/awesome_list.hpp"
#include "mcp_server_commands/mcp_server_commands.hpp"
#include "project_commands/project_commands.hpp"
#include "pull_request_commands/pull_request_command_rows.hpp"
#include "session_commands/session_commands.hpp"
#include "sharing_commands/sharing_commands.hpp"
#include "skills/skill_commands.hpp"
#include "startup_migration/startup_migration_rows.hpp"
#include "storage_commands/storage_command_rows.hpp"
#include "terminal_commands/pty_commands.hpp"
#include "terminal_commands/terminal_commands.hpp"
#include "themes/theme_commands.hpp"
#include "web_remote/remote_commands.hpp"
#include "mcp/server_status.hpp"

namespace quaverlin::application {

std::shared_ptr<const commands::CommandTable> application_command_table() {
  // A function-local static is initialised once even when several threads make the first call
  // together: the others wait until the table is complete, so no caller sees it half filled. If a
  // register function throws, nothing is kept and the next call builds from the start.
  static const auto table = [] {
    auto built = std::make_shared<commands::CommandTable>();
    // An area's commands reach the table only through its call in this list, so a new area needs
    // its include above and a call here.
    commands::register_core_commands(*built);
    web_remote::register_web_remote_commands(*built);
    mcp::register_excavator_commands(*built);
    mcp::register_mcp_server_status_command(*built);
    startup_migration::register_startup_migration_commands(*built);
    terminal_commands::register_terminal_commands(*built);
    terminal_commands::register_pty_commands(*built);
    environment_commands::register_environment_commands(*built);
    project_commands::register_project_commands(*built);
    base_update_commands::register_base_update_commands(*built);
    agent_config_commands::register_agent_config_commands(*built);
    mcp_server_commands::register_mcp_server_commands(*built);
    skills::register_skill_commands(*built);
    themes::register_theme_commands(*built);
    mcp_catalogue::register_mcp_catalogue_commands(*built);
    session_commands::register_session_commands(*built);
    checkpoint_commands::register_checkpoint_commands(*built);
    git_messages::register_git_message_commands(*built);
    account_commands::register_account_commands(*built);
    storage_commands::register_storage_commands(*built);
    sharing_commands::register_sharing_commands(*built);
    convex_commands::register_convex_commands(*built);
    forge_commands::register_forge_commands(*built);
    review_commands::register_review_commands(*built);
    issue_commands::register_issue_commands(*built);
    pull_request_commands::register_pull_request_commands(*built);
    // The move hands over the only writable pointer, so once the lambda returns the table can be
    // read from many threads without a lock.
    return std::shared_ptr<const commands::CommandTable>(std::move(built));
  }();
  // Returns a copy of the pointer: a caller that keeps it shares ownership, and the table lives on
  // even after the static is destroyed at exit.
  return table;
}

}  // namespace quaverlin::application
