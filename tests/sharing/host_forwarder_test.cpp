// A share's state forwarder that falls behind the event bus while the
// share's queue is full: what it missed cannot be sent again, so the share
// ends, as a stop ends it: its guests are told, rather than being left with a
// view that no longer changes, and the host no longer lists it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "sharing/share_fixture.hpp"
#include "sharing/share_internals.hpp"

namespace quaverlin::sharing {
namespace {

using namespace std::chrono_literals;
namespace names = events::names;

TEST(ShareStateForwarder, FallingBehindTheBusEndsTheShareForItsGuestsInsteadOfFreezingThem) {
  events::EventEmitter emitter(/*bus_capacity=*/4);
  auto keys = std::make_shared<HostShareKeys>(generate_invite_token());
  auto outbound = std::make_shared<OutboundQueue>(std::make_shared<Wakeup>(), /*capacity=*/1);
  // A relay that takes nothing: the queue is full before the forwarder starts.
  ASSERT_TRUE(outbound->send(WsMessage::text("earlier")));

  auto receiver = std::make_shared<events::EventReceiver>(emitter.bus().subscribe());
  auto ends = std::make_shared<int>(0);
  ShareTask forwarder([receiver, keys, outbound, ends](std::stop_token stop) {
    run_share_state_forwarder(std::move(*receiver), "s1", keys, outbound, [ends] { ++*ends; }, stop);
  });
  // The forwarder can take this one at most and then waits for room, while
  // the other sessions' lines overwrite the bus's whole memory.
  emitter.emit_json(names::session_state_changed, R"({"sessionId":"s1","state":"running"})");
  for (int n = 0; n < 5; ++n) emitter.emit_json(names::session_log, R"({"sessionId":"other","log":"line"})");
  ASSERT_EQ(outbound->try_take()->data, "earlier");
  emitter.emit_json(names::session_state_changed, R"({"sessionId":"s1","state":"waiting"})");

  ASSERT_TRUE(forwarder.wait_for_end(10s)) << "the forwarder went on as if it had missed nothing";
  EXPECT_TRUE(outbound->closed()) << "the share stayed open to guests that get no more of its state";
  std::optional<WsMessage> last;
  while (auto message = outbound->try_take()) last = std::move(message);
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->binary);
  EXPECT_EQ(last->data, R"({"type":"SessionEnded"})");
  EXPECT_EQ(*ends, 1) << "the host was not asked to end its side of the share";
}

// A real share whose relay is away: nothing empties its queue, so its
// forwarder waits for room while the bus moves on past it, and finds it fell
// behind (at the latest once the relay is back and takes the queue).
TEST(ShareStateForwarder, AShareWhoseForwarderFellBehindEndsOnTheHostToo) {
  SharingTimings quick;
  quick.first_retry = 50ms;
  quick.max_retry = 200ms;
  testing::RelayStub relay(testing::relay_authority_dir());
  testing::ShareEnd host(relay.url(), quick);
  auto& sharing = *host.sharing;
  auto& bus = host.app.state().events();
  const auto shared = [&] {
    auto invite = sharing.share_session("s1", "jwt");
    return invite ? std::string("ok") : invite.error().display();
  };
  ASSERT_EQ(shared(), "ok");
  relay.stop();
  // Each size that finds room takes a place in the queue, until none is left.
  for (std::size_t n = 0; n < 8 * OutboundQueue::kCapacity && sharing.send_terminal_size("s1", 80, 24); ++n) {
  }
  bus.emit_json(names::session_state_changed, R"({"sessionId":"s1","state":"running"})");
  for (std::size_t n = 0; n < 2 * events::EventBus::kCapacity; ++n) {
    bus.emit_json(names::session_log, R"({"sessionId":"other","log":"line"})");
  }
  relay.start();

  const auto is_end = [](const testing::RecordingView::Seen& seen) { return seen.event == names::sharing_ended; };
  ASSERT_TRUE(host.view->wait_for(is_end)) << "the host was not told the share ended";
  EXPECT_FALSE(sharing.is_shared("s1"));
  const auto size = sharing.send_terminal_size("s1", 80, 24);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().display(), "Not found: Session is not shared");
  ASSERT_EQ(shared(), "ok") << "the session cannot be shared again";
  ASSERT_TRUE(sharing.revoke_share("s1"));

  // The view is sent events in order: once the second share's end is there,
  // so is everything before it.
  std::size_t ends = 0;
  ASSERT_TRUE(host.view->wait_for([&](const testing::RecordingView::Seen& seen) {
    return is_end(seen) && ++ends == 2;
  }));
  std::vector<std::string> told;
  for (const auto& seen : host.view->seen()) {
    if (seen.event == names::sharing_started || is_end(seen)) told.push_back(seen.event);
  }
  const std::vector<std::string> each_ends_once = {"sharing:started", "sharing:ended", "sharing:started",
                                                   "sharing:ended"};
  EXPECT_EQ(told, each_ends_once);
}

}  // namespace
}  // namespace quaverlin::sharing
