#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/session.hpp"
#include "events/payloads/sharing.hpp"
#include "json/parse.hpp"
#include "logging/logger.hpp"
#include "sharing/share_frames.hpp"
#include "sharing/share_internals.hpp"
#include "text/utf8.hpp"

namespace quaverlin::sharing {

Result<json::Value> relay_json_answer(const std::optional<RelayInput>& answer, std::string_view awaited) {
  if (!answer) return fail(AppError::internal(std::string("Relay error: no answer to ") + std::string(awaited)));
  switch (answer->kind) {
    case RelayInput::Kind::ended:
      return fail(AppError::internal("Relay closed connection"));
    case RelayInput::Kind::error:
      return fail(AppError::internal("Relay error: " + answer->data));
    case RelayInput::Kind::closed:
    case RelayInput::Kind::binary:
    case RelayInput::Kind::ping:
    case RelayInput::Kind::pong:
      return fail(AppError::internal("Expected text response from relay"));
    case RelayInput::Kind::text:
      break;
  }
  auto parsed = json::parse(answer->data);
  if (!parsed) return fail(AppError::internal("Invalid relay response: " + parsed.error().to_string()));
  return std::move(*parsed);
}

std::optional<std::string> current_sign_in_token(const std::function<Result<std::string>()>& fresh_token,
                                                 std::string& newest) {
  if (!fresh_token) return newest;
  auto fresh = fresh_token();
  if (fresh && !fresh->empty()) {
    newest = std::move(*fresh);
  } else if (!fresh && fresh.error().code() == error::ErrorCode::user_message) {
    // Signed out: the token kept from before is that account's, and goes nowhere.
    logging::logger("quaverlin_lib::sharing")
        ->warn("No one is signed in for the sharing relay ({}); no sign-in token is sent", fresh.error().display());
    newest.clear();
    return std::nullopt;
  } else if (!fresh) {
    logging::logger("quaverlin_lib::sharing")
        ->warn("No fresh sign-in token for the sharing relay ({}); sending the newest one at hand",
               fresh.error().display());
  }
  return newest;
}

std::string sign_in_token(const std::function<Result<std::string>()>& fresh_token, std::string& newest) {
  return current_sign_in_token(fresh_token, newest).value_or(std::string());
}

namespace {

namespace names = events::names;
using events::payloads::SharingPresencePayload;

constexpr std::string_view kNotShared = "Session is not shared";
constexpr auto kRegisterAnswerLimit = std::chrono::seconds(30);

// Takes the session out of `starting` (and `cancelled`, `registering`)
// whichever way share_session ends.
struct StartingMark {
  std::shared_ptr<SharingService::HostShares> hosts;
  std::string session_id;
  ~StartingMark() {
    std::unique_lock lock(hosts->mutex);
    hosts->starting.erase(session_id);
    hosts->cancelled.erase(session_id);
    hosts->registering.erase(session_id);
  }
};

// Cancels the share of the session that is starting (not yet in place):
// share_session fails with `failure`, at once if it waits for the relay's
// answer. False when no share of it is starting.
bool cancel_start(SharingService::HostShares& hosts, const std::string& session_id, std::string failure) {
  RelayConnectionPtr waiting;
  {
    std::unique_lock lock(hosts.mutex);
    if (!hosts.starting.contains(session_id) || hosts.entries.contains(session_id)) return false;
    hosts.cancelled.try_emplace(session_id, std::move(failure));
    if (auto it = hosts.registering.find(session_id); it != hosts.registering.end()) waiting = it->second;
  }
  if (waiting) waiting->drop();
  return true;
}

// What a cancelled start fails with; nothing when it was not cancelled.
std::optional<std::string> cancellation(const SharingService::HostShares& hosts, const std::string& session_id) {
  auto it = hosts.cancelled.find(session_id);
  if (it == hosts.cancelled.end()) return std::nullopt;
  return it->second;
}

Result<void> judge_register_answer(const std::optional<RelayInput>& answer) {
  auto parsed = relay_json_answer(answer, "the registration");
  if (!parsed) return fail(parsed.error());
  const auto type = message_type(*parsed);
  if (type && *type == "Error") {
    return fail(AppError::internal("Relay registration failed: " + text_member(*parsed, "message", "Unknown relay error")));
  }
  if (type && *type == "RegisterOk") return {};
  return fail(AppError::internal("Unexpected relay response"));
}

// The first half of the end of a share already taken out of the registry:
// nothing queued for the guests matters once the share is over, so the final
// message goes alone, next after what the relay loop may be writing, and the
// queue is closed behind it. The loop ends by itself once it has written it
// or a write failed (each write is bounded by `relay_write`), or at once when
// it has no connection.
void send_share_end(SharingService::HostShare& share) {
  (void)share.outbound->replace_all_with(WsMessage::text(records::to_json(UnitEvent{"SessionEnded"})));
  share.outbound->close();
}

// The second half: the relay loop is waited for until `deadline` and then
// stopped, so that no end hangs on a relay that takes no writes; its tasks
// end, and the host hears of it.
void finish_share_end(events::EventEmitter& events, SharingService::HostShare& share,
                      std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  share.relay_task->wait_for_end(std::max(left, std::chrono::milliseconds::zero()));
  share.relay_task->stop_and_join();
  for (auto& task : share.forwarder_tasks) task->stop_and_join();
  events::emit_event(events, names::sharing_ended, events::payloads::SessionIdPayload{share.session_id});
}

// Ends a share already taken out of the registry: its guests are told, its
// tasks end, and the host hears of it. A relay that takes no writes at all
// holds it a few seconds at most, so that ending a share or its session never
// hangs on it.
void end_share(events::EventEmitter& events, const SharingTimings& timings, SharingService::HostShare& share) {
  constexpr std::chrono::milliseconds kLongestEndWrite{5000};
  send_share_end(share);
  finish_share_end(events, share,
                   std::chrono::steady_clock::now() + timings.revoke_drain +
                       std::min(timings.relay_write, kLongestEndWrite));
}

// What the relay loop calls once the share cannot go on (the relay keeps
// refusing to register it, or no one is signed in any more): the host's side
// ends as a revoke ends it, unless a revoke or the service's end took the
// share first. It runs on the loop's thread, which the end lets go instead
// of joining.
std::function<void()> end_share_on_its_task(std::shared_ptr<SharingService::HostShares> hosts,
                                            events::EventEmitter& events, SharingTimings timings,
                                            std::string session_id, std::shared_ptr<OutboundQueue> outbound) {
  return [hosts = std::move(hosts), events = &events, timings, session_id = std::move(session_id),
          outbound = std::move(outbound)] {
    std::optional<SharingService::HostShare> share;
    {
      std::unique_lock lock(hosts->mutex);
      auto it = hosts->entries.find(session_id);
      // Another share of the session is not this loop's to end.
      if (it == hosts->entries.end() || it->second.outbound != outbound) return;
      share.emplace(std::move(it->second));
      hosts->entries.erase(it);
      ++hosts->ending;
    }
    end_share(*events, timings, *share);
    share.reset();
    std::unique_lock lock(hosts->mutex);
    --hosts->ending;
    hosts->ended.notify_all();
  };
}

}  // namespace

WsMessage control_frame(const EpochKey& key, const std::string& json_text) {
  const auto frame = seal_epoch_frame(key, frame_type::control, as_bytes(json_text));
  return WsMessage::bytes(as_text(frame));
}

WsMessage directed_control_frame(const ShareKey& key, const std::string& guest_id, std::string_view json_text) {
  Bytes plaintext{payload_type::control};
  plaintext.insert(plaintext.end(), json_text.begin(), json_text.end());
  return WsMessage::bytes(as_text(seal_directed_frame(key, guest_id, plaintext)));
}

std::optional<WsMessage> key_epoch_frame(const HostShareKeys& keys, const ShareKey& sealing, const SharedGuest& guest,
                                         const EpochKey& epoch, const InviteToken& invite) {
  auto exchanged = keys.exchange().shared_key(guest.exchange_key);
  if (!exchanged) return std::nullopt;
  const auto grant = records::to_json(EpochGrant{epoch.epoch, lower_hex(epoch.key->bytes()), lower_hex(invite)});
  const auto sealed = seal_grant(**exchanged, guest.guest_id, as_bytes(grant));
  const auto text = records::to_json(KeyEpochMessage{"KeyEpoch", lower_hex(keys.exchange().public_key()), lower_hex(sealed)});
  return directed_control_frame(sealing, guest.guest_id, text);
}

std::vector<WsMessage> replay_frames(const ShareKey& key, const std::string& guest_id, std::string_view content) {
  std::vector<WsMessage> frames;
  // Empty content still goes, as one empty piece.
  do {
    const std::size_t size = text::utf8_piece_size(content, kReplayPieceBytes);
    Bytes plaintext{payload_type::terminal_replay};
    plaintext.insert(plaintext.end(), content.begin(), content.begin() + static_cast<std::ptrdiff_t>(size));
    frames.push_back(WsMessage::bytes(as_text(seal_directed_frame(key, guest_id, plaintext))));
    content.remove_prefix(size);
  } while (!content.empty());
  return frames;
}

std::vector<SharedGuestInfo> presence_list(const SharingService::HostShare& share) {
  std::vector<SharedGuestInfo> out;
  out.reserve(share.guests.size());
  for (const auto& [id, guest] : share.guests) out.push_back({guest.guest_id, guest.display_name, guest.can_write});
  return out;
}

WsMessage presence_frame(const EpochKey& key, const std::vector<SharedGuestInfo>& guests) {
  return control_frame(key, records::to_json(PresenceEvent{"Presence", guests}));
}

std::string SharingService::relay_url_from_environment() {
  const char* url = std::getenv("QUAVERLIN_SHARE_RELAY_URL");
  return url != nullptr && *url != '\0' ? std::string(url) : std::string(kDefaultRelayUrl);
}

SharingService::SharingService(events::EventEmitter& events, boost::asio::io_context& io, SharingHooks hooks,
                               std::string relay_url, SharingTimings timings)
    : events_(events),
      io_(io),
      hooks_(std::move(hooks)),
      relay_url_(std::move(relay_url)),
      timings_(timings),
      hosts_(std::make_shared<HostShares>()),
      guests_(std::make_shared<GuestShares>()) {}

SharingService::~SharingService() {
  std::map<std::string, HostShare> hosts;
  {
    std::unique_lock lock(hosts_->mutex);
    hosts.swap(hosts_->entries);
  }
  for (auto& [id, share] : hosts) {
    share.outbound->close();
    if (share.relay_task) share.relay_task->request_stop();
    for (auto& task : share.forwarder_tasks) task->request_stop();
  }
  hosts.clear();
  {
    // A share that ended itself meanwhile still uses the events and the hooks.
    std::unique_lock lock(hosts_->mutex);
    hosts_->ended.wait(lock, [&] { return hosts_->ending == 0; });
  }
  std::map<std::string, GuestShare> guests;
  {
    std::unique_lock lock(guests_->mutex);
    guests.swap(guests_->entries);
  }
  for (auto& [id, share] : guests) {
    share.receive_task->request_stop();
    share.outbound->close();
    share.link->stop();
  }
}

std::vector<std::string> SharingService::end_all(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::map<std::string, HostShare> hosts;
  std::set<std::string> starting;
  {
    std::unique_lock lock(hosts_->mutex);
    hosts.swap(hosts_->entries);
    starting = hosts_->starting;
  }
  for (const auto& session_id : starting) {
    (void)cancel_start(*hosts_, session_id, "Sharing was stopped before it started");
  }
  // Every share's end goes out at once; the waits for them share the one limit.
  for (auto& [id, share] : hosts) send_share_end(share);
  // A join still under way fails rather than complete afterwards (for an
  // account that is gone): it is cancelled in the same step as the joined
  // sessions are listed, so each one is either left here or fails.
  std::vector<std::string> joined;
  std::vector<RelayConnectionPtr> joining;
  {
    std::unique_lock lock(guests_->mutex);
    for (auto& [local_id, join] : guests_->joining) {
      join.cancelled = true;
      if (join.connection) joining.push_back(join.connection);
    }
    for (const auto& [local_id, share] : guests_->entries) joined.push_back(local_id);
  }
  for (const auto& connection : joining) connection->drop();
  for (const auto& local_id : joined) (void)leave_shared_session(local_id);
  for (auto& [id, share] : hosts) finish_share_end(events_, share, deadline);
  return joined;
}

void SharingService::end_for_sign_out(std::chrono::milliseconds limit) {
  // The program goes on: the view of each joined session left hears that it
  // is over. The sessions are those end_all left, not a list taken before
  // it, which a join completing meanwhile would be missing from.
  for (const auto& local_id : end_all(limit)) {
    events::emit_local_event(events_, names::sharing_session_ended,
                             events::payloads::GuestSessionEndedPayload{local_id, std::nullopt});
  }
}

bool SharingService::is_shared(const std::string& session_id) const {
  std::shared_lock lock(hosts_->mutex);
  return hosts_->entries.contains(session_id);
}

Result<SharedSessionInvite> SharingService::share_session(const std::string& session_id, const std::string& jwt) {
  {
    std::unique_lock lock(hosts_->mutex);
    if (hosts_->entries.contains(session_id) || hosts_->starting.contains(session_id)) {
      return fail(AppError::invalid_operation("Session is already shared"));
    }
    hosts_->starting.insert(session_id);
  }
  StartingMark mark{hosts_, session_id};

  const std::string invite_code = generate_invite_code();
  const InviteToken token = generate_invite_token();
  auto keys = std::make_shared<HostShareKeys>(token);
  const std::string token_hash = keys->invite().token_hash;

  auto connection = RelayConnection::open(io_, relay_room_url(relay_url_, invite_code), timings_.relay_write,
                                          timings_.relay_idle);
  if (!connection) return fail(AppError::internal("Failed to connect to relay: " + connection.error()));
  // While it waits for the relay, a cancel drops the connection.
  bool cancelled_before = false;
  {
    std::unique_lock lock(hosts_->mutex);
    cancelled_before = hosts_->cancelled.contains(session_id);
    if (!cancelled_before) hosts_->registering.insert_or_assign(session_id, *connection);
  }
  std::optional<RelayInput> answer;
  std::string send_failure;
  if (!cancelled_before) {
    const auto registration = records::to_json(RelayRegister{"Register", invite_code, token_hash, jwt, std::nullopt});
    if (auto sent = (*connection)->send(WsMessage::text(registration)); !sent) {
      send_failure = sent.error();
    } else {
      answer = (*connection)->next_message(std::chrono::steady_clock::now() + kRegisterAnswerLimit);
    }
  }
  std::optional<std::string> cancelled_with;
  {
    std::unique_lock lock(hosts_->mutex);
    hosts_->registering.erase(session_id);
    cancelled_with = cancellation(*hosts_, session_id);
  }
  if (cancelled_with) {
    (*connection)->drop();
    return fail(AppError::invalid_operation(*cancelled_with));
  }
  if (!send_failure.empty()) return fail(AppError::internal("Failed to register with relay: " + send_failure));
  if (auto judged = judge_register_answer(answer); !judged) return fail(judged.error());

  auto wake = std::make_shared<Wakeup>();
  auto outbound = std::make_shared<OutboundQueue>(wake);
  HostShare share;
  share.session_id = session_id;
  share.invite_code = invite_code;
  share.keys = keys;
  share.outbound = outbound;

  auto subscription = std::make_shared<events::EventReceiver>(events_.bus().subscribe());
  auto mirror = std::make_shared<ShareStateMirror>();
  share.forwarder_tasks.push_back(std::make_shared<ShareTask>(
      [session_id, keys, outbound, subscription, mirror](std::stop_token stop) mutable {
        run_share_state_forwarder(std::move(*subscription), session_id, keys, outbound, mirror, stop);
      }));
  share.forwarder_tasks.push_back(std::make_shared<ShareTask>([this, session_id, keys, outbound](std::stop_token stop) {
    run_share_terminal_forwarder(events_, session_id, keys, outbound, stop);
  }));

  auto loop = std::make_shared<HostLoopContext>();
  loop->events = &events_;
  loop->io = &io_;
  loop->hooks = hooks_;
  loop->timings = timings_;
  loop->hosts = hosts_;
  loop->session_id = session_id;
  loop->keys = keys;
  loop->relay_url = relay_url_;
  loop->invite_code = invite_code;
  loop->jwt = jwt;
  loop->end_share = end_share_on_its_task(hosts_, events_, timings_, session_id, outbound);
  loop->wake = wake;
  loop->outbound = outbound;
  loop->mirror = mirror;
  loop->connection = std::move(*connection);
  loop->registered_invite = keys->invite().key;
  share.relay_task = std::make_shared<ShareTask>([loop](std::stop_token stop) {
    run_share_host_relay_loop(*loop, stop);
    // Nobody reads the queue any more: its senders learn it at once.
    loop->outbound->close();
    if (loop->connection) loop->connection->drop();
  });

  {
    std::unique_lock lock(hosts_->mutex);
    cancelled_with = cancellation(*hosts_, session_id);
    if (!cancelled_with) hosts_->entries.insert_or_assign(session_id, std::move(share));
  }
  if (cancelled_with) {
    // Cancelled just after the relay answered: its teardown found no share
    // to end, so this one ends here, its relay connection with it.
    share.outbound->close();
    share.relay_task->stop_and_join();
    for (auto& task : share.forwarder_tasks) task->stop_and_join();
    return fail(AppError::invalid_operation(*cancelled_with));
  }
  events::emit_event(events_, names::sharing_started,
                     events::payloads::SharingStartedPayload{session_id, invite_code});
  return SharedSessionInvite{invite_code, lower_hex(token)};
}

void SharingService::cancel_starting(const std::string& session_id) {
  (void)cancel_start(*hosts_, session_id, "Session ended while it was being shared");
}

Result<void> SharingService::revoke_share(const std::string& session_id) {
  // A share still starting is stopped before it is in place.
  if (cancel_start(*hosts_, session_id, "Sharing was stopped before it started")) return {};
  std::optional<HostShare> share;
  {
    std::unique_lock lock(hosts_->mutex);
    auto it = hosts_->entries.find(session_id);
    if (it == hosts_->entries.end()) return fail(AppError::not_found(std::string(kNotShared)));
    share.emplace(std::move(it->second));
    hosts_->entries.erase(it);
  }
  // The lock is given up before waiting: the relay loop may need it to
  // finish a guest's input and get to the final message.
  end_share(events_, timings_, *share);
  return {};
}

// The kicked guest holds the invite and the epoch key, so both change: the
// guests that stay get the new ones sealed under the invite they hold, the
// relay is told of the new invite by a registration again, and whoever comes
// with the old one is let in neither by the relay nor by the host.
Result<void> SharingService::kick_guest(const std::string& session_id, const std::string& guest_id) {
  std::vector<SharedGuestInfo> guests;
  std::string invite_code;
  std::string invite_token;
  {
    std::unique_lock lock(hosts_->mutex);
    auto it = hosts_->entries.find(session_id);
    if (it == hosts_->entries.end()) return fail(AppError::not_found(std::string(kNotShared)));
    auto& share = it->second;
    std::optional<std::array<std::uint8_t, 32>> kicked_key;
    if (auto kicked = share.guests.find(guest_id); kicked != share.guests.end()) {
      kicked_key = kicked->second.exchange_key;
      share.guests.erase(kicked);
    }
    guests = presence_list(share);
    const auto old_invite = share.keys->invite();
    const auto epoch = share.keys->prepare_epoch();
    const auto invite = share.keys->next_invite(guest_id, kicked_key);
    std::vector<WsMessage> messages;
    messages.push_back(WsMessage::text(records::to_json(GuestKickedEvent{"GuestKicked", guest_id})));
    for (const auto& [id, guest] : share.guests) {
      if (auto frame = key_epoch_frame(*share.keys, *old_invite.key, guest, epoch, invite.token)) {
        messages.push_back(std::move(*frame));
      }
    }
    messages.push_back(presence_frame(epoch, guests));
    messages.push_back(register_again_marker());
    // Queued whatever the relay's state and in the order of the rotations
    // (hence under the lock): the keys have changed already, and the guests
    // that stay and the relay must hear of it. A closed queue (the relay
    // loop has ended) loses them, as it should. Only then is the new epoch
    // sealed under: whatever is, goes behind its grants.
    (void)share.outbound->push_all_past_bound(std::move(messages));
    share.keys->commit_epoch(epoch);
    invite_code = share.invite_code;
    invite_token = lower_hex(invite.token);
  }
  events::emit_event(events_, names::sharing_presence, SharingPresencePayload{session_id, guests});
  // The new invite is for this window only: the web remote does not share.
  events::emit_local_event(events_, names::sharing_invite_changed,
                           events::payloads::SharingInviteChangedPayload{session_id, invite_code, invite_token});
  return {};
}

Result<std::vector<SharedGuestInfo>> SharingService::list_shared_guests(const std::string& session_id) {
  std::shared_lock lock(hosts_->mutex);
  auto it = hosts_->entries.find(session_id);
  if (it == hosts_->entries.end()) return fail(AppError::not_found(std::string(kNotShared)));
  return presence_list(it->second);
}

Result<void> SharingService::set_guest_permission(const std::string& session_id, const std::string& guest_id,
                                                  bool can_write) {
  std::vector<SharedGuestInfo> guests;
  {
    std::unique_lock lock(hosts_->mutex);
    auto it = hosts_->entries.find(session_id);
    if (it == hosts_->entries.end()) return fail(AppError::not_found(std::string(kNotShared)));
    auto guest = it->second.guests.find(guest_id);
    if (guest == it->second.guests.end()) return fail(AppError::not_found("Guest not found"));
    guest->second.can_write = can_write;
    guest->second.asked_to_write = false;
    guests = presence_list(it->second);
    const auto key = it->second.keys->epoch();
    std::vector<WsMessage> messages;
    messages.push_back(
        control_frame(key, records::to_json(PermissionChangedEvent{"PermissionChanged", guest_id, can_write})));
    messages.push_back(presence_frame(key, guests));
    // The host already holds the guest to the new permission: its guests
    // hear of it whatever the relay's state.
    (void)it->second.outbound->push_all_past_bound(std::move(messages));
  }
  events::emit_event(events_, names::sharing_presence, SharingPresencePayload{session_id, guests});
  return {};
}

Result<void> SharingService::set_sharing_visibility(const std::string& session_id, bool visible) {
  std::unique_lock lock(hosts_->mutex);
  auto it = hosts_->entries.find(session_id);
  if (it == hosts_->entries.end()) return fail(AppError::not_found(std::string(kNotShared)));
  it->second.visible = visible;
  return {};
}

Result<void> SharingService::send_terminal_size(const std::string& session_id, std::uint16_t cols, std::uint16_t rows) {
  std::shared_ptr<OutboundQueue> outbound;
  EpochKey key;
  {
    std::shared_lock lock(hosts_->mutex);
    auto it = hosts_->entries.find(session_id);
    if (it == hosts_->entries.end()) return fail(AppError::not_found(std::string(kNotShared)));
    outbound = it->second.outbound;
    key = it->second.keys->epoch();
  }
  if (!outbound->send_for(control_frame(key, records::to_json(TerminalSizeEvent{"TerminalSize", cols, rows})),
                         kCommandSendLimit)) {
    return fail(AppError::internal("Failed to send terminal size"));
  }
  return {};
}

Result<void> SharingService::send_keyframe_to_guest(const std::string& session_id, const std::string& guest_id,
                                                    const std::string& keyframe) {
  std::shared_ptr<OutboundQueue> outbound;
  ShareKeyPtr key;
  {
    std::shared_lock lock(hosts_->mutex);
    auto it = hosts_->entries.find(session_id);
    if (it == hosts_->entries.end()) return fail(AppError::not_found(std::string(kNotShared)));
    // Sealed for a guest who is not there, the keyframe would reach nobody.
    if (!it->second.guests.contains(guest_id)) return fail(AppError::not_found("Guest not found"));
    outbound = it->second.outbound;
    key = it->second.keys->invite().key;
  }
  if (!outbound->send_all_for(replay_frames(*key, guest_id, keyframe), kCommandSendLimit)) {
    return fail(AppError::internal("Failed to send keyframe to relay"));
  }
  return {};
}

}  // namespace quaverlin::sharing
