/*
 * Looks up a command by name and runs its row for one of two callers, turning whatever the row
 * gives back into that caller's form of answer. The UI route goes straight from the lookup to the
 * row's `invoke`. The web-remote calls meet in dispatch_row, which checks refusal, then existence,
 * then whether sent bytes are taken, before the row runs; the text and JSON-value forms are layers
 * over that one reply. Both routes turn a std::exception into an error answer.
 */
#include "commands/command_table.hpp"

#include <array>
#include <exception>
#include <stdexcept>

#include "commands/command_row.hpp"
#include "error/app_error.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/json_text.hpp"

namespace quaverlin::commands {

namespace {

// The size is written out by hand: one name too many fails to compile, while one too few leaves an
// empty string_view at the end, which would match an empty command name. Change 42 together with
// the list.
constexpr std::array<std::string_view, 42> kRefused = {
    // The desktop's own shell and machine.
    "open_terminal", "open_editor", "detect_editors", "git_launch_merge_tool", "launch_session_base_update_merge_tool",
    "launch_checkpoint_merge_tool", "sandbox_setup", "setup_domain_system", "set_ui_zoom", "start_web_remote",
    "stop_web_remote", "update_portable_config",
    // Sign-in and the sync backend.
    "reset_clerk_store", "take_pending_auth_ticket", "open_oauth_connect", "take_pending_connect_result",
    "configure_convex", "get_convex_status", "get_convex_device_id", "get_device_key_status",
    // Files on the desktop machine.
    "import_copy_pattern_file", "export_copy_pattern_file", "import_recording", "export_recording",
    "upload_attachment_from_path", "upload_issue_attachment_from_path",
    // Live session sharing.
    "share_session", "revoke_share", "list_shared_guests", "set_guest_permission", "kick_guest",
    "set_sharing_visibility", "leave_shared_session", "join_shared_session", "sharing_pty_write",
    "request_shared_write",
    "send_terminal_size", "send_keyframe_to_guest", "get_shared_session_logs", "get_shared_git_status",
    "get_shared_terminal_history", "take_shared_terminal_output"};

bool is_refused_name(std::string_view name) {
  for (auto refused : kRefused) {
    if (refused == name) return true;
  }
  return false;
}

}  // namespace

std::span<const std::string_view> web_remote_refused_names() { return kRefused; }

// An underscore is dropped and raises the next character if it is a to z: project_id becomes
// projectId. Runs of underscores count as one, and a digit uses up the raise, so a_1b becomes a1b.
std::string camel_case_key(std::string_view snake_key) {
  std::string out;
  out.reserve(snake_key.size());
  bool upper = false;
  for (char c : snake_key) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

// The snake_case form wins when both are present. A key such as path is the same in camelCase, so
// a miss there ends without a second lookup.
const json::Value* find_remote_param(const json::Value& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  if (const json::Value* found = params.find(key)) return found;
  const std::string camel = camel_case_key(key);
  return camel == key ? nullptr : params.find(camel);
}

std::string remote_param_failure(std::string_view key, std::string_view message) {
  std::string out = "param '";
  out.append(key).append("': ").append(message);
  return out;
}

namespace detail {

// The first field that is set decides, successes before errors. An outcome with none of them set
// is answered as a failure holding an empty JSON string.
CommandAnswer ui_answer(Outcome outcome) {
  if (outcome.json) return CommandAnswer{true, std::move(*outcome.json)};
  if (outcome.bytes) return CommandAnswer{true, records::json_text(*outcome.bytes)};
  if (outcome.app_error) return CommandAnswer{false, json::to_string(outcome.app_error->to_record())};
  std::string text;
  json::write_quoted(text, outcome.text_error.value_or(std::string()));
  return CommandAnswer{false, std::move(text)};
}

// Same order as ui_answer, but bytes stay bytes and errors become plain text without JSON quoting.
RemoteReply remote_answer(Outcome outcome) {
  if (outcome.json) return RemoteResult(std::move(*outcome.json));
  if (outcome.bytes) return RemoteResult(std::move(*outcome.bytes));
  if (outcome.app_error) return std::unexpected(outcome.app_error->display());
  return std::unexpected(outcome.text_error.value_or(std::string()));
}

}  // namespace detail

void CommandTable::add(CommandRow row) {
  // Copied, since the row that holds the name is itself moved into the map below.
  std::string name = row.name;
  if (rows_.contains(name)) throw std::logic_error("command registered twice: " + name);
  rows_.emplace(std::move(name), std::move(row));
}

void CommandTable::replace(CommandRow row) {
  auto it = rows_.find(row.name);
  if (it == rows_.end()) throw std::logic_error("no command to replace: " + row.name);
  it->second = std::move(row);
}

// The pointer is into the map, whose nodes do not move when rows are added; replace() assigns into
// the same node, so a held pointer then sees the new row.
const CommandRow* CommandTable::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

// In the map's key order, not the order of registration.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& [name, row] : rows_) out.push_back(name);
  return out;
}

std::optional<CommandAnswer> CommandTable::invoke(app::AppState& state, std::string_view name,
                                                  const InvokePayload& payload) const {
  const CommandRow* row = find(name);
  if (row == nullptr) return std::nullopt;
  // A body that throws fails its own call only.
  try {
    return row->invoke(state, payload);
  } catch (const std::exception& e) {
    return CommandAnswer{false, json::to_string(AppError::internal(e.what()).to_record())};
  }
}

namespace {

RemoteReply dispatch_row(const CommandTable& table, app::AppState& state, std::string_view name,
                        const json::Value& params, std::optional<std::string_view> sent) {
  // Looked up before the refusal test because the row's own web_remote flag takes part in it. A
  // listed name such as open_terminal is refused even with no row, so it is not answered as
  // unknown.
  const CommandRow* row = table.find(name);
  // Refused names answer before anything is read, built or not.
  if (is_refused_name(name) || (row != nullptr && !row->web_remote)) {
    return std::unexpected(std::string(kNotAvailableInWebRemote));
  }
  if (row == nullptr) return std::unexpected("Unknown command: " + std::string(name));
  // Tests that bytes were sent, not how many: an empty view still counts as a file.
  if (sent && !row->dispatch_sent_bytes) {
    return std::unexpected("Command " + std::string(name) + " takes no file: send it as a text frame");
  }
  try {
    return sent ? row->dispatch_sent_bytes(state, params, sent) : row->dispatch(state, params);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::internal(e.what()).display());
  }
}

}  // namespace

RemoteAnswer CommandTable::dispatch_web_remote(app::AppState& state, std::string_view name,
                                               const json::Value& params) const {
  // Goes through the text form, so a result of bytes has already become a JSON array when it is
  // parsed.
  auto text = dispatch_web_remote_text(state, name, params);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = json::parse(*text);
  if (!value) return std::unexpected(AppError::internal("reply is not JSON: " + value.error().message).display());
  return std::move(*value);
}

RemoteReply CommandTable::dispatch_web_remote_reply(app::AppState& state, std::string_view name,
                                                    const json::Value& params) const {
  return dispatch_row(*this, state, name, params, std::nullopt);
}

RemoteReply CommandTable::dispatch_web_remote_reply(app::AppState& state, std::string_view name,
                                                    const json::Value& params, std::string_view sent) const {
  return dispatch_row(*this, state, name, params, sent);
}

namespace {

RemoteText as_text(RemoteReply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto* text = std::get_if<std::string>(&*reply)) return std::move(*text);
  return records::json_text(std::get<std::vector<std::uint8_t>>(*reply));
}

}  // namespace

RemoteText CommandTable::dispatch_web_remote_text(app::AppState& state, std::string_view name,
                                                  const json::Value& params) const {
  return as_text(dispatch_web_remote_reply(state, name, params));
}

RemoteText CommandTable::dispatch_web_remote_text(app::AppState& state, std::string_view name,
                                                  const json::Value& params, std::string_view sent) const {
  return as_text(dispatch_web_remote_reply(state, name, params, sent));
}

bool CommandTable::answers_at_once(std::string_view name, const json::Value& params,
                                   std::optional<std::size_t> sent_bytes) const {
  const CommandRow* row = find(name);
  // The checks run left to right: the stored functions may be empty, and calling an empty
  // std::function throws. The refusal and sent-bytes tests match those of dispatch_row, so a call
  // it would turn down gives false here.
  return row != nullptr && row->web_remote && !is_refused_name(name) && row->answers_at_once &&
         (!sent_bytes || row->dispatch_sent_bytes) && row->answers_at_once(params, sent_bytes);
}

}  // namespace quaverlin::commands
