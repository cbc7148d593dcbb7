#include "sharing_commands/sharing_commands.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "account_sign_in/session_token.hpp"
#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "sharing/sharing_service.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/pty_commands.hpp"
#include "terminal_commands/scrollback.hpp"

namespace quaverlin::sharing_commands {
namespace {

using app::AppState;
using commands::arg;
using commands::desktop_command;
using commands::optional_arg;

sharing::SharingHooks hooks_for(AppState& state) {
  sharing::SharingHooks hooks;
  hooks.load_scrollback = [&state](std::string_view session_id) -> Result<std::string> {
    auto bytes = terminal_commands::load_terminal_scrollback(state, session_id);
    if (!bytes) return fail(bytes.error());
    return std::string(bytes->begin(), bytes->end());
  };
  // A guest types as the owner does: not into a closed session.
  hooks.write_input = [&state](std::string_view terminal_id, std::string_view bytes, bool submitted) -> Result<void> {
    auto terminals = state.terminals();
    if (!terminals) return {};
    if (auto open = terminal_commands::refuse_input_to_closed_session(state, terminal_id); !open) return open;
    return terminals->write(terminal_id, bytes, submitted);
  };
  // The relay takes the signed-in user's current token, which is short-lived.
  hooks.fresh_token = [] { return account_sign_in::signed_in_session_token(); };
  return hooks;
}

}  // namespace

sharing::SharingHooks sharing_hooks(AppState& state) { return hooks_for(state); }

std::shared_ptr<sharing::SharingService> make_sharing_service(AppState& state, std::string relay_url,
                                                              sharing::SharingTimings timings) {
  return std::make_shared<sharing::SharingService>(state.events(), state.runtime().io(), hooks_for(state),
                                                   std::move(relay_url), timings);
}

std::shared_ptr<sharing::SharingService> sharing_service(AppState& state) {
  if (auto existing = state.sharing()) return existing;
  return state.publish_sharing(make_sharing_service(state, sharing::SharingService::relay_url_from_environment(), {}));
}

void register_sharing_commands(commands::CommandTable& table) {
  table.add(desktop_command("share_session", [](AppState& s, std::string session_id, std::string jwt) {
    return sharing_service(s)->share_session(session_id, jwt);
  }, arg<std::string>("session_id"), arg<std::string>("jwt")));
  table.add(desktop_command("revoke_share", [](AppState& s, std::string session_id) {
    return sharing_service(s)->revoke_share(session_id);
  }, arg<std::string>("session_id")));
  table.add(desktop_command("kick_guest", [](AppState& s, std::string session_id, std::string guest_id) {
    return sharing_service(s)->kick_guest(session_id, guest_id);
  }, arg<std::string>("session_id"), arg<std::string>("guest_id")));
  table.add(desktop_command("list_shared_guests", [](AppState& s, std::string session_id) {
    return sharing_service(s)->list_shared_guests(session_id);
  }, arg<std::string>("session_id")));
  table.add(desktop_command("set_guest_permission",
                            [](AppState& s, std::string session_id, std::string guest_id, bool can_write) {
    return sharing_service(s)->set_guest_permission(session_id, guest_id, can_write);
  }, arg<std::string>("session_id"), arg<std::string>("guest_id"), arg<bool>("can_write")));
  table.add(desktop_command("set_sharing_visibility", [](AppState& s, std::string session_id, bool visible) {
    return sharing_service(s)->set_sharing_visibility(session_id, visible);
  }, arg<std::string>("session_id"), arg<bool>("visible")));
  table.add(desktop_command("send_terminal_size",
                            [](AppState& s, std::string session_id, std::uint16_t cols, std::uint16_t rows) {
    return sharing_service(s)->send_terminal_size(session_id, cols, rows);
  }, arg<std::string>("session_id"), arg<std::uint16_t>("cols"), arg<std::uint16_t>("rows")));
  table.add(desktop_command("send_keyframe_to_guest",
                            [](AppState& s, std::string session_id, std::string guest_id, std::string keyframe) {
    return sharing_service(s)->send_keyframe_to_guest(session_id, guest_id, keyframe);
  }, arg<std::string>("session_id"), arg<std::string>("guest_id"), arg<std::string>("keyframe")));

  table.add(desktop_command("join_shared_session", [](AppState& s, std::string invite_code, std::string token,
                                                      std::string display_name, std::string jwt) {
    return sharing_service(s)->join_shared_session(invite_code, token, display_name, jwt);
  }, arg<std::string>("invite_code"), arg<std::string>("token"), arg<std::string>("display_name"),
     arg<std::string>("jwt")));
  table.add(desktop_command("sharing_pty_write", [](AppState& s, std::string local_id, std::vector<std::uint8_t> data,
                                                    std::optional<bool> submitted) {
    return sharing_service(s)->sharing_pty_write(local_id, data, submitted.value_or(false));
  }, arg<std::string>("local_id"), arg<std::vector<std::uint8_t>>("data"), optional_arg<bool>("submitted")));
  table.add(desktop_command("request_shared_write", [](AppState& s, std::string local_id) {
    return sharing_service(s)->request_shared_write(local_id);
  }, arg<std::string>("local_id")));
  table.add(desktop_command("leave_shared_session", [](AppState& s, std::string local_id) {
    return sharing_service(s)->leave_shared_session(local_id);
  }, arg<std::string>("local_id")));
  table.add(desktop_command("get_shared_session_logs", [](AppState& s, std::string local_id) {
    return sharing_service(s)->get_shared_session_logs(local_id);
  }, arg<std::string>("local_id")));
  table.add(desktop_command("get_shared_terminal_history", [](AppState& s, std::string local_id) {
    return sharing_service(s)->get_shared_terminal_history(local_id);
  }, arg<std::string>("local_id")));
  table.add(desktop_command("get_shared_git_status", [](AppState& s, std::string local_id) {
    return sharing_service(s)->get_shared_git_status(local_id);
  }, arg<std::string>("local_id")));
  table.add(desktop_command("take_shared_terminal_output", [](AppState& s, std::string local_id) {
    return sharing_service(s)->take_shared_terminal_output(local_id);
  }, arg<std::string>("local_id")));
}

}  // namespace quaverlin::sharing_commands
