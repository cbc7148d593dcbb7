// A share's state forwarder that falls behind the event bus, or finds the
// share's queue full (the relay is away or slow): it never waits for room,
// holds its frames back a while, and past that, or past a hole in what it
// read of the bus, starts its guests' state over from what it keeps of it;
// the share goes on. A share's terminal forwarder: which terminals it passes
// on, and what becomes of the output its guests missed while the relay took
// nothing.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/terminal_output.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "sharing/share_fixture.hpp"
#include "sharing/share_frames.hpp"
#include "sharing/share_internals.hpp"

namespace quaverlin::sharing {
namespace {

using namespace std::chrono_literals;
namespace names = events::names;

// What a guest makes of the state messages it is sent, in order: its log
// lines (as JSON text) and the session's state; with each message's type.
struct GuestSide {
  std::vector<std::string> logs;
  std::string state;
  std::vector<std::string> types;

  void take(std::string_view text) {
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << text;
    const json::Value* type = parsed->find("type");
    ASSERT_TRUE(type != nullptr && type->is_string()) << text;
    types.push_back(type->as_string());
    if (type->as_string() == "LogSnapshot") {
      logs.clear();
      for (const auto& line : parsed->find("logs")->as_array()) logs.push_back(json::to_string(line));
    } else if (type->as_string() == "LogAppend") {
      logs.push_back(json::to_string(*parsed->find("line")));
    } else if (type->as_string() == "StateChanged") {
      state = parsed->find("state")->as_string();
    }
  }
};

// A share's state forwarder on its own, and the relay side of its queue.
struct ForwardedState {
  explicit ForwardedState(std::size_t bus_capacity = events::EventBus::kCapacity)
      : emitter(bus_capacity), receiver(std::make_shared<events::EventReceiver>(emitter.bus().subscribe())) {
    // A relay that takes nothing yet: the queue is full before the forwarder starts.
    EXPECT_TRUE(outbound->send(WsMessage::text("earlier")));
  }
  ~ForwardedState() {
    if (forwarder) forwarder->stop_and_join();
  }

  void start() {
    forwarder = std::make_unique<ShareTask>(
        [receiver = receiver, keys = keys, outbound = outbound, mirror = mirror](std::stop_token stop) {
          run_share_state_forwarder(std::move(*receiver), "s1", keys, outbound, mirror, stop);
        });
  }
  void log(const std::string& session_id, const std::string& line) {
    emitter.emit_json(names::session_log, R"({"sessionId":")" + session_id + R"(","log":")" + line + R"("})");
  }
  void state(const std::string& state) {
    emitter.emit_json(names::session_state_changed, R"({"sessionId":"s1","state":")" + state + R"("})");
  }
  // Until the forwarder has read every line and the state: what it keeps of them shows.
  bool read_all(std::size_t lines, const std::string& state) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mirror->mutex);
        if (mirror->lines.size() == lines && mirror->state && mirror->state->find(state) != std::string::npos) {
          return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Takes the queue as the relay would until `done` holds for the guest, or
  // the queue is closed and empty.
  bool relay_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const auto seen = wake->seen();
      while (auto message = outbound->try_take()) {
        if (!message->binary) {
          texts.push_back(message->data);
          continue;
        }
        auto opened = open_epoch_frame(keys->epoch(), as_bytes(message->data));
        EXPECT_TRUE(opened);
        if (opened) guest.take(as_text(*opened));
      }
      if (done()) return true;
      if (outbound->closed() || std::chrono::steady_clock::now() >= deadline) return false;
      wake->wait(seen, deadline, {});
    }
  }

  events::EventEmitter emitter;
  std::shared_ptr<events::EventReceiver> receiver;
  std::shared_ptr<HostShareKeys> keys = std::make_shared<HostShareKeys>(generate_invite_token());
  std::shared_ptr<Wakeup> wake = std::make_shared<Wakeup>();
  std::shared_ptr<OutboundQueue> outbound = std::make_shared<OutboundQueue>(wake, /*capacity=*/1);
  std::shared_ptr<ShareStateMirror> mirror = std::make_shared<ShareStateMirror>();
  std::unique_ptr<ShareTask> forwarder;
  GuestSide guest;
  std::vector<std::string> texts;
};

// What was lost on the bus is nowhere to be read again: the guests' state
// starts over from what the forwarder keeps (the log since, the newest
// state), and the share stays open to them.
TEST(ShareStateForwarder, FallingBehindTheBusStartsTheGuestsStateOverInsteadOfEndingTheShare) {
  ForwardedState share(/*bus_capacity=*/4);
  // The bus runs past what it holds before the forwarder reads a thing.
  share.log("s1", "lost");
  share.state("running");
  for (int n = 0; n < 5; ++n) share.log("other", "line");
  share.start();
  share.log("s1", "kept");
  share.state("waiting");

  ASSERT_TRUE(share.relay_until([&] {
    return share.guest.state == "waiting" && share.guest.logs == std::vector<std::string>{R"("kept")"};
  })) << "the guests' state did not start over; the relay was sent " << share.texts.size() << " texts";
  EXPECT_FALSE(share.outbound->closed()) << "the share was closed to its guests";
  EXPECT_EQ(share.texts, std::vector<std::string>{"earlier"});
  EXPECT_EQ(share.guest.types.front(), "LogSnapshot");
  EXPECT_FALSE(share.forwarder->wait_for_end(0ms)) << "the forwarder ended";
}

// While the queue is full the forwarder holds its frames back and sends them
// in order, each once; past what it holds back it drops them, and its
// guests' state starts over from what it keeps once there is room.
TEST(ShareStateForwarder, FramesThatFindNoRoomWaitTheirTurnOrTheGuestsStateStartsOver) {
  struct Case {
    std::size_t lines;
    bool starts_over;
  };
  for (const Case c : {Case{5, false}, Case{kHeldStateFrames + 44, true}}) {
    SCOPED_TRACE(c.lines);
    ForwardedState share;
    share.start();
    std::vector<std::string> expected;
    for (std::size_t n = 0; n < c.lines; ++n) {
      share.log("s1", "line-" + std::to_string(n));
      share.log("other", "not theirs");
      expected.push_back("\"line-" + std::to_string(n) + "\"");
    }
    share.state("waiting");
    ASSERT_TRUE(share.read_all(c.lines, "waiting")) << "the forwarder did not read on while the queue was full";

    ASSERT_TRUE(share.relay_until([&] { return share.guest.state == "waiting" && share.guest.logs == expected; }))
        << share.guest.logs.size() << " lines";
    EXPECT_FALSE(share.outbound->closed());
    const bool started_over = std::ranges::find(share.guest.types, "LogSnapshot") != share.guest.types.end();
    EXPECT_EQ(started_over, c.starts_over);
    if (!c.starts_over) {
      EXPECT_EQ(share.guest.types.size(), c.lines + 1) << "a frame held back went twice";
    }
  }
}

// A real share and a guest while the relay is away: the session logs far
// more than the queue holds, and the bus moves on far past what it holds.
// Once the relay is back the share goes on under its invite, and the guest,
// joined again, holds the session's whole log, each line once, and its state.
TEST(ShareStateForwarder, AShareOutlivesARelayOutageAndItsGuestGetsWhatItMissed) {
  SharingTimings quick;
  quick.first_retry = 50ms;
  quick.max_retry = 200ms;
  testing::RelayStub relay(testing::relay_authority_dir());
  testing::ShareEnd host(relay.url(), quick);
  testing::ShareEnd guest(relay.url(), quick);
  auto& bus = host.app.state().events();
  auto invite = host.sharing->share_session("s1", "jwt");
  ASSERT_TRUE(invite) << invite.error().display();
  auto joined = guest.sharing->join_shared_session(invite->invite_code, invite->invite_token, "Ada", "jwt");
  ASSERT_TRUE(joined) << joined.error().display();
  const std::string local_id = joined->local_id;
  const auto let_in = [&](const testing::RecordingView::Seen& seen) {
    return seen.event == names::sharing_presence && seen.payload.find(local_id) != std::string::npos;
  };
  ASSERT_TRUE(guest.view->wait_for(let_in));
  std::vector<json::Value> expected{json::Value("before")};
  bus.emit_json(names::session_log, R"({"sessionId":"s1","log":"before"})");
  ASSERT_TRUE(guest.view->wait_for([&](const testing::RecordingView::Seen& seen) {
    return seen.event == names::session_log && seen.payload.find("before") != std::string::npos;
  }));

  // The forwarder is the bus's only reader here: once the bus holds nothing,
  // it has read everything.
  ASSERT_EQ(bus.bus().receiver_count(), 1u);
  const auto bus_read = [&] {
    for (int i = 0; i < 2000; ++i) {
      if (bus.bus().held_count() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  relay.stop();
  for (std::size_t n = 0; n < 2 * OutboundQueue::kCapacity + 100; ++n) {
    const std::string line = "line-" + std::to_string(n);
    bus.emit_json(names::session_log, R"({"sessionId":"s1","log":")" + line + R"("})");
    expected.emplace_back(line);
  }
  bus.emit_json(names::session_state_changed, R"({"sessionId":"s1","state":"working"})");
  const bool read_on = bus_read();
  EXPECT_TRUE(read_on) << "the share's forwarder stopped reading the bus while the relay was away";
  // Other sessions go on: far more than the bus holds.
  for (std::size_t n = 0; n < events::EventBus::kCapacity + 100; ++n) {
    bus.emit_json(names::session_log, R"({"sessionId":"other","log":"line"})");
  }
  if (read_on) {
    EXPECT_TRUE(bus_read());
  }
  guest.view->clear();
  relay.start();

  const auto ended = [](const testing::RecordingView::Seen& seen) { return seen.event == names::sharing_ended; };
  std::vector<json::Value> logs;
  for (int i = 0; i < 6000 && logs != expected && !std::ranges::any_of(host.view->seen(), ended); ++i) {
    std::this_thread::sleep_for(10ms);
    logs = guest.sharing->get_shared_session_logs(local_id).value_or(std::vector<json::Value>{});
  }
  EXPECT_FALSE(std::ranges::any_of(host.view->seen(), ended)) << "the relay's outage ended the share";
  EXPECT_TRUE(host.sharing->is_shared("s1"));
  ASSERT_EQ(logs.size(), expected.size());
  EXPECT_TRUE(logs == expected) << "the guest's log is not the session's";
  EXPECT_TRUE(guest.view->wait_for([&](const testing::RecordingView::Seen& seen) {
    return seen.event == names::session_state_changed && seen.payload.find(local_id) != std::string::npos &&
           seen.payload.find("working") != std::string::npos;
  })) << "the guest was not sent the session's state";
  // Same invite, and the guest is let in again.
  ASSERT_TRUE(guest.view->wait_for(let_in));
  auto listed = host.sharing->list_shared_guests("s1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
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
