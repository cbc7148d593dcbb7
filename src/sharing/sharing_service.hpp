#pragma once
// Live session sharing, both sides. As host, a session is registered with the
// relay under an invite code; a relay loop owns the connection (sending the
// outbound queue, pinging, reconnecting, handling guests' joins, leaves and
// input) and a forwarder seals the session's terminal output and state events
// for the guests. As guest, a joined session has a writer and a receive loop
// that turns the host's frames into local events under a local id.
// Nothing of a share or a joined session survives the process.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "sharing/share_crypto.hpp"
#include "sharing/share_messages.hpp"

namespace boost::asio {
class io_context;
}
namespace quaverlin::events {
class EventEmitter;
}

namespace quaverlin::sharing {

// What the service needs of the terminals and the sign-in; each may be left empty.
struct SharingHooks {
  // A session's terminal history for a guest who has just joined.
  std::function<Result<std::string>(std::string_view session_id)> load_scrollback;
  // A permitted guest's input into the session's terminal.
  std::function<Result<void>(std::string_view terminal_id, std::string_view bytes, bool submitted)> write_input;
  // The signed-in user's current sign-in token, asked for at each
  // registration and join after the first: the token given when the share
  // started or the session was joined is short-lived. When it is left empty
  // or fails, the newest token at hand is sent, except that a failure of kind
  // user_message says no one is signed in: the token of before is that gone
  // account's and is never sent again (a share that must register again ends).
  std::function<Result<std::string>()> fresh_token;
};

struct SharingTimings {
  std::chrono::milliseconds ping_period{30000};
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds max_retry{30000};
  std::chrono::milliseconds register_answer{10000};
  std::chrono::milliseconds revoke_drain{500};
  // A guest whose relay connection broke joins again until the relay has
  // refused it for this long (the host ended the share meanwhile).
  std::chrono::milliseconds rejoin_refusals{120000};
  // A share whose registration again the relay has refused for this long
  // (a fresh sign-in token each time) ends, as a stop ends it, and the host
  // is told, rather than stay listed while no guest gets any of it.
  std::chrono::milliseconds register_refusals{120000};
  // A joined guest that the host has not let in by then, while frames it
  // cannot open arrive, is told that it cannot read the session.
  std::chrono::milliseconds admission_wait{10000};
  // A relay that has not taken the whole of one message within this long (a
  // scroll-back is the largest) is taken for lost: its connection is closed,
  // and the share connects or joins again as after any lost connection.
  std::chrono::milliseconds relay_write{60000};
  // A relay connection that has heard nothing of the relay for this long (it
  // pings the relay at half of it) is taken for lost, so that a link that
  // died without closing is replaced as any lost connection is.
  std::chrono::milliseconds relay_idle{60000};
};

// What such a guest is told ("sharing:unreadable").
inline constexpr std::string_view kUnreadableShare =
    "This shared session cannot be read: nothing the relay passes on opens with your invite. The invite may be out "
    "of date (the host changes it when it removes a guest), or the relay let you in without the host. Ask the host "
    "for a new invite.";

struct SharedGuest {
  std::string guest_id;
  std::string display_name;
  bool can_write = false;
  // The guest's exchange key, from its hello: what the host seals its keys to.
  std::array<std::uint8_t, 32> exchange_key{};
  // It has asked to write since it was listed or since the host last set its
  // permission: the host is told once.
  bool asked_to_write = false;
};

struct GuestShareCache {
  std::vector<json::Value> logs;
  std::vector<json::Value> terminal_history;
  // What the lines above take as JSON: their bound is in bytes too.
  std::size_t logs_bytes = 0;
  std::size_t terminal_history_bytes = 0;
  json::Value git_status;
  json::Value pr_data;
  json::Value metadata;
  json::Value issue_detail;
};

class SharingService {
 public:
  // The sharing relay's address unless QUAVERLIN_SHARE_RELAY_URL names another.
  static constexpr std::string_view kDefaultRelayUrl = "wss://relay.quaverlin.app/ws";
  static std::string relay_url_from_environment();

  SharingService(events::EventEmitter& events, boost::asio::io_context& io, SharingHooks hooks,
                 std::string relay_url, SharingTimings timings = {});
  SharingService(const SharingService&) = delete;
  SharingService& operator=(const SharingService&) = delete;
  // Ends every share and joined session and waits for their tasks.
  ~SharingService();

  // The program is ending: every share ends as revoke_share ends it (its
  // guests are told), one still starting fails, every joined session is left
  // as leave_shared_session leaves it, and a join in progress fails too
  // ("Joining was stopped before it completed"), however late the relay
  // answers it; within `limit` whatever the relay does, all of them at once.
  // Answers the local ids of the joined sessions it left: those listed in the
  // same step as the joins in progress were stopped, so that each join is
  // either among them or fails.
  std::vector<std::string> end_all(std::chrono::milliseconds limit);
  // The user signed out or another user signed in: nothing goes on under the
  // account that started it. As end_all, and the view of each joined session
  // it left is told it is over ("sharing:session_ended").
  void end_for_sign_out(std::chrono::milliseconds limit);

  // Host.
  Result<SharedSessionInvite> share_session(const std::string& session_id, const std::string& jwt);
  // Ends the share; one still starting fails ("Sharing was stopped before it
  // started"), at once even while it waits for the relay's answer.
  Result<void> revoke_share(const std::string& session_id);
  // The session ends: a share of it still starting fails ("Session ended
  // while it was being shared") at once rather than outlive it. A share in
  // place is ended with revoke_share.
  void cancel_starting(const std::string& session_id);
  Result<void> kick_guest(const std::string& session_id, const std::string& guest_id);
  Result<std::vector<SharedGuestInfo>> list_shared_guests(const std::string& session_id);
  Result<void> set_guest_permission(const std::string& session_id, const std::string& guest_id, bool can_write);
  // "Session is not shared" for a session without a share: nothing was set.
  Result<void> set_sharing_visibility(const std::string& session_id, bool visible);
  Result<void> send_terminal_size(const std::string& session_id, std::uint16_t cols, std::uint16_t rows);
  Result<void> send_keyframe_to_guest(const std::string& session_id, const std::string& guest_id,
                                      const std::string& keyframe);
  [[nodiscard]] bool is_shared(const std::string& session_id) const;

  // Guest.
  Result<JoinedSharedSession> join_shared_session(const std::string& invite_code, const std::string& token,
                                                  const std::string& display_name, const std::string& jwt);
  Result<void> sharing_pty_write(const std::string& local_id, const std::vector<std::uint8_t>& data, bool submitted);
  // Asks the host for write access; the host sees "sharing:write_requested".
  Result<void> request_shared_write(const std::string& local_id);
  Result<void> leave_shared_session(const std::string& local_id);
  Result<std::vector<json::Value>> get_shared_session_logs(const std::string& local_id);
  Result<std::vector<json::Value>> get_shared_terminal_history(const std::string& local_id);
  Result<json::Value> get_shared_git_status(const std::string& local_id);
  // The host's terminal output that arrived before the guest's view took it
  // (the scroll-back first); from then on it comes as events only.
  Result<std::vector<std::uint8_t>> take_shared_terminal_output(const std::string& local_id);

  struct HostShare;
  struct GuestShare;
  struct HostShares;
  struct GuestShares;

 private:
  events::EventEmitter& events_;
  boost::asio::io_context& io_;
  SharingHooks hooks_;
  std::string relay_url_;
  SharingTimings timings_;
  std::shared_ptr<HostShares> hosts_;
  std::shared_ptr<GuestShares> guests_;
};

}  // namespace quaverlin::sharing
