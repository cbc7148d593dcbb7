// The host's relay loop when the relay keeps refusing its registration: each
// refusal waits twice as long as the one before, up to the longest wait, and
// the waits start over once a registration is taken. The waits are read from
// the loop's own warnings, never measured. And the loop letting in guests
// that say hello without end, and those whose hello comes under the invite a
// kick replaced.

#include <algorithm>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/event_capture.hpp"
#include "events/event_emitter.hpp"
#include "json/value.hpp"
#include "records/record.hpp"
#include "sharing/share_fixture.hpp"
#include "sharing/share_frames.hpp"
#include "sharing/share_internals.hpp"

namespace quaverlin::sharing::testing {
namespace {

using namespace std::chrono_literals;

// The wait each refused registration announced, in order.
std::vector<std::string> refusal_waits(const events::testing::LogCapture& log) {
  std::vector<std::string> waits;
  for (const auto& line : log.lines()) {
    if (line.message.find("re-register rejected") == std::string::npos) continue;
    const auto at = line.message.rfind("(retrying in ");
    if (at == std::string::npos) {
      waits.emplace_back("?");
      continue;
    }
    const auto from = at + std::string_view("(retrying in ").size();
    waits.push_back(line.message.substr(from, line.message.find(')', from) - from));
  }
  return waits;
}

std::vector<std::string> wait_for_refusals(const events::testing::LogCapture& log, std::size_t count) {
  for (int i = 0; i < 2000 && refusal_waits(log).size() < count; ++i) std::this_thread::sleep_for(10ms);
  return refusal_waits(log);
}

TEST(HostRelayLoop, RefusedRegistrationsWaitLongerEachTimeAndStartOverOnceOneIsTaken) {
  events::testing::LogCapture log;
  RelayStub relay(relay_authority_dir());
  SharingTimings quick;
  quick.first_retry = 20ms;
  quick.max_retry = 80ms;
  ShareEnd host(relay.url(), quick);
  const auto shared = host.invoke("share_session", R"({"sessionId":"s-b","jwt":"j"})");
  ASSERT_TRUE(shared.ok) << shared.json;
  ASSERT_EQ(relay.registrations(), 1u);

  relay.refuse_registrations(true);
  relay.drop_hosts();
  auto waits = wait_for_refusals(log, 5);
  ASSERT_GE(waits.size(), 5u);
  waits.resize(5);
  EXPECT_EQ(waits, (std::vector<std::string>{"20ms", "40ms", "80ms", "80ms", "80ms"}));

  relay.refuse_registrations(false);
  for (int i = 0; i < 2000 && relay.registrations() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relay.registrations(), 2u);
  // Each refusal is logged before the next registration is sent.
  const std::size_t refused = refusal_waits(log).size();

  relay.refuse_registrations(true);
  relay.drop_hosts();
  waits = wait_for_refusals(log, refused + 1);
  ASSERT_GT(waits.size(), refused);
  EXPECT_EQ(waits[refused], "20ms") << "the waits did not start over after the registration was taken";
}

// Any holder of the invite can join and say hello over and over, under a new
// guest id each time, and each guest let in is sent the scroll-back: the host
// lets in no more while its queue holds much past the bound, the others wait
// their turn (one hello per id, the oldest dropped past a bound), and its
// memory stays bounded. Once the queue has gone out, the waiting are let in.
TEST(HostRelayLoop, HellosWithoutEndQueueABoundedNumberOfScrollbacks) {
  events::EventEmitter emitter;
  HostLoopContext loop;
  loop.events = &emitter;
  loop.session_id = "s-a";
  loop.hosts = std::make_shared<SharingService::HostShares>();
  loop.hosts->entries["s-a"].session_id = "s-a";
  loop.keys = std::make_shared<HostShareKeys>(generate_invite_token());
  loop.wake = std::make_shared<Wakeup>();
  loop.outbound = std::make_shared<OutboundQueue>(loop.wake);
  const std::string scrollback(256 * 1024, 'x');
  loop.hooks.load_scrollback = [&](std::string_view) -> Result<std::string> { return scrollback; };
  const auto key = loop.keys->invite().key;
  const ExchangeKeyPair pair;
  // As the relay hands the host a guest's hello.
  const auto hello = [&](const std::string& id) {
    const auto text = static_cast<char>(payload_type::control) +
                      records::to_json(GuestHello{"Hello", id, lower_hex(pair.public_key())});
    const Bytes plaintext(text.begin(), text.end());
    handle_share_guest_frame(loop, prefix_guest_id(id, seal_guest_payload(*key, id, plaintext)), {});
  };
  const auto listed = [&](const std::string& id) {
    std::shared_lock lock(loop.hosts->mutex);
    return loop.hosts->entries.at("s-a").guests.contains(id);
  };

  std::size_t most = 0;
  for (int n = 1; n <= 200; ++n) {
    hello("g" + std::to_string(n));
    most = std::max(most, loop.outbound->past_bound_bytes());
  }
  EXPECT_LT(most, kAdmissionBacklog + 2 * scrollback.size()) << "the host queued a scroll-back for every hello";
  EXPECT_LE(loop.waiting_hellos.size(), HostLoopContext::kWaitingHellos);

  // The relay takes the queue, round after round.
  for (int round = 0; round < 1000 && !loop.waiting_hellos.empty(); ++round) {
    while (loop.outbound->try_take()) {
    }
    admit_waiting_guests(loop);
  }
  EXPECT_TRUE(loop.waiting_hellos.empty());
  EXPECT_TRUE(listed("g1"));
  EXPECT_TRUE(listed("g200")) << "a waiting guest was never let in";
  EXPECT_FALSE(listed("g100")) << "no hello was dropped";
}

// Hellos caught in a kick: one that waits its turn while the queue holds a
// scroll-back, and one the relay let in under the old invite that comes
// after the kick. Each guest is let in with a grant sealed under the invite
// it holds, which gives it the new one, and its scroll-back comes under
// that; the kicked guest, under a key of its own or another, is not let in
// again under the invite its kick replaced, nor is a guest the relay let in
// only after the kick.
TEST(HostRelayLoop, HellosCaughtInAKickAreLetInUnderTheInviteTheyHold) {
  events::EventEmitter emitter;
  HostLoopContext loop;
  loop.events = &emitter;
  loop.session_id = "s-k";
  loop.hosts = std::make_shared<SharingService::HostShares>();
  loop.hosts->entries["s-k"].session_id = "s-k";
  loop.keys = std::make_shared<HostShareKeys>(generate_invite_token());
  loop.registered_invite = loop.keys->invite().key;
  loop.wake = std::make_shared<Wakeup>();
  loop.outbound = std::make_shared<OutboundQueue>(loop.wake);
  const std::string scrollback(kAdmissionBacklog, 'x');
  loop.hooks.load_scrollback = [&](std::string_view) -> Result<std::string> { return scrollback; };
  const auto old_invite = loop.keys->invite();
  std::map<std::string, ExchangeKeyPair> pairs;
  const auto joined = [&](const std::string& id) {
    handle_share_relay_message(loop,
                               records::to_json(json::Value(json::Object{{"type", "GuestJoined"}, {"guest_id", id}})));
  };
  const auto hello = [&](const std::string& id, const ExchangeKeyPair& pair) {
    const auto text = static_cast<char>(payload_type::control) +
                      records::to_json(GuestHello{"Hello", id, lower_hex(pair.public_key())});
    const Bytes plaintext(text.begin(), text.end());
    handle_share_guest_frame(loop, prefix_guest_id(id, seal_guest_payload(*old_invite.key, id, plaintext)), {});
  };
  const auto listed = [&](const std::string& id) {
    std::shared_lock lock(loop.hosts->mutex);
    return loop.hosts->entries.at("s-k").guests.contains(id);
  };

  for (const std::string id : {"kicked", "waiting", "on-its-way", "after"}) pairs[id];
  joined("kicked");
  hello("kicked", pairs["kicked"]);
  ASSERT_TRUE(listed("kicked"));
  joined("waiting");
  hello("waiting", pairs["waiting"]);
  joined("on-its-way");
  ASSERT_FALSE(listed("waiting")) << "no scroll-back held the waiting guest back";

  // The kick, as kick_guest makes it.
  std::array<std::uint8_t, 32> kicked_key{};
  {
    std::unique_lock lock(loop.hosts->mutex);
    auto& guests = loop.hosts->entries.at("s-k").guests;
    kicked_key = guests.at("kicked").exchange_key;
    guests.erase("kicked");
    loop.keys->commit_epoch(loop.keys->prepare_epoch());
    (void)loop.keys->next_invite("kicked", kicked_key);
  }
  const auto new_invite = loop.keys->invite();
  // The relay, registered under the new invite, lets in someone with the old one.
  loop.registered_invite = new_invite.key;
  joined("after");
  hello("on-its-way", pairs["on-its-way"]);
  hello("kicked", pairs["kicked"]);
  hello("kicked", ExchangeKeyPair{});
  hello("after", pairs["after"]);

  // The relay takes the queue, round after round.
  std::map<std::string, std::vector<Bytes>> directed;
  for (int round = 0; round < 100; ++round) {
    while (auto message = loop.outbound->try_take()) {
      const auto bytes = as_bytes(message->data);
      if (bytes.empty() || bytes[0] != frame_type::directed) continue;
      auto frame = split_guest_frame(bytes.subspan(1));
      ASSERT_TRUE(frame);
      directed[frame->guest_id].emplace_back(frame->sealed.begin(), frame->sealed.end());
    }
    admit_waiting_guests(loop);
  }
  for (const std::string id : {"waiting", "on-its-way"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(listed(id));
    ASSERT_GE(directed[id].size(), 2u);
    // As the guest reads them: the grant under the invite it holds, then the
    // scroll-back under the one the grant gave it.
    auto grant = open_directed_payload(*old_invite.key, id, directed[id].front());
    ASSERT_TRUE(grant) << "the guest cannot open its grant";
    auto keys = open_key_grant(pairs[id], id, as_text(std::span<const std::uint8_t>(*grant).subspan(1)));
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->invite, new_invite.token);
    std::size_t replayed = 0;
    const auto taken_key = derive_share_session_key(keys->invite);
    for (std::size_t i = 1; i < directed[id].size(); ++i) {
      auto piece = open_directed_payload(*taken_key, id, directed[id][i]);
      ASSERT_TRUE(piece) << "piece " << i;
      ASSERT_EQ((*piece)[0], payload_type::terminal_replay);
      replayed += piece->size() - 1;
    }
    EXPECT_EQ(replayed, scrollback.size());
  }
  EXPECT_FALSE(listed("kicked")) << "the kicked guest was let in again under the old invite";
  EXPECT_FALSE(listed("after")) << "a guest the relay let in after the kick came in under the old invite";
  EXPECT_FALSE(directed.contains("after"));
}


// The kicked guest may hold more relay connections than the one the host
// lists: joined with the same link and kept silent. Under the invite its
// kick replaced, the host lets in only a hello of a guest the relay reported
// joined shortly before the kick (its hello was on its way), listed and
// announced as any guest; not one reported long before, nor one reported
// after the kick while the relay was still registered under the old invite.
TEST(HostRelayLoop, AnInviteAKickReplacedLetsInOnlyGuestsThatJoinedJustBeforeTheKick) {
  events::EventEmitter emitter;
  const auto view = std::make_shared<RecordingView>();
  emitter.attach_web_view(view);
  // The share's clock, moved by the test alone.
  auto now = HostShareKeys::Clock::time_point{} + std::chrono::hours(1);
  HostLoopContext loop;
  loop.events = &emitter;
  loop.session_id = "s-j";
  loop.hosts = std::make_shared<SharingService::HostShares>();
  loop.hosts->entries["s-j"].session_id = "s-j";
  loop.keys = std::make_shared<HostShareKeys>(generate_invite_token(), [&now] { return now; });
  loop.registered_invite = loop.keys->invite().key;
  loop.wake = std::make_shared<Wakeup>();
  loop.outbound = std::make_shared<OutboundQueue>(loop.wake);
  const auto old_invite = loop.keys->invite();
  std::map<std::string, ExchangeKeyPair> pairs;
  const auto joined = [&](const std::string& id) {
    handle_share_relay_message(loop,
                               records::to_json(json::Value(json::Object{{"type", "GuestJoined"}, {"guest_id", id}})));
  };
  const auto hello = [&](const std::string& id) {
    const auto text = static_cast<char>(payload_type::control) +
                      records::to_json(GuestHello{"Hello", id, lower_hex(pairs[id].public_key())});
    const Bytes plaintext(text.begin(), text.end());
    handle_share_guest_frame(loop, prefix_guest_id(id, seal_guest_payload(*old_invite.key, id, plaintext)), {});
  };
  const auto listed = [&](const std::string& id) {
    std::shared_lock lock(loop.hosts->mutex);
    return loop.hosts->entries.at("s-j").guests.contains(id);
  };

  // The guests the relay reports, in the order it reports them: how long
  // before the kick (none: after it, before the relay is registered anew).
  struct Case {
    std::string id;
    std::optional<std::chrono::milliseconds> before_kick;
    bool let_in;
  };
  const std::vector<Case> cases = {
      {"silent", 11s, false},
      {"at-the-edge", kHelloOnItsWayBeforeKick, true},
      {"on-its-way", 2s, true},
      {"between", std::nullopt, false},
  };
  const auto kick_at = now + 20s;

  joined("kicked");
  hello("kicked");
  ASSERT_TRUE(listed("kicked"));
  for (const auto& c : cases) {
    if (!c.before_kick) continue;
    now = kick_at - *c.before_kick;
    joined(c.id);
  }
  now = kick_at;
  {
    std::unique_lock lock(loop.hosts->mutex);
    auto& guests = loop.hosts->entries.at("s-j").guests;
    const auto kicked_key = guests.at("kicked").exchange_key;
    guests.erase("kicked");
    loop.keys->commit_epoch(loop.keys->prepare_epoch());
    (void)loop.keys->next_invite("kicked", kicked_key);
  }
  const auto new_invite = loop.keys->invite();
  now += 500ms;
  for (const auto& c : cases) {
    if (!c.before_kick) joined(c.id);
  }
  // The relay takes the register-again marker and registers anew.
  loop.registered_invite = new_invite.key;
  now += 1s;
  for (const auto& c : cases) hello(c.id);

  std::map<std::string, std::vector<Bytes>> directed;
  while (auto message = loop.outbound->try_take()) {
    const auto bytes = as_bytes(message->data);
    if (bytes.empty() || bytes[0] != frame_type::directed) continue;
    auto frame = split_guest_frame(bytes.subspan(1));
    ASSERT_TRUE(frame);
    directed[frame->guest_id].emplace_back(frame->sealed.begin(), frame->sealed.end());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(listed(c.id), c.let_in);
    if (!c.let_in) {
      EXPECT_FALSE(directed.contains(c.id)) << "a grant was queued for a guest the host does not let in";
      continue;
    }
    ASSERT_FALSE(directed[c.id].empty());
    auto grant = open_directed_payload(*old_invite.key, c.id, directed[c.id].front());
    ASSERT_TRUE(grant) << "the guest cannot open its grant";
    auto keys = open_key_grant(pairs[c.id], c.id, as_text(std::span<const std::uint8_t>(*grant).subspan(1)));
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->epoch.epoch, loop.keys->epoch().epoch);
    // The host's list shows it, as any guest that joins.
    EXPECT_TRUE(view->wait_for([&](const RecordingView::Seen& seen) {
      return seen.event == "sharing:guest_joined" && seen.payload.find('"' + c.id + '"') != std::string::npos;
    }));
  }
  emitter.detach_web_view();
}

}  // namespace
}  // namespace quaverlin::sharing::testing
