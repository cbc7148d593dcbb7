// A share's state forwarder that falls behind the event bus while the
// share's queue is full: what it missed cannot be sent again, so the guests
// are told the share ended, as a stop tells them, rather than being left with
// a view that no longer changes.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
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
  ShareTask forwarder([receiver, keys, outbound](std::stop_token stop) {
    run_share_state_forwarder(std::move(*receiver), "s1", keys, outbound, stop);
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
}

}  // namespace
}  // namespace quaverlin::sharing
