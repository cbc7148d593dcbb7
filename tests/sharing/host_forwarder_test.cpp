// A share's state forwarder that falls behind the event bus while the
// share's queue is full: what it missed cannot be sent again, so the share
// ends, as a stop ends it: its guests are told, rather than being left with a
// view that no longer changes, and the host no longer lists it. A share's
// terminal forwarder: which terminals it passes on, and what becomes of the
// output its guests missed while the relay took nothing.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/terminal_output.hpp"
#include "sharing/share_fixture.hpp"
#include "sharing/share_frames.hpp"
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

// A share's terminal forwarder over the application's terminal streams, and
// what its guests make of the frames it queues: the terminal bytes, and the
// control messages, in order.
struct ForwardedTerminal {
  explicit ForwardedTerminal(std::size_t queue_capacity = OutboundQueue::kCapacity)
      : outbound(std::make_shared<OutboundQueue>(wake, queue_capacity)),
        forwarder([this](std::stop_token stop) { run_share_terminal_forwarder(emitter, "S", keys, outbound, stop); }) {}
  ~ForwardedTerminal() { forwarder.stop_and_join(); }

  // Takes what the share queued until `done` holds or `limit` passes.
  bool receive_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto seen = wake->seen();
      while (auto message = outbound->try_take()) {
        if (!message->binary || message->data.empty()) continue;
        auto opened = open_epoch_frame(keys->epoch(), as_bytes(message->data));
        if (!opened) continue;
        const auto type = static_cast<std::uint8_t>(message->data[0]);
        if (type == frame_type::terminal_output) terminal += as_text(*opened);
        if (type == frame_type::control) controls.emplace_back(as_text(*opened));
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      wake->wait(seen, deadline, {});
    }
  }
  bool receive(std::string_view text, std::chrono::milliseconds limit = 20s) {
    return receive_until([&] { return terminal.find(text) != std::string::npos; }, limit);
  }
  // Until the forwarder follows `stream`: its output from then on reaches the
  // guests (what came before the forwarder did is not theirs to see).
  void follow(events::TerminalStream& stream) {
    do stream.append("sync\n");
    while (!receive("sync\n", 200ms));
  }

  events::EventEmitter emitter;
  std::shared_ptr<HostShareKeys> keys = std::make_shared<HostShareKeys>(generate_invite_token());
  std::shared_ptr<Wakeup> wake = std::make_shared<Wakeup>();
  std::shared_ptr<OutboundQueue> outbound;
  std::string terminal;
  std::vector<std::string> controls;
  ShareTask forwarder;
};

// The guests share the session's own terminal: the host's Shell tab and a
// guest agent beside it stay the host's, their output and their end too.
TEST(ShareTerminalForwarder, OnlyTheSessionsOwnTerminalReachesTheGuests) {
  ForwardedTerminal share;
  auto& hub = share.emitter.terminal_output();
  auto shell = hub.open("S::shell:1");
  auto guest_agent = hub.open("S::guest:k1");
  auto agent = hub.open("S");
  share.follow(*agent);
  shell->append("SECRET-shell\n");
  shell->close("{}");
  guest_agent->append("SECRET-guest\n");
  guest_agent->close("{}");
  agent->append("agent-1\n");
  ASSERT_TRUE(share.receive("agent-1\n"));
  // A pass over the streams that starts after the one above took agent-1
  // meets the others' output and ends, if it is forwarded at all.
  agent->append("agent-2\n");
  agent->close("{}");
  ASSERT_TRUE(share.receive_until([&] { return share.terminal.ends_with("agent-2\n") && !share.controls.empty(); }));
  EXPECT_EQ(share.terminal.find("SECRET"), std::string::npos) << share.terminal;
  EXPECT_EQ(share.controls, std::vector<std::string>{R"({"type":"PtyExit"})"});
}

// While the relay takes nothing, the host's terminal runs on (the share
// never holds it back), and the output its guests missed meanwhile does not
// reach them as a silent hole, mid-line: their view starts over (a terminal
// reset) from the stream's newest lines, and goes on from there.
TEST(ShareTerminalForwarder, OutputTheGuestsMissedStartsTheirViewOverAndNeverHoldsTheHostsTerminal) {
  ForwardedTerminal share(/*queue_capacity=*/1);
  auto stream = share.emitter.terminal_output().open("S");
  share.follow(*stream);
  // The relay is away: the queue is full, and the forwarder waits for room
  // with at most one frame of what follows taken.
  ASSERT_TRUE(share.outbound->send(WsMessage::text("earlier")));
  constexpr std::size_t kLine = 16;
  const auto lines = [](std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t n = from; n < from + count; ++n) out += fmt::format("{:015d}\n", n);
    return out;
  };
  const std::size_t ring_lines = events::TerminalStream::kCapacity / kLine;
  stream->append(lines(0, ring_lines));
  EXPECT_TRUE(stream->has_room(events::TerminalStream::kCapacity / 4))
      << "the host's terminal waits for a share whose relay is away";
  stream->append(lines(ring_lines, ring_lines / 4));
  stream->append("END\n");
  ASSERT_EQ(share.outbound->try_take()->data, "earlier");
  ASSERT_TRUE(share.receive_until([&] { return share.terminal.ends_with("END\n"); }))
      << share.terminal.substr(share.terminal.size() - std::min<std::size_t>(share.terminal.size(), 200));

  // Each start of the view (a reset) is followed by whole lines, each one
  // after the one before it; only the line a reset cuts off may be short.
  std::vector<std::string_view> views;
  for (std::string_view rest = share.terminal;;) {
    const auto reset = rest.find("\x1b" "c");
    views.push_back(rest.substr(0, reset));
    if (reset == std::string_view::npos) break;
    rest.remove_prefix(reset + 2);
  }
  const std::size_t resets = views.size() - 1;
  std::optional<std::size_t> last;
  for (std::size_t v = 0; v < views.size(); ++v) {
    std::optional<std::size_t> before;
    for (std::string_view rest = views[v]; !rest.empty();) {
      const auto end = rest.find('\n');
      if (end == std::string_view::npos) {
        ASSERT_LT(v + 1, views.size()) << "the output ends mid-line";
        break;
      }
      const std::string_view line = rest.substr(0, end + 1);
      rest.remove_prefix(line.size());
      if (line == "sync\n" || line == "END\n") continue;
      ASSERT_EQ(line.size(), kLine) << "lines missed without the view starting over: " << line;
      const std::size_t n = std::stoul(std::string(line));
      if (before) {
        ASSERT_EQ(n, *before + 1) << "lines missed without the view starting over";
      }
      before = n;
    }
    if (before) last = before;
  }
  EXPECT_GE(resets, 1u);
  EXPECT_EQ(last, ring_lines + ring_lines / 4 - 1);
}

}  // namespace
}  // namespace quaverlin::sharing
