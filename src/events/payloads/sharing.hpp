#pragma once
// Payloads of session sharing. On the host they go to the web view and to
// web-remote clients; the guest's replay of a shared session (the Guest*
// payloads) goes to the desktop web view alone, under the guest's local id
// of the joined session ("shared-" followed by a UUID).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "records/record.hpp"

namespace quaverlin::events::payloads {

// One guest of a shared session, as the host lists it.
struct SharedGuestInfo {
  std::string guest_id;
  std::string display_name;
  bool can_write = false;
  friend bool operator==(const SharedGuestInfo&, const SharedGuestInfo&) = default;
};
constexpr auto describe(records::tag<SharedGuestInfo>) {
  using R = SharedGuestInfo;
  return records::record<R>("SharedGuestInfo", records::field("guest_id", &R::guest_id),
                            records::field("display_name", &R::display_name),
                            records::field("can_write", &R::can_write));
}

// "sharing:started", with the share's invite code.
struct SharingStartedPayload {
  std::string session_id;
  std::string invite_code;
};
constexpr auto describe(records::tag<SharingStartedPayload>) {
  using R = SharingStartedPayload;
  return records::record<R>("SharingStartedPayload", records::field("sessionId", &R::session_id),
                            records::field("inviteCode", &R::invite_code));
}

// "sharing:guest_joined".
struct GuestJoinedPayload {
  std::string session_id;
  std::string guest_id;
  std::string display_name;
};
constexpr auto describe(records::tag<GuestJoinedPayload>) {
  using R = GuestJoinedPayload;
  return records::record<R>("GuestJoinedPayload", records::field("sessionId", &R::session_id),
                            records::field("guestId", &R::guest_id), records::field("displayName", &R::display_name));
}

// "sharing:guest_left" and "sharing:write_requested".
struct SharingGuestPayload {
  std::string session_id;
  std::string guest_id;
};
constexpr auto describe(records::tag<SharingGuestPayload>) {
  using R = SharingGuestPayload;
  return records::record<R>("SharingGuestPayload", records::field("sessionId", &R::session_id),
                            records::field("guestId", &R::guest_id));
}

// "sharing:presence" on the host: the current guests, in list order.
struct SharingPresencePayload {
  std::string session_id;
  std::vector<SharedGuestInfo> guests;
};
constexpr auto describe(records::tag<SharingPresencePayload>) {
  using R = SharingPresencePayload;
  return records::record<R>("SharingPresencePayload", records::field("sessionId", &R::session_id),
                            records::field("guests", &R::guests));
}

// "sharing:terminal_size" on a guest.
struct GuestTerminalSizePayload {
  std::string local_id;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};
constexpr auto describe(records::tag<GuestTerminalSizePayload>) {
  using R = GuestTerminalSizePayload;
  return records::record<R>("GuestTerminalSizePayload", records::field("localId", &R::local_id),
                            records::field("cols", &R::cols), records::field("rows", &R::rows));
}

// The bounds of a host's terminal size on a guest (those of the front end's terminal views).
inline constexpr std::uint16_t guest_terminal_max_cols = 1000;
inline constexpr std::uint16_t guest_terminal_max_rows = 500;

// The size from a host "TerminalSize" message: `cols` and `rows` when they
// are non-negative integers, each cut to its bound above (0 stays 0, a size
// the guest's view ignores); otherwise 80 columns and 24 rows.
[[nodiscard]] GuestTerminalSizePayload guest_terminal_size_payload(std::string local_id,
                                                                   const json::Value& host_message);

// "sharing:session_ended" on a guest; also "sharing:rejoining", when the
// relay let go and the guest joins again, and "sharing:rejoined", once it has
// (the host's scroll-back follows).
struct GuestSessionEndedPayload {
  std::string local_id;
  // Set when the host removed this guest rather than ending the share.
  std::optional<bool> kicked;
};
constexpr auto describe(records::tag<GuestSessionEndedPayload>) {
  using R = GuestSessionEndedPayload;
  return records::record<R>("GuestSessionEndedPayload", records::field("localId", &R::local_id),
                            records::field("kicked", &R::kicked).skip_if_none());
}

// "sharing:unreadable" on a guest the host has not let in: what it is told.
struct GuestUnreadablePayload {
  std::string local_id;
  std::string message;
};
constexpr auto describe(records::tag<GuestUnreadablePayload>) {
  using R = GuestUnreadablePayload;
  return records::record<R>("GuestUnreadablePayload", records::field("localId", &R::local_id),
                            records::field("message", &R::message));
}

// "sharing:invite_changed" on the host (its own window only): the invite that
// lets new guests in since a kick.
struct SharingInviteChangedPayload {
  std::string session_id;
  std::string invite_code;
  std::string invite_token;
};
constexpr auto describe(records::tag<SharingInviteChangedPayload>) {
  using R = SharingInviteChangedPayload;
  return records::record<R>("SharingInviteChangedPayload", records::field("sessionId", &R::session_id),
                            records::field("inviteCode", &R::invite_code),
                            records::field("inviteToken", &R::invite_token));
}

// "sharing:permission_changed" on a guest: its new write permission.
struct GuestPermissionPayload {
  std::string local_id;
  bool can_write = false;
};
constexpr auto describe(records::tag<GuestPermissionPayload>) {
  using R = GuestPermissionPayload;
  return records::record<R>("GuestPermissionPayload", records::field("localId", &R::local_id),
                            records::field("canWrite", &R::can_write));
}

// "sharing:presence" on a guest: the host's `guests` value, unchanged.
struct GuestPresencePayload {
  std::string session_id;
  json::Value guests;
};
constexpr auto describe(records::tag<GuestPresencePayload>) {
  using R = GuestPresencePayload;
  return records::record<R>("GuestPresencePayload", records::field("sessionId", &R::session_id),
                            records::field("guests", &R::guests));
}

// "excavator:status" on a guest: the host's `running` and `agent_count`
// values, unchanged, each null when the host message had none.
struct GuestExcavatorStatusPayload {
  std::string session_id;
  json::Value running;
  json::Value agent_count;
};
constexpr auto describe(records::tag<GuestExcavatorStatusPayload>) {
  using R = GuestExcavatorStatusPayload;
  return records::record<R>("GuestExcavatorStatusPayload", records::field("sessionId", &R::session_id),
                            records::field("running", &R::running), records::field("agentCount", &R::agent_count));
}

[[nodiscard]] GuestExcavatorStatusPayload guest_excavator_status_payload(std::string local_id,
                                                                         const json::Value& host_message);

// "excavator:bug_found" on a guest: the host's `bug` value, unchanged.
struct GuestBugFoundPayload {
  std::string session_id;
  json::Value bug;
};
constexpr auto describe(records::tag<GuestBugFoundPayload>) {
  using R = GuestBugFoundPayload;
  return records::record<R>("GuestBugFoundPayload", records::field("sessionId", &R::session_id),
                            records::field("bug", &R::bug));
}

}  // namespace quaverlin::events::payloads
