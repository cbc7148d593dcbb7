#include <algorithm>
#include <condition_variable>
#include <optional>

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/session.hpp"
#include "ids/random_ids.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "sharing/share_frames.hpp"
#include "sharing/share_internals.hpp"

namespace quaverlin::sharing {
namespace {

namespace names = events::names;
namespace payloads = events::payloads;

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::sharing::guest"); }

constexpr std::string_view kNotJoined = "Not in a shared session";
// The host decides what it sends: a guest keeps at most this many of its log
// lines and history lines, the newest, and at most kGuestKeptLineBytes of them.
constexpr std::size_t kKeptLines = 10'000;
constexpr std::size_t kKeptBytes = kGuestKeptLineBytes;

std::size_t line_bytes(const json::Value& line) { return json::to_string(line).size(); }

std::vector<json::Value> newest_lines(const json::Array& lines, std::size_t& bytes) {
  std::vector<json::Value> kept;
  bytes = 0;
  for (auto line = lines.rbegin(); line != lines.rend() && kept.size() < kKeptLines; ++line) {
    const std::size_t size = line_bytes(*line);
    if (size > kKeptBytes) continue;
    if (bytes + size > kKeptBytes) break;
    bytes += size;
    kept.push_back(*line);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

void keep_line(std::vector<json::Value>& lines, std::size_t& bytes, const json::Value& line) {
  const std::size_t size = line_bytes(line);
  if (size > kKeptBytes) return;
  lines.push_back(line);
  bytes += size;
  std::size_t dropped = 0;
  while (lines.size() - dropped > kKeptLines || bytes > kKeptBytes) bytes -= line_bytes(lines[dropped++]);
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(dropped));
}
constexpr auto kJoinAnswerLimit = std::chrono::seconds(30);

Result<SessionInfo> judge_join_answer(const std::optional<RelayInput>& answer) {
  auto parsed = relay_json_answer(answer, "the join");
  if (!parsed) return fail(parsed.error());
  const auto type = message_type(*parsed);
  if (type && *type == "JoinOk") {
    const json::Value* info = parsed->find("session_info");
    if (info == nullptr) return fail(AppError::internal("Missing session_info"));
    auto read = records::from_value<SessionInfo>(*info);
    if (!read) return fail(AppError::internal("Invalid session_info: " + read.error().message));
    return std::move(*read);
  }
  if (type && *type == "Error") {
    return fail(AppError::internal("Failed to join session: " + text_member(*parsed, "message", "Unknown error")));
  }
  return fail(AppError::internal("Unexpected relay response"));
}

// A guest's plaintext (its payload type first), sealed for the host.
WsMessage sealed_for_host(const ShareKey& key, const std::string& guest_id, std::span<const std::uint8_t> plaintext) {
  const auto sealed = seal_guest_payload(key, guest_id, plaintext);
  return WsMessage::bytes(as_text(sealed));
}

WsMessage sealed_for_host(const ShareKey& key, const std::string& guest_id, std::string_view payload_text,
                          std::uint8_t type) {
  Bytes plaintext{type};
  plaintext.insert(plaintext.end(), payload_text.begin(), payload_text.end());
  return sealed_for_host(key, guest_id, plaintext);
}

// What a command sends the host is sealed under this guest's own key with
// it, which the host's first grant brings.
Result<ShareKeyPtr> host_channel(const SharingService::GuestShare& share) {
  auto channel = share.keys->host_channel();
  if (!channel) return fail(AppError::invalid_operation("The host has not let this guest in yet"));
  return channel;
}

// A command's messages, one after the other: a relay that stalls fails them
// within the bound instead of holding its worker.
Result<void> send_to_host(const SharingService::GuestShare& share, std::vector<WsMessage> messages) {
  if (!share.outbound->send_all_for(std::move(messages), kCommandSendLimit)) {
    return fail(AppError::internal("Failed to send data to relay"));
  }
  return {};
}

Result<void> send_to_host(const SharingService::GuestShare& share, std::string_view payload_text, std::uint8_t type) {
  auto channel = host_channel(share);
  if (!channel) return fail(channel.error());
  std::vector<WsMessage> messages;
  messages.push_back(sealed_for_host(**channel, share.link->guest_id(), payload_text, type));
  return send_to_host(share, std::move(messages));
}

// Asks the host to let this guest in, and waits `wait` for its epoch key.
void send_hello(GuestLoopContext& loop, std::chrono::milliseconds wait) {
  loop.admit_by = std::chrono::steady_clock::now() + wait;
  loop.admission_round = wait;
  const auto hello = GuestHello{"Hello", loop.display_name, lower_hex(loop.keys->exchange().public_key())};
  (void)loop.outbound->send(
      sealed_for_host(*loop.keys->invite(), loop.guest_id, records::to_json(hello), payload_type::control));
}

// The first hello of a join, a join again or a host's call: the waits for
// the host's answer start over.
void say_hello(GuestLoopContext& loop) {
  loop.told_unreadable = false;
  send_hello(loop, loop.timings.admission_wait);
}

// The host let this guest in: its epoch key, and the invite to join with
// from now on.
void take_key_epoch(GuestLoopContext& loop, std::string_view message) {
  auto grant = open_key_grant(loop.keys->exchange(), loop.guest_id, message);
  if (!grant) {
    log()->warn("A key grant for shared session {} does not open", loop.local_id);
    return;
  }
  if (!loop.keys->pin_host(grant->host_key, grant->exchanged)) {
    log()->warn("A key grant for shared session {} comes under another host key than the first; ignoring it",
                loop.local_id);
    return;
  }
  if (loop.keys->take_epoch(std::move(grant->epoch), grant->invite)) loop.join_token = relay_join_token(grant->invite);
  loop.admit_by.reset();
}

void emit_terminal(GuestLoopContext& loop, const Bytes& bytes) {
  events::emit_local_event(*loop.events, std::string(names::pty_data_prefix) + loop.local_id,
                           std::span<const std::uint8_t>(bytes));
}

}  // namespace

bool handle_host_control_message(GuestLoopContext& loop, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto type_text = message_type(*parsed);
  if (!type_text) return false;
  const std::string type(*type_text);
  const json::Value& m = *parsed;
  auto member = [&](std::string_view key) { return m.find(key); };
  auto& events = *loop.events;
  auto update_cache = [&](auto&& change) {
    std::unique_lock lock(loop.cache->mutex);
    change(loop.cache->value);
  };

  if (type == "PtyExit") {
    events::emit_local_event(events, std::string(names::pty_exit_prefix) + loop.local_id);
  } else if (type == "StateChanged") {
    const auto* state = member("state");
    if (state == nullptr || !state->is_string()) return false;
    events::emit_event(events, names::session_state_changed,
                       payloads::SessionStateTextPayload{loop.local_id, state->as_string()});
  } else if (type == "Presence") {
    const auto* guests = member("guests");
    if (guests == nullptr) return false;
    events::emit_local_event(events, names::sharing_presence, payloads::GuestPresencePayload{loop.local_id, *guests});
  } else if (type == "PermissionChanged") {
    const auto* can_write = member("can_write");
    if (can_write == nullptr || !can_write->is_bool()) return false;
    if (text_member(m, "guest_id", "") != loop.guest_id) return false;
    {
      std::unique_lock lock(loop.can_write->mutex);
      loop.can_write->can_write = can_write->as_bool();
    }
    events::emit_local_event(events, names::sharing_permission_changed,
                             payloads::GuestPermissionPayload{loop.local_id, can_write->as_bool()});
  } else if (type == "GuestKicked") {
    if (text_member(m, "guest_id", "") != loop.guest_id) return false;
    {
      std::unique_lock lock(loop.can_write->mutex);
      loop.can_write->can_write = false;
    }
    events::emit_local_event(events, names::sharing_session_ended,
                             payloads::GuestSessionEndedPayload{loop.local_id, true});
    return true;
  } else if (type == "SessionEnded") {
    events::emit_local_event(events, names::sharing_session_ended, payloads::GuestSessionEndedPayload{loop.local_id});
    return true;
  } else if (type == "TerminalSize") {
    events::emit_local_event(events, names::sharing_terminal_size,
                             payloads::guest_terminal_size_payload(loop.local_id, m));
  } else if (type == "LogSnapshot") {
    const auto* logs = member("logs");
    if (logs == nullptr || !logs->is_array()) return false;
    update_cache([&](GuestShareCache& c) { c.logs = newest_lines(logs->as_array(), c.logs_bytes); });
    if (logs->as_array().empty()) events::emit_event(events, names::session_logs_cleared, loop.local_id);
  } else if (type == "LogAppend") {
    const auto* line = member("line");
    if (line == nullptr) return false;
    update_cache([&](GuestShareCache& c) { keep_line(c.logs, c.logs_bytes, *line); });
    events::emit_event(events, names::session_log, payloads::GuestSessionLogPayload{loop.local_id, *line});
  } else if (type == "GitStatus") {
    if (const auto* v = member("status")) update_cache([&](GuestShareCache& c) { c.git_status = *v; });
  } else if (type == "TerminalHistory") {
    const auto* lines = member("lines");
    if (lines != nullptr && lines->is_array()) {
      update_cache([&](GuestShareCache& c) {
        c.terminal_history = newest_lines(lines->as_array(), c.terminal_history_bytes);
      });
    }
  } else if (type == "PrData") {
    if (const auto* v = member("data")) update_cache([&](GuestShareCache& c) { c.pr_data = *v; });
  } else if (type == "SessionMetadata") {
    if (const auto* v = member("metadata")) update_cache([&](GuestShareCache& c) { c.metadata = *v; });
  } else if (type == "IssueData") {
    if (const auto* v = member("detail")) update_cache([&](GuestShareCache& c) { c.issue_detail = *v; });
  } else if (type == "ExcavatorBugFound") {
    const auto* bug = member("bug");
    if (bug == nullptr) return false;
    events::emit_local_event(events, names::excavator_bug_found, payloads::GuestBugFoundPayload{loop.local_id, *bug});
  } else if (type == "ExcavatorStatus") {
    events::emit_local_event(events, names::excavator_status,
                             payloads::guest_excavator_status_payload(loop.local_id, m));
  }
  return false;
}

namespace {

// Sleeps `delay` unless a stop comes first; false on stop.
bool pause(std::chrono::milliseconds delay, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

void set_permission(GuestLoopContext& loop, bool can_write) {
  bool changed = false;
  {
    std::unique_lock lock(loop.can_write->mutex);
    changed = loop.can_write->can_write != can_write;
    loop.can_write->can_write = can_write;
  }
  if (changed) {
    events::emit_local_event(*loop.events, names::sharing_permission_changed,
                             payloads::GuestPermissionPayload{loop.local_id, can_write});
  }
}

// The host sends its scroll-back anew (it has forgotten this guest): the
// view starts over before it, and output held for a view not open yet goes.
void start_view_over(GuestLoopContext& loop) {
  {
    std::lock_guard lock(loop.output->mutex);
    if (!loop.output->taken) loop.output->held.clear();
  }
  events::emit_local_event(*loop.events, names::sharing_rejoined, payloads::GuestSessionEndedPayload{loop.local_id});
}

// A join again, with a fresh sign-in token: the one the guest joined with
// may well have expired by then.
std::string join_again_text(GuestLoopContext& loop) {
  return records::to_json(RelayJoin{"Join", loop.invite_code, loop.join_token, loop.display_name,
                                    sign_in_token(loop.fresh_token, loop.jwt)});
}

// After the relay let go of the connection: joins the room again, round after
// round with a growing pause, until the relay takes the join, the relay has
// refused it for `rejoin_refusals` (the share is over: "sharing:session_ended")
// or the loop is stopped. The host forgets its guests when it registers again,
// so the permission starts over and the host's scroll-back comes anew; the
// front end hears "sharing:rejoining" at the start and "sharing:rejoined"
// before any of that output.
bool rejoin(GuestLoopContext& loop, const std::stop_token& stop) {
  loop.link->lose();
  set_permission(loop, false);
  events::emit_local_event(*loop.events, names::sharing_rejoining, payloads::GuestSessionEndedPayload{loop.local_id});
  const std::string url = relay_room_url(loop.relay_url, loop.invite_code);
  auto delay = loop.timings.first_retry;
  std::optional<std::chrono::steady_clock::time_point> first_refusal;
  while (!stop.stop_requested() && !loop.link->stopped()) {
    std::string failure;
    auto opened = RelayConnection::open(*loop.io, url, loop.timings.relay_write, loop.timings.relay_idle);
    if (!opened) {
      failure = "Failed to connect to relay: " + opened.error();
    } else if (!loop.link->begin(*opened)) {
      return false;
    } else if (auto sent = (*opened)->send(WsMessage::text(join_again_text(loop))); !sent) {
      failure = "Failed to join session: " + sent.error();
    } else {
      auto info =
          judge_join_answer((*opened)->next_message(std::chrono::steady_clock::now() + loop.timings.register_answer));
      if (info) {
        loop.guest_id = info->guest_id.value_or("");
        if (!loop.link->adopt(loop.guest_id)) return false;
        log()->info("Joined shared session {} again", loop.local_id);
        start_view_over(loop);
        set_permission(loop, info->can_write);
        say_hello(loop);
        return true;
      }
      failure = info.error().text();
      // Only the relay's own refusal counts towards giving up.
      if (failure.starts_with("Failed to join session: ")) {
        const auto now = std::chrono::steady_clock::now();
        if (!first_refusal) first_refusal = now;
        if (now - *first_refusal >= loop.timings.rejoin_refusals) {
          loop.link->lose();
          log()->warn("The relay refuses shared session {}: {}", loop.local_id, failure);
          events::emit_local_event(*loop.events, names::sharing_session_ended,
                                   payloads::GuestSessionEndedPayload{loop.local_id});
          return false;
        }
      }
    }
    loop.link->lose();
    log()->warn("Joining shared session {} again failed: {} (retrying in {}s)", loop.local_id, failure,
                std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    if (!pause(delay, stop)) return false;
    delay = std::min(delay * 2, loop.timings.max_retry);
  }
  return false;
}

// The close codes of a server that is going away, restarting or asking to
// come back later.
bool closed_to_come_back(std::string_view code) { return code == "1001" || code == "1012" || code == "1013"; }

void put_terminal(GuestLoopContext& loop, const Bytes& bytes) {
  {
    std::lock_guard lock(loop.output->mutex);
    if (!loop.output->taken) {
      auto& held = loop.output->held;
      held.append(as_text(bytes));
      // The newest output is what the view needs; the oldest goes first.
      if (held.size() > GuestOutput::kHeldLimit) held.erase(0, held.size() - GuestOutput::kHeldLimit);
      return;
    }
  }
  emit_terminal(loop, bytes);
}

// A guest the host has not let in within the wait reads nothing: it is told
// so in words rather than left before an empty terminal. Its hello may have
// been lost on the way (a host with many guests waiting drops the oldest
// hellos, and a relay may drop what it was passing on), so it says hello
// again, each time after twice the wait before, up to kAdmissionBackOff
// times the first; the host's answer takes the words back.
void check_admission(GuestLoopContext& loop, bool over) {
  constexpr int kAdmissionBackOff = 8;
  if (!loop.admit_by || std::chrono::steady_clock::now() < *loop.admit_by) return;
  if (over) {
    loop.admit_by.reset();
    return;
  }
  if (!loop.told_unreadable) {
    log()->warn("The host has not let shared session {} in", loop.local_id);
    events::emit_local_event(*loop.events, names::sharing_unreadable,
                             payloads::GuestUnreadablePayload{loop.local_id, std::string(kUnreadableShare)});
    loop.told_unreadable = true;
  }
  const auto wait = std::min(loop.admission_round * 2, loop.timings.admission_wait * kAdmissionBackOff);
  log()->info("Asking the host of shared session {} again to let it in (next in {} ms)", loop.local_id, wait.count());
  send_hello(loop, wait);
}

void take_control(GuestLoopContext& loop, const GuestDelivery& delivery, bool& over) {
  const std::string_view text = as_text(delivery.content);
  auto parsed = json::parse(text);
  const auto type = parsed && parsed->is_object() ? message_type(*parsed) : std::nullopt;
  // Keys come to this guest alone; under the invite key only the call to say
  // hello again is taken, since every holder of the invite could seal it.
  if (type && *type == "KeyEpoch") {
    if (delivery.under == GuestDelivery::Under::directed) take_key_epoch(loop, text);
    return;
  }
  if (delivery.under == GuestDelivery::Under::invite) {
    if (type && *type == "Rekey" && !over) {
      // The host has registered again and forgotten its guests: it lets this
      // one in again read-only, and the view must not go on offering input.
      // Its scroll-back comes again, to a view started over.
      set_permission(loop, false);
      start_view_over(loop);
      say_hello(loop);
    }
    return;
  }
  over = handle_host_control_message(loop, text) || over;
}

}  // namespace

void run_share_guest_receive_loop(GuestLoopContext& loop, const std::stop_token& stop) {
  std::stop_callback on_stop(stop, [&loop] { loop.link->stop(); });
  bool over = false;
  while (!stop.stop_requested()) {
    check_admission(loop, over);
    auto connection = loop.link->current();
    if (!connection) break;
    auto input = connection->next(loop.admit_by);
    if (!input) continue;
    switch (input->kind) {
      case RelayInput::Kind::ping:
      case RelayInput::Kind::pong:
        break;
      case RelayInput::Kind::ended:
      case RelayInput::Kind::error:
        if (over || stop.stop_requested() || loop.link->stopped()) {
          loop.outbound->close();
          return;
        }
        log()->warn("Relay connection of shared session {} lost, joining again", loop.local_id);
        if (!rejoin(loop, stop)) {
          loop.outbound->close();
          return;
        }
        break;
      case RelayInput::Kind::closed:
        // A relay that goes away to come back (a restart) says so in its
        // close code; the guest then joins again as after a lost connection.
        if (!over && !stop.stop_requested() && !loop.link->stopped() && closed_to_come_back(input->data)) {
          log()->warn("Relay closed shared session {} ({}), joining again", loop.local_id, input->data);
          if (rejoin(loop, stop)) break;
          loop.outbound->close();
          return;
        }
        events::emit_local_event(*loop.events, names::sharing_session_ended,
                                 payloads::GuestSessionEndedPayload{loop.local_id});
        loop.outbound->close();
        return;
      case RelayInput::Kind::text: {
        auto parsed = json::parse(input->data);
        if (!parsed || !parsed->is_object()) break;
        const auto type = message_type(*parsed);
        if (type && (*type == "SessionEnded" || *type == "GuestKicked")) {
          over = handle_host_control_message(loop, input->data) || over;
        }
        break;
      }
      case RelayInput::Kind::binary: {
        auto delivery = read_guest_delivery(loop.keys->keys(), loop.guest_id, as_bytes(input->data));
        switch (delivery.kind) {
          case GuestDelivery::Kind::terminal:
            put_terminal(loop, delivery.content);
            break;
          case GuestDelivery::Kind::control:
            take_control(loop, delivery, over);
            break;
          case GuestDelivery::Kind::unreadable_typed:
            if (delivery.frame == frame_type::control) log()->warn("Failed to decrypt control message: {}", delivery.error);
            else log()->warn("Failed to decrypt binary frame: {}", delivery.error);
            break;
          case GuestDelivery::Kind::ignored:
            break;
        }
        break;
      }
    }
  }
  loop.outbound->close();
}

// Sends what the guest's commands queue on the current connection; what is
// queued while the loop joins again goes nowhere (the host has forgotten
// this guest's permission by then). A send that fails (the relay did not
// take it in time) drops the connection, so the receive loop learns it is
// lost. Ends when the queue is closed.
void forward_share_guest_frame(std::shared_ptr<GuestLink> link, std::shared_ptr<OutboundQueue> outbound,
                               std::shared_ptr<Wakeup> wake, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    const auto seen = wake->seen();
    auto message = outbound->try_take();
    if (!message) {
      if (outbound->closed()) return;
      wake->wait(seen, std::chrono::steady_clock::now() + std::chrono::seconds(5), stop);
      continue;
    }
    if (auto connection = link->current(); connection && !connection->send(*message)) connection->drop();
  }
}

std::vector<GuestInputPiece> guest_input_pieces(std::string_view input, bool submitted) {
  constexpr std::size_t kPieceBytes = 64 * 1024;
  std::vector<GuestInputPiece> pieces;
  // Empty input still goes, as one empty message.
  do {
    const std::size_t size = text::utf8_piece_size(input, kPieceBytes);
    const bool last = size == input.size();
    pieces.push_back({last && submitted ? payload_type::counted_input_submitted : payload_type::counted_input,
                      input.substr(0, size)});
    input.remove_prefix(size);
  } while (!input.empty());
  return pieces;
}

namespace {

constexpr std::string_view kJoinStopped = "Joining was stopped before it completed";

// Takes the join out of `joining` whichever way join_shared_session ends.
struct JoiningMark {
  std::shared_ptr<SharingService::GuestShares> guests;
  std::string local_id;
  ~JoiningMark() {
    std::unique_lock lock(guests->mutex);
    guests->joining.erase(local_id);
  }
};

// Keeps the join's relay connection where a cancel finds it; false when the
// join was cancelled already.
bool track_join_connection(SharingService::GuestShares& guests, const std::string& local_id,
                           const RelayConnectionPtr& connection) {
  std::unique_lock lock(guests.mutex);
  auto it = guests.joining.find(local_id);
  if (it == guests.joining.end() || it->second.cancelled) return false;
  it->second.connection = connection;
  return true;
}

bool join_cancelled(const SharingService::GuestShares& guests, const std::string& local_id) {
  std::shared_lock lock(guests.mutex);
  auto it = guests.joining.find(local_id);
  return it == guests.joining.end() || it->second.cancelled;
}

// Ends a joined session's tasks and drops its connection.
void stop_joined_tasks(SharingService::GuestShare& share) {
  share.receive_task->request_stop();
  share.outbound->close();
  share.link->stop();
  share.receive_task->stop_and_join();
  share.writer_task->stop_and_join();
}

}  // namespace

Result<JoinedSharedSession> SharingService::join_shared_session(const std::string& invite_code, const std::string& token,
                                                                const std::string& name, const std::string& jwt) {
  const std::string local_id = "shared-" + ids::new_uuid_v4();
  // What the joins and hellos carry; the host keeps no more of it.
  const std::string display_name = bounded_display_name(name);
  // The token is needed before the relay is reached: the relay gets a secret
  // derived from it, never the token itself.
  auto decoded = decode_hex(token);
  if (!decoded) return fail(AppError::internal("Invalid invite token hex: " + decoded.error()));
  if (decoded->size() != 32) return fail(AppError::internal("Invite token must be 32 bytes"));
  InviteToken raw{};
  std::copy(decoded->begin(), decoded->end(), raw.begin());

  {
    std::unique_lock lock(guests_->mutex);
    guests_->joining.try_emplace(local_id);
  }
  JoiningMark mark{guests_, local_id};

  auto connection = RelayConnection::open(io_, relay_room_url(relay_url_, invite_code), timings_.relay_write,
                                          timings_.relay_idle);
  if (!connection) return fail(AppError::internal("Failed to connect to relay: " + connection.error()));
  // While it waits for the relay, a cancel drops the connection.
  if (!track_join_connection(*guests_, local_id, *connection)) {
    (*connection)->drop();
    return fail(AppError::invalid_operation(std::string(kJoinStopped)));
  }
  const std::string join_token = relay_join_token(raw);
  const auto join = records::to_json(RelayJoin{"Join", invite_code, join_token, display_name, jwt});
  auto sent = (*connection)->send(WsMessage::text(join));
  std::optional<RelayInput> answer;
  if (sent) answer = (*connection)->next_message(std::chrono::steady_clock::now() + kJoinAnswerLimit);
  // A cancelled join fails as such, whatever the dropped connection gave.
  if (join_cancelled(*guests_, local_id)) {
    (*connection)->drop();
    return fail(AppError::invalid_operation(std::string(kJoinStopped)));
  }
  if (!sent) return fail(AppError::internal("Failed to join session: " + sent.error()));
  auto info = judge_join_answer(answer);
  if (!info) {
    (*connection)->drop();
    return fail(info.error());
  }

  GuestShare share;
  share.local_id = local_id;
  share.invite_code = invite_code;
  const std::string guest_id = info->guest_id.value_or("");
  share.keys = std::make_shared<GuestKeyring>(raw);
  auto wake = std::make_shared<Wakeup>();
  share.outbound = std::make_shared<OutboundQueue>(wake);
  share.link = std::make_shared<GuestLink>(*connection, guest_id);
  share.output = std::make_shared<GuestOutput>();
  share.can_write = std::make_shared<GuestShare::Permission>();
  share.can_write->can_write = info->can_write;
  share.cache = std::make_shared<GuestShare::Cache>();

  share.writer_task = std::make_shared<ShareTask>(
      [link = share.link, outbound = share.outbound, wake](std::stop_token stop) {
        forward_share_guest_frame(link, outbound, wake, stop);
      });
  auto loop = std::make_shared<GuestLoopContext>();
  loop->events = &events_;
  loop->io = &io_;
  loop->timings = timings_;
  loop->local_id = local_id;
  loop->guest_id = guest_id;
  loop->keys = share.keys;
  loop->link = share.link;
  loop->outbound = share.outbound;
  loop->output = share.output;
  loop->can_write = share.can_write;
  loop->cache = share.cache;
  loop->relay_url = relay_url_;
  loop->invite_code = invite_code;
  loop->display_name = display_name;
  loop->jwt = jwt;
  loop->fresh_token = hooks_.fresh_token;
  loop->join_token = join_token;
  say_hello(*loop);
  share.receive_task = std::make_shared<ShareTask>([loop](std::stop_token stop) { run_share_guest_receive_loop(*loop, stop); });

  JoinedSharedSession joined{local_id, info->host_display_name, info->can_write, guest_id};
  bool cancelled = false;
  {
    std::unique_lock lock(guests_->mutex);
    auto it = guests_->joining.find(local_id);
    cancelled = it == guests_->joining.end() || it->second.cancelled;
    if (!cancelled) {
      guests_->joining.erase(it);
      guests_->entries.insert_or_assign(local_id, std::move(share));
    }
  }
  if (cancelled) {
    // Cancelled just after the relay answered: the end found nothing joined
    // to leave, so the tasks started here end here, the connection with them.
    stop_joined_tasks(share);
    return fail(AppError::invalid_operation(std::string(kJoinStopped)));
  }
  return joined;
}

namespace {

// A joined session's handles, copied out of the registry: a command that
// waits for room in the queue must not hold it (a leave needs it).
Result<SharingService::GuestShare> joined_share(const SharingService::GuestShares& guests,
                                                const std::string& local_id) {
  std::shared_lock lock(guests.mutex);
  auto it = guests.entries.find(local_id);
  if (it == guests.entries.end()) return fail(AppError::not_found(std::string(kNotJoined)));
  return it->second;
}

}  // namespace

Result<void> SharingService::sharing_pty_write(const std::string& local_id, const std::vector<std::uint8_t>& data,
                                               bool submitted) {
  auto share = joined_share(*guests_, local_id);
  if (!share) return fail(share.error());
  {
    std::shared_lock permission(share->can_write->mutex);
    if (!share->can_write->can_write) return fail(AppError::invalid_operation("Write permission not granted"));
  }
  auto channel = host_channel(*share);
  if (!channel) return fail(channel.error());
  std::lock_guard order(*share->input_order);
  std::vector<WsMessage> messages;
  for (const auto& piece : guest_input_pieces(as_text(data), submitted)) {
    const auto plaintext = counted_input_payload(piece.type, share->keys->next_input_count(), piece.bytes);
    messages.push_back(sealed_for_host(**channel, share->link->guest_id(), plaintext));
  }
  return send_to_host(*share, std::move(messages));
}

Result<void> SharingService::request_shared_write(const std::string& local_id) {
  auto share = joined_share(*guests_, local_id);
  if (!share) return fail(share.error());
  return send_to_host(*share, R"({"type":"RequestWrite"})", payload_type::control);
}

Result<void> SharingService::leave_shared_session(const std::string& local_id) {
  std::optional<GuestShare> share;
  {
    std::unique_lock lock(guests_->mutex);
    auto it = guests_->entries.find(local_id);
    if (it == guests_->entries.end()) return fail(AppError::not_found(std::string(kNotJoined)));
    share.emplace(std::move(it->second));
    guests_->entries.erase(it);
  }
  stop_joined_tasks(*share);
  return {};
}

namespace {

template <class Read>
auto read_cache(SharingService::GuestShares& guests, const std::string& local_id, Read read)
    -> Result<decltype(read(std::declval<const GuestShareCache&>()))> {
  std::shared_lock lock(guests.mutex);
  auto it = guests.entries.find(local_id);
  if (it == guests.entries.end()) return fail(AppError::not_found(std::string(kNotJoined)));
  std::shared_lock cache(it->second.cache->mutex);
  return read(it->second.cache->value);
}

}  // namespace

Result<std::vector<json::Value>> SharingService::get_shared_session_logs(const std::string& local_id) {
  return read_cache(*guests_, local_id, [](const GuestShareCache& c) { return c.logs; });
}

Result<std::vector<json::Value>> SharingService::get_shared_terminal_history(const std::string& local_id) {
  return read_cache(*guests_, local_id, [](const GuestShareCache& c) { return c.terminal_history; });
}

Result<json::Value> SharingService::get_shared_git_status(const std::string& local_id) {
  return read_cache(*guests_, local_id, [](const GuestShareCache& c) { return c.git_status; });
}

Result<std::vector<std::uint8_t>> SharingService::take_shared_terminal_output(const std::string& local_id) {
  std::shared_ptr<GuestOutput> output;
  {
    std::shared_lock lock(guests_->mutex);
    auto it = guests_->entries.find(local_id);
    if (it == guests_->entries.end()) return fail(AppError::not_found(std::string(kNotJoined)));
    output = it->second.output;
  }
  std::lock_guard lock(output->mutex);
  output->taken = true;
  std::vector<std::uint8_t> held(output->held.begin(), output->held.end());
  output->held = std::string();
  return held;
}

}  // namespace quaverlin::sharing
