#pragma once
// The JSON messages of a share: what the host and the guests write to the
// relay, what the host seals for its guests, and what the relay answers.
// Each tagged message is a record whose first field `type` holds its name.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/payloads/sharing.hpp"
#include "json/value.hpp"
#include "records/record.hpp"

namespace quaverlin::sharing {

using events::payloads::SharedGuestInfo;

// The host's information for a joining guest, from the relay's "JoinOk".
struct SessionInfo {
  std::string host_display_name;
  bool can_write = false;
  std::optional<std::string> guest_id;
};
constexpr auto describe(records::tag<SessionInfo>) {
  using R = SessionInfo;
  return records::record<R>("SessionInfo", records::field("host_display_name", &R::host_display_name),
                            records::field("can_write", &R::can_write), records::field("guest_id", &R::guest_id));
}

struct RelayRegister {
  std::string type = "Register";
  std::string invite_code;
  std::string token_hash;
  std::string jwt;
  std::optional<std::string> display_name;
};
constexpr auto describe(records::tag<RelayRegister>) {
  using R = RelayRegister;
  return records::record<R>("RelayRegister", records::field("type", &R::type),
                            records::field("invite_code", &R::invite_code), records::field("token_hash", &R::token_hash),
                            records::field("jwt", &R::jwt), records::field("display_name", &R::display_name).skip_if_none());
}

struct RelayJoin {
  std::string type = "Join";
  std::string invite_code;
  std::string token;
  std::string display_name;
  std::string jwt;
};
constexpr auto describe(records::tag<RelayJoin>) {
  using R = RelayJoin;
  return records::record<R>("RelayJoin", records::field("type", &R::type), records::field("invite_code", &R::invite_code),
                            records::field("token", &R::token), records::field("display_name", &R::display_name),
                            records::field("jwt", &R::jwt));
}

// Host-to-guest control messages.
struct UnitEvent {
  std::string type;  // "PtyExit", "SessionEnded"
};
constexpr auto describe(records::tag<UnitEvent>) {
  return records::record<UnitEvent>("UnitEvent", records::field("type", &UnitEvent::type));
}

struct PresenceEvent {
  std::string type = "Presence";
  std::vector<SharedGuestInfo> guests;
};
constexpr auto describe(records::tag<PresenceEvent>) {
  using R = PresenceEvent;
  return records::record<R>("PresenceEvent", records::field("type", &R::type), records::field("guests", &R::guests));
}

struct PermissionChangedEvent {
  std::string type = "PermissionChanged";
  std::string guest_id;
  bool can_write = false;
};
constexpr auto describe(records::tag<PermissionChangedEvent>) {
  using R = PermissionChangedEvent;
  return records::record<R>("PermissionChangedEvent", records::field("type", &R::type),
                            records::field("guest_id", &R::guest_id), records::field("can_write", &R::can_write));
}

struct GuestKickedEvent {
  std::string type = "GuestKicked";
  std::string guest_id;
};
constexpr auto describe(records::tag<GuestKickedEvent>) {
  using R = GuestKickedEvent;
  return records::record<R>("GuestKickedEvent", records::field("type", &R::type), records::field("guest_id", &R::guest_id));
}

struct TerminalSizeEvent {
  std::string type = "TerminalSize";
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
constexpr auto describe(records::tag<TerminalSizeEvent>) {
  using R = TerminalSizeEvent;
  return records::record<R>("TerminalSizeEvent", records::field("type", &R::type), records::field("cols", &R::cols),
                            records::field("rows", &R::rows));
}

struct StateChangedEvent {
  std::string type = "StateChanged";
  std::string state;
};
constexpr auto describe(records::tag<StateChangedEvent>) {
  using R = StateChangedEvent;
  return records::record<R>("StateChangedEvent", records::field("type", &R::type), records::field("state", &R::state));
}

struct LogSnapshotEvent {
  std::string type = "LogSnapshot";
  std::vector<json::Value> logs;
};
constexpr auto describe(records::tag<LogSnapshotEvent>) {
  using R = LogSnapshotEvent;
  return records::record<R>("LogSnapshotEvent", records::field("type", &R::type), records::field("logs", &R::logs));
}

// One JSON value under a key of its own: LogAppend `line`, SessionMetadata
// `metadata`, ExcavatorBugFound `bug`.
struct ValueEvent {
  std::string type;
  std::string key;
  json::Value value;
};
[[nodiscard]] std::string value_event_json(const ValueEvent& event);

struct ExcavatorStatusEvent {
  std::string type = "ExcavatorStatus";
  bool running = false;
  std::uint32_t agent_count = 0;
};
constexpr auto describe(records::tag<ExcavatorStatusEvent>) {
  using R = ExcavatorStatusEvent;
  return records::record<R>("ExcavatorStatusEvent", records::field("type", &R::type),
                            records::field("running", &R::running), records::field("agent_count", &R::agent_count));
}

// What the host hands one guest: the key of the current epoch and the
// invite that lets it in from now on (both in lower-case hex).
struct EpochGrant {
  std::uint32_t epoch = 0;
  std::string key;
  std::string invite_token;
};
constexpr auto describe(records::tag<EpochGrant>) {
  using R = EpochGrant;
  return records::record<R>("EpochGrant", records::field("epoch", &R::epoch), records::field("key", &R::key),
                            records::field("invite_token", &R::invite_token));
}

// The host's answer to a guest's hello, directed to that guest alone: the
// host's exchange key and the grant sealed under the key it shares with the
// guest's (both in lower-case hex).
struct KeyEpochMessage {
  std::string type = "KeyEpoch";
  std::string host_key;
  std::string sealed;
};
constexpr auto describe(records::tag<KeyEpochMessage>) {
  using R = KeyEpochMessage;
  return records::record<R>("KeyEpochMessage", records::field("type", &R::type),
                            records::field("host_key", &R::host_key), records::field("sealed", &R::sealed));
}

// A guest's control messages to the host: {"type":"RequestWrite"}, and the
// hello with which it asks to be let in (after a join, a join again, or the
// host's "Rekey").
[[nodiscard]] bool is_request_write(std::string_view text);
struct GuestHello {
  std::string type = "Hello";
  std::string display_name;
  std::string guest_key;  // the guest's exchange key, lower-case hex
};
constexpr auto describe(records::tag<GuestHello>) {
  using R = GuestHello;
  return records::record<R>("GuestHello", records::field("type", &R::type),
                            records::field("display_name", &R::display_name),
                            records::field("guest_key", &R::guest_key));
}
// A hello ("Guest" when it has no display name); nothing for any other
// message.
[[nodiscard]] std::optional<GuestHello> read_hello(std::string_view text);

// The `type` text of a JSON object, when it has one.
[[nodiscard]] std::optional<std::string_view> message_type(const json::Value& message);
// The member as text; `fallback` when it is absent or not a text.
[[nodiscard]] std::string text_member(const json::Value& message, std::string_view key, std::string_view fallback);

// Results of the sharing commands.
struct SharedSessionInvite {
  std::string invite_code;
  std::string invite_token;
};
constexpr auto describe(records::tag<SharedSessionInvite>) {
  using R = SharedSessionInvite;
  return records::record<R>("SharedSessionInvite", records::field("invite_code", &R::invite_code),
                            records::field("invite_token", &R::invite_token));
}

struct JoinedSharedSession {
  std::string local_id;
  std::string host_display_name;
  bool can_write = false;
  std::string guest_id;
};
constexpr auto describe(records::tag<JoinedSharedSession>) {
  using R = JoinedSharedSession;
  return records::record<R>("JoinedSharedSession", records::field("local_id", &R::local_id),
                            records::field("host_display_name", &R::host_display_name),
                            records::field("can_write", &R::can_write), records::field("guest_id", &R::guest_id));
}

}  // namespace quaverlin::sharing
