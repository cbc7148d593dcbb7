#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <ranges>

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "json/parse.hpp"
#include "logging/logger.hpp"
#include "sharing/share_frames.hpp"
#include "sharing/share_internals.hpp"

namespace quaverlin::sharing {
namespace {

namespace names = events::names;
using Clock = std::chrono::steady_clock;
using events::payloads::SharingPresencePayload;

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::sharing::host"); }

RelayConnectionPtr current(HostLoopContext& loop) {
  std::lock_guard lock(loop.connection_mutex);
  return loop.connection;
}

void replace_connection(HostLoopContext& loop, RelayConnectionPtr next) {
  RelayConnectionPtr old;
  {
    std::lock_guard lock(loop.connection_mutex);
    old = std::exchange(loop.connection, std::move(next));
  }
  if (old) old->drop();
}

// The share is ending: its queue is closed, and nothing is left to send but
// what it holds, which a new connection would not get through either.
bool ending(const HostLoopContext& loop, const std::stop_token& stop) {
  return stop.stop_requested() || loop.outbound->closed();
}

// Sleeps `delay` unless a stop or the share's end comes first; false then.
bool pause(HostLoopContext& loop, std::chrono::milliseconds delay, const std::stop_token& stop) {
  const auto until = Clock::now() + delay;
  while (!ending(loop, stop) && Clock::now() < until) loop.wake->wait(loop.wake->seen(), until, stop);
  return !ending(loop, stop);
}

std::string delay_text(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

// After a registration that the host did not ask for, the relay may still
// hold guests whose connections never broke: the host forgets them all and
// starts a new epoch that none of them has, and asks every holder of the
// invite to say hello again. A guest reads on only once the host lists it.
void forget_guests(HostLoopContext& loop) {
  // They all say hello again, under the invite the host registered with.
  loop.waiting_hellos.clear();
  loop.relay_joined.clear();
  {
    std::unique_lock lock(loop.hosts->mutex);
    auto it = loop.hosts->entries.find(loop.session_id);
    if (it != loop.hosts->entries.end()) it->second.guests.clear();
    loop.keys->next_epoch();
  }
  const auto rekey = seal_typed_frame(*loop.keys->invite().key, frame_type::control,
                                      as_bytes(records::to_json(UnitEvent{"Rekey"})));
  loop.outbound->push_past_bound(WsMessage::bytes(as_text(rekey)));
  events::emit_event(*loop.events, names::sharing_presence, SharingPresencePayload{loop.session_id, {}});
}

// Opens, registers and waits for "RegisterOk", round after round, until it
// succeeds, the loop is stopped or the relay has refused the registration
// for `register_refusals` (the share is then ended); false unless
// registered. `keep_guests` when the host itself registers again (a kick
// changed the invite) and has handed the guests it keeps the new keys.
bool reconnect(HostLoopContext& loop, const std::stop_token& stop, bool keep_guests) {
  // Registering again, the host leaves a connection that works: the relay
  // reads to its end first, so that what was sent on it reaches the guests
  // before the new registration replaces it.
  if (keep_guests) {
    if (auto old = current(loop)) {
      constexpr std::chrono::milliseconds kLongestFinish{5000};
      old->finish(std::min(loop.timings.relay_write, kLongestFinish));
    }
  }
  replace_connection(loop, nullptr);
  const std::string url = relay_room_url(loop.relay_url, loop.invite_code);
  // One wait for every failed round, whether the relay could not be reached
  // or refused the registration: a relay that keeps refusing is asked less
  // and less often. Only a "RegisterOk" ends the rounds.
  auto delay = loop.timings.first_retry;
  std::optional<Clock::time_point> first_refusal;
  const auto wait_and_back_off = [&] {
    if (!pause(loop, delay, stop)) return false;
    delay = std::min(delay * 2, loop.timings.max_retry);
    return true;
  };
  while (!ending(loop, stop)) {
    RelayConnectionPtr connection;
    while (!connection) {
      if (ending(loop, stop)) return false;
      auto opened = RelayConnection::open(*loop.io, url, loop.timings.relay_write, loop.timings.relay_idle);
      if (opened) {
        connection = std::move(*opened);
        break;
      }
      log()->warn("Relay reconnect failed for session {}: {} (retrying in {})", loop.session_id, opened.error(),
                  delay_text(delay));
      if (!wait_and_back_off()) return false;
    }
    // Each round with a fresh sign-in token: the one the share started with
    // has long expired by the time the relay comes back or a kick registers again.
    const auto invite = loop.keys->invite();
    auto token = current_sign_in_token(loop.hooks.fresh_token, loop.jwt);
    if (!token) {
      // Signed out: the share is not registered again under the account that
      // is gone, nor under none; it ends, as a stop ends it.
      log()->warn("No one is signed in any more; ending the share of session {}", loop.session_id);
      connection->drop();
      if (loop.end_share) loop.end_share();
      return false;
    }
    const auto registration = records::to_json(
        RelayRegister{"Register", loop.invite_code, invite.token_hash, std::move(*token), std::nullopt});
    if (!connection->send(WsMessage::text(registration))) {
      log()->warn("Failed to send Register on reconnect for session {} (retrying in {})", loop.session_id,
                  delay_text(delay));
      connection->drop();
      if (!wait_and_back_off()) return false;
      continue;
    }
    replace_connection(loop, connection);
    if (stop.stop_requested()) return false;
    auto answer = connection->next_message(Clock::now() + loop.timings.register_answer);
    if (answer && answer->kind == RelayInput::Kind::text) {
      auto parsed = json::parse(answer->data);
      const auto type = parsed ? message_type(*parsed) : std::nullopt;
      if (type && *type == "RegisterOk") {
        log()->info("Reconnected to relay for session {}", loop.session_id);
        loop.registered_invite = invite.key;
        if (!keep_guests) forget_guests(loop);
        connection->on_input([wake = loop.wake] { wake->notify(); });
        return true;
      }
      // Not JSON counts as a refusal too: only "RegisterOk" registers.
      const auto now = Clock::now();
      if (!first_refusal) first_refusal = now;
      if (now - *first_refusal >= loop.timings.register_refusals) {
        log()->warn("The relay keeps refusing to register session {} ({}); ending the share", loop.session_id,
                    answer->data);
        replace_connection(loop, nullptr);
        if (loop.end_share) loop.end_share();
        return false;
      }
      log()->warn("Relay re-register rejected for session {}: {} (retrying in {})", loop.session_id, answer->data,
                  delay_text(delay));
    } else {
      log()->warn("Relay re-register timeout/error for session {} (retrying in {})", loop.session_id,
                  delay_text(delay));
    }
    replace_connection(loop, nullptr);
    if (!wait_and_back_off()) return false;
  }
  return false;
}

// What was taken from a guest no longer in input_seen, kept for its key.
void keep_input_mark(HostLoopContext& loop, HostLoopContext::InputSeen seen) {
  auto& marks = loop.kept_input_marks;
  HostLoopContext::InputMark mark{seen.exchange_key, seen.last, std::move(seen.write_requests)};
  // The same key may have been kept before (it was let in under two ids).
  if (auto kept = std::ranges::find(marks, mark.exchange_key, &HostLoopContext::InputMark::exchange_key);
      kept != marks.end()) {
    mark.last = std::max(mark.last, kept->last);
    for (const auto& nonce : std::views::reverse(kept->write_requests)) {
      if (std::ranges::find(mark.write_requests, nonce) == mark.write_requests.end()) {
        mark.write_requests.push_front(nonce);
      }
    }
    while (mark.write_requests.size() > HostLoopContext::kWriteRequestsKept) mark.write_requests.pop_front();
    marks.erase(kept);
  }
  marks.push_back(std::move(mark));
  while (marks.size() > HostLoopContext::kInputMarksKept) marks.pop_front();
}

}  // namespace

void run_share_host_relay_loop(HostLoopContext& loop, const std::stop_token& stop) {
  std::stop_callback on_stop(stop, [&loop] {
    if (auto connection = current(loop)) connection->drop();
    loop.wake->notify();
  });
  if (auto connection = current(loop)) connection->on_input([wake = loop.wake] { wake->notify(); });
  std::minstd_rand order(std::random_device{}());
  auto next_ping = Clock::now();  // the first ping goes out at once

  while (!stop.stop_requested()) {
    const auto seen = loop.wake->seen();
    admit_waiting_guests(loop);
    auto connection = current(loop);
    bool failed = false;
    bool register_again = false;
    bool handled = false;
    const unsigned first = order() % 3;
    for (unsigned i = 0; i < 3 && !handled; ++i) {
      switch ((first + i) % 3) {
        case 0: {
          auto message = loop.outbound->try_take();
          if (!message) {
            if (loop.outbound->closed()) return;
            break;
          }
          handled = true;
          if (is_register_again_marker(*message)) {
            log()->info("Registering the share of session {} again under its new invite", loop.session_id);
            register_again = true;
          } else if (!connection || !connection->send(*message)) {
            log()->warn("Relay send failed for session {}, reconnecting", loop.session_id);
            failed = true;
          }
          break;
        }
        case 1: {
          auto input = connection ? connection->try_next() : std::nullopt;
          if (!input) break;
          handled = true;
          switch (input->kind) {
            case RelayInput::Kind::text:
              handle_share_relay_message(loop, input->data);
              break;
            case RelayInput::Kind::binary:
              handle_share_guest_frame(loop, as_bytes(input->data), stop);
              break;
            case RelayInput::Kind::ping:
            case RelayInput::Kind::pong:
              break;
            case RelayInput::Kind::closed:
            case RelayInput::Kind::ended:
              if (stop.stop_requested()) return;
              log()->warn("Relay connection closed for session {}, reconnecting", loop.session_id);
              failed = true;
              break;
            case RelayInput::Kind::error:
              log()->warn("Relay error for session {}: {}, reconnecting", loop.session_id, input->data);
              failed = true;
              break;
          }
          break;
        }
        default: {
          if (Clock::now() < next_ping) break;
          handled = true;
          // A late tick moves the following ones rather than bunching them.
          next_ping = Clock::now() + loop.timings.ping_period;
          if (!connection || !connection->ping()) {
            log()->warn("Relay ping failed for session {}, reconnecting", loop.session_id);
            failed = true;
          }
          break;
        }
      }
    }
    if (failed || register_again) {
      // An ending share whose final message did not go has nobody to tell.
      if (failed && loop.outbound->closed()) return;
      if (!reconnect(loop, stop, !failed)) return;
      next_ping = Clock::now() + loop.timings.ping_period;
      continue;
    }
    if (!handled) loop.wake->wait(seen, next_ping, stop);
  }
}

void handle_share_relay_message(HostLoopContext& loop, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return;
  const auto type = message_type(*parsed);
  if (!type) return;
  if (*type == "Error") {
    log()->error("Relay error for session {}: {}", loop.session_id, text_member(*parsed, "message", "Unknown relay error"));
    return;
  }
  if (*type == "GuestMessage") {
    log()->warn("Ignoring plaintext GuestMessage for session {} — E2E encryption required", loop.session_id);
    return;
  }
  // A guest the relay lets in is listed once it says hello: what the relay
  // reports of joins is not what the host has let in. Which invite it let
  // the guest in with, and when, is kept for a hello caught in a kick.
  if (*type == "GuestJoined") {
    if (loop.relay_joined.size() >= HostLoopContext::kRelayJoinsKept) {
      loop.relay_joined.erase(loop.relay_joined.begin());
    }
    loop.relay_joined.insert_or_assign(text_member(*parsed, "guest_id", ""),
                                       loop.keys->join_reported(loop.registered_invite));
    return;
  }
  if (*type != "GuestLeft") return;

  const std::string guest_id = text_member(*parsed, "guest_id", "");
  loop.relay_joined.erase(guest_id);
  if (auto seen = loop.input_seen.find(guest_id); seen != loop.input_seen.end()) {
    keep_input_mark(loop, std::move(seen->second));
    loop.input_seen.erase(seen);
  }
  std::erase_if(loop.waiting_hellos, [&](const auto& waiting) { return waiting.guest_id == guest_id; });
  std::unique_lock lock(loop.hosts->mutex);
  auto it = loop.hosts->entries.find(loop.session_id);
  if (it == loop.hosts->entries.end()) return;
  auto& share = it->second;
  const bool listed = share.guests.erase(guest_id) > 0;
  const auto guests = presence_list(share);
  // The guests that stay get a new epoch key: the one that left had the old
  // one. It is sealed under only once their grants are queued.
  const auto epoch = listed ? loop.keys->prepare_epoch() : loop.keys->epoch();
  std::vector<WsMessage> messages;
  if (listed) {
    const auto invite = loop.keys->invite();
    for (const auto& [id, guest] : share.guests) {
      if (auto frame = key_epoch_frame(*loop.keys, *invite.key, guest, epoch, invite.token)) {
        messages.push_back(std::move(*frame));
      }
    }
  }
  messages.push_back(presence_frame(epoch, guests));
  loop.outbound->push_all_past_bound(std::move(messages));
  if (listed) loop.keys->commit_epoch(epoch);
  events::emit_event(*loop.events, names::sharing_guest_left,
                     events::payloads::SharingGuestPayload{loop.session_id, guest_id});
  events::emit_event(*loop.events, names::sharing_presence, SharingPresencePayload{loop.session_id, guests});
}

namespace {

// The exchange key a hello carries; nothing when it is not one.
std::optional<std::array<std::uint8_t, 32>> hello_key(const GuestHello& hello) {
  auto decoded = decode_hex(hello.guest_key);
  if (!decoded || decoded->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

// A guest who said hello, sealed under `sealing` (the current invite, or the
// one a kick replaced while its grace lasted): it is given the epoch key and
// the current invite, sealed under the invite it holds, and, when it was not
// listed yet under that exchange key, listed (read-only) and sent the
// scroll-back, under the current invite, which it holds from its grant on;
// every guest hears the new list.
void admit_guest(HostLoopContext& loop, const std::string& guest_id, const GuestHello& hello,
                 const ShareKeyPtr& sealing) {
  auto exchange_key = hello_key(hello);
  if (!exchange_key) return;
  SharedGuest guest{guest_id, bounded_display_name(hello.display_name), false, *exchange_key};
  auto channel = loop.keys->exchange().shared_key(guest.exchange_key);
  if (!channel) return;
  std::unique_lock lock(loop.hosts->mutex);
  auto it = loop.hosts->entries.find(loop.session_id);
  if (it == loop.hosts->entries.end()) return;
  auto& share = it->second;
  const auto invite = loop.keys->invite();
  // Under an invite from before a kick, the kicked guest is not let in again.
  if (sealing != invite.key && loop.keys->was_kicked(guest_id, guest.exchange_key)) {
    log()->warn("Dropping a hello of guest {} of session {} under the invite its kick replaced", guest_id,
                loop.session_id);
    return;
  }
  const auto epoch = loop.keys->epoch();
  auto grant = key_epoch_frame(*loop.keys, *sealing, guest, epoch, invite.token);
  if (!grant) return;
  std::vector<WsMessage> messages;
  messages.push_back(std::move(*grant));
  if (auto& seen = loop.input_seen[guest_id]; seen.exchange_key != guest.exchange_key || !seen.channel) {
    // What was taken under the key before is kept, under this one's too.
    if (seen.channel) keep_input_mark(loop, std::move(seen));
    seen = {guest.exchange_key, 0, std::move(*channel), {}};
    auto& marks = loop.kept_input_marks;
    if (auto kept = std::ranges::find(marks, guest.exchange_key, &HostLoopContext::InputMark::exchange_key);
        kept != marks.end()) {
      seen.last = kept->last;
      seen.write_requests = std::move(kept->write_requests);
      marks.erase(kept);
    }
  }
  // A listed guest that says hello again (the host's call and its own join
  // again crossed) has had the rest already. Another exchange key under a
  // listed id is another guest (the relay gave the id again, or lies): it
  // takes nothing of the one listed before, least of all its permission.
  if (auto listed = share.guests.find(guest_id);
      listed != share.guests.end() && listed->second.exchange_key == guest.exchange_key) {
    loop.outbound->push_all_past_bound(std::move(messages));
    return;
  }
  share.guests.insert_or_assign(guest_id, guest);
  const std::string display_name = guest.display_name;
  if (loop.hooks.load_scrollback) {
    if (auto history = loop.hooks.load_scrollback(loop.session_id)) {
      // In pieces, queued together: nothing comes between them.
      for (auto& piece : replay_frames(*invite.key, guest_id, *history)) messages.push_back(std::move(piece));
    }
  }
  // Then the session's state: the guest may have missed some of it (the
  // host registered again after the relay was away, and forgot it), or have
  // none yet. Held until queued, so that no line comes twice or not at all.
  std::unique_lock<std::mutex> state_lock;
  if (loop.mirror) {
    state_lock = std::unique_lock(loop.mirror->mutex);
    for (const auto& text : state_snapshot(*loop.mirror)) {
      messages.push_back(directed_control_frame(*invite.key, guest_id, text));
    }
  }
  const auto guests = presence_list(share);
  messages.push_back(presence_frame(epoch, guests));
  loop.outbound->push_all_past_bound(std::move(messages));
  if (state_lock.owns_lock()) state_lock.unlock();
  events::emit_event(*loop.events, names::sharing_guest_joined,
                     events::payloads::GuestJoinedPayload{loop.session_id, guest_id, display_name});
  events::emit_event(*loop.events, names::sharing_presence, SharingPresencePayload{loop.session_id, guests});
}

bool is_listed(HostLoopContext& loop, const std::string& guest_id, const GuestHello& hello) {
  const auto key = hello_key(hello);
  std::shared_lock lock(loop.hosts->mutex);
  auto it = loop.hosts->entries.find(loop.session_id);
  if (it == loop.hosts->entries.end() || !key) return false;
  auto listed = it->second.guests.find(guest_id);
  return listed != it->second.guests.end() && listed->second.exchange_key == *key;
}

// A hello, sealed under `sealing`: a listed guest's is answered at once (it
// is small: its keys), a new guest waits its turn to be let in
// (admit_waiting_guests).
void take_hello(HostLoopContext& loop, const std::string& guest_id, GuestHello hello, ShareKeyPtr sealing) {
  if (is_listed(loop, guest_id, hello)) return admit_guest(loop, guest_id, hello, sealing);
  std::erase_if(loop.waiting_hellos, [&](const auto& waiting) { return waiting.guest_id == guest_id; });
  loop.waiting_hellos.push_back({guest_id, std::move(hello), std::move(sealing)});
  if (loop.waiting_hellos.size() > HostLoopContext::kWaitingHellos) {
    log()->warn("Too many guests of session {} wait to be let in; dropping the hello of {}", loop.session_id,
                loop.waiting_hellos.front().guest_id);
    loop.waiting_hellos.pop_front();
  }
  admit_waiting_guests(loop);
}

// How long a piece of a guest's input waits for the terminal to take it: a
// paste comes in pieces as fast as the relay brings them, faster than the
// program may read, and a piece left out would leave a hole in it. A
// terminal that takes nothing in that time (its program reads no more) is
// not waited for again until it takes a piece.
constexpr auto kInputRoomWait = std::chrono::seconds(2);
constexpr auto kInputRoomRetry = std::chrono::milliseconds(10);

// Writes a guest's input into the session's terminal when the host lets the
// guest write there: what the terminal answered, or nothing when not let.
// The permission is read under the lock its change takes, so that no input
// goes in once it is taken away.
std::optional<Result<void>> try_guest_input(HostLoopContext& loop, const std::string& guest_id,
                                            const std::array<std::uint8_t, 32>& sender, std::string_view bytes,
                                            bool submitted) {
  std::shared_lock lock(loop.hosts->mutex);
  auto it = loop.hosts->entries.find(loop.session_id);
  if (it == loop.hosts->entries.end() || !it->second.visible) return std::nullopt;
  auto guest = it->second.guests.find(guest_id);
  if (guest == it->second.guests.end() || guest->second.exchange_key != sender || !guest->second.can_write) {
    return std::nullopt;
  }
  if (!loop.hooks.write_input) return std::nullopt;
  return loop.hooks.write_input(loop.session_id, bytes, submitted);
}

// A write request, `sealed` as the guest sent it: passed on to the host's
// front end when asked by a guest still listed under the key that opened
// it, once until the host sets its permission, and not when its nonce is
// one of a request taken before (the relay sends it again).
void take_write_request(HostLoopContext& loop, const std::string& guest_id, HostLoopContext::InputSeen& seen,
                        std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kNonceBytes) return;
  HostLoopContext::Nonce nonce{};
  std::copy_n(sealed.begin(), kNonceBytes, nonce.begin());
  if (std::ranges::find(seen.write_requests, nonce) != seen.write_requests.end()) {
    log()->warn("Dropping a write request of guest {} of session {} taken before", guest_id, loop.session_id);
    return;
  }
  {
    std::unique_lock lock(loop.hosts->mutex);
    auto it = loop.hosts->entries.find(loop.session_id);
    if (it == loop.hosts->entries.end()) return;
    auto guest = it->second.guests.find(guest_id);
    if (guest == it->second.guests.end() || guest->second.exchange_key != seen.exchange_key ||
        guest->second.asked_to_write) {
      return;
    }
    guest->second.asked_to_write = true;
  }
  seen.write_requests.push_back(nonce);
  if (seen.write_requests.size() > HostLoopContext::kWriteRequestsKept) seen.write_requests.pop_front();
  events::emit_event(*loop.events, names::sharing_write_requested,
                     events::payloads::SharingGuestPayload{loop.session_id, guest_id});
}

// `sender`: the exchange key of the guest whose key with the host opened it.
void write_guest_input(HostLoopContext& loop, const std::string& guest_id, const std::array<std::uint8_t, 32>& sender,
                       std::string_view bytes, bool submitted, const std::stop_token& stop) {
  const auto deadline = Clock::now() + kInputRoomWait;
  for (;;) {
    auto written = try_guest_input(loop, guest_id, sender, bytes, submitted);
    if (!written) return;
    if (*written) {
      loop.input_stalled = false;
      return;
    }
    if (loop.input_stalled) return;
    if (Clock::now() >= deadline) {
      log()->warn("The terminal of session {} takes no more of a guest's input: {}", loop.session_id,
                  written->error().display());
      loop.input_stalled = true;
      return;
    }
    if (!pause(loop, kInputRoomRetry, stop)) return;
  }
}

}  // namespace

void admit_waiting_guests(HostLoopContext& loop) {
  while (!loop.waiting_hellos.empty() && loop.outbound->past_bound_bytes() < kAdmissionBacklog) {
    auto waiting = std::move(loop.waiting_hellos.front());
    loop.waiting_hellos.pop_front();
    admit_guest(loop, waiting.guest_id, waiting.hello, waiting.sealing);
  }
}

void handle_share_guest_frame(HostLoopContext& loop, std::span<const std::uint8_t> message,
                              const std::stop_token& stop) {
  auto frame = split_guest_frame(message);
  if (!frame) return;
  // What a guest that said hello sends opens under its own key with the
  // host, which no other holder of the invite has: so the id the relay put
  // in front is that guest's, and its input is let in as that guest's.
  auto seen = loop.input_seen.find(frame->guest_id);
  std::optional<Bytes> plaintext;
  if (seen != loop.input_seen.end() && seen->second.channel) {
    if (auto opened = open_guest_payload(*seen->second.channel, frame->guest_id, frame->sealed)) {
      plaintext = std::move(*opened);
    }
  }
  if (!plaintext) {
    // Else only a hello, which whoever holds the invite may seal: under the
    // current invite, or, for a while after a kick, under the one before it
    // from a guest the relay let in with that one just before the kick (its
    // hello was on its way), but not the kicked guest's.
    ShareKeyPtr sealing = loop.keys->invite().key;
    auto opened = open_guest_payload(*sealing, frame->guest_id, frame->sealed);
    const auto joined = loop.relay_joined.find(frame->guest_id);
    if (!opened && joined != loop.relay_joined.end()) {
      if (auto before_kick = loop.keys->invite_before_kick(joined->second)) {
        if (auto again = open_guest_payload(*before_kick, frame->guest_id, frame->sealed)) {
          opened = std::move(again);
          sealing = std::move(before_kick);
        }
      }
    }
    if (!opened) {
      log()->warn("Failed to decrypt guest binary from {}: {}", frame->guest_id, opened.error());
      return;
    }
    const std::span<const std::uint8_t> hello(*opened);
    auto read = !hello.empty() && hello[0] == payload_type::control ? read_hello(as_text(hello.subspan(1)))
                                                                    : std::nullopt;
    if (!read) {
      log()->warn("Dropping a message from guest {} under the invite key: only a hello comes so", frame->guest_id);
      return;
    }
    return take_hello(loop, frame->guest_id, std::move(*read), std::move(sealing));
  }
  if (plaintext->empty()) return;
  const std::uint8_t type = (*plaintext)[0];
  const std::string_view content = as_text(std::span<const std::uint8_t>(*plaintext).subspan(1));
  if (auto input = read_counted_input(*plaintext)) {
    // A number not above the last one taken is a piece sent again.
    if (input->count <= seen->second.last) {
      log()->warn("Dropping input from guest {} numbered {}, not above the last one taken", frame->guest_id,
                  input->count);
      return;
    }
    seen->second.last = input->count;
    write_guest_input(loop, frame->guest_id, seen->second.exchange_key, input->bytes, input->submitted, stop);
    return;
  }
  if (type == payload_type::terminal_input || type == payload_type::terminal_input_submitted) {
    log()->warn("Dropping unnumbered input from guest {}: it could be sent again", frame->guest_id);
    return;
  }
  if (type == payload_type::control) {
    if (is_request_write(content)) take_write_request(loop, frame->guest_id, seen->second, frame->sealed);
    return;
  }
  log()->warn("Unknown prefix 0x{:02x} in decrypted guest binary from {}", type, frame->guest_id);
}

}  // namespace quaverlin::sharing
