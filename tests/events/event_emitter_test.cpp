/*
 * Exercises the emitter end to end: events go in through the emit functions and are checked at the
 * web view double, at bus subscribers, on terminal streams and in the captured log. The web view
 * is handed events on a delivery thread, so tests wait on the double's counters before asserting,
 * while bus clients are drained directly after the emit call. Tests that need a full queue or a
 * delivery in progress hold the double, wait until the delivery thread is inside it, and emit more
 * after that. Absence is often proved by a later marker event that arrives without the unwanted
 * one before it.
 */
#include "events/event_emitter.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ostream>

#include "event_capture.hpp"
#include "events/event_name.hpp"
#include "events/payloads/sessions.hpp"
#include "events/pty_output.hpp"
#include "text/base64.hpp"
#include "support/param_names.hpp"

namespace quaverlin::events {
namespace {

using testing::LogCapture;
using testing::RecordingWebView;

// Ends in a space because the refused name is appended directly, both in the log messages and in
// the error text of check_event_name.
constexpr std::string_view kRefusal = "only alphanumeric, '-', '/', ':', '_' permitted for event names: ";

// Takes what is already queued without blocking, so it suits events whose emit call has returned.
// The loop ends at the first result that is not an event, whatever its kind, so a short list need
// not mean the queue was empty.
std::vector<WebRemoteEvent> drain(EventReceiver& receiver) {
  std::vector<WebRemoteEvent> out;
  for (auto r = receiver.try_recv(); r.is_event(); r = receiver.try_recv()) out.push_back(r.event());
  return out;
}

// Members are built in declaration order and destroyed in reverse, so the log capture exists
// before the emitter and outlives it, including whatever is logged while the emitter stops. The
// web view is created but not attached, which lets a test run headless or attach it to an emitter
// of its own.
struct EmitterTest : ::testing::Test {
  LogCapture logs;
  EventEmitter app;
  std::shared_ptr<RecordingWebView> web_view = std::make_shared<RecordingWebView>();
};

TEST_F(EmitterTest, EventReachesTheWebViewAndEveryClientAsOneJsonText) {
  app.attach_web_view(web_view);
  auto first = app.bus().subscribe();
  auto second = app.bus().subscribe();

  emit_event(app, "sessions:updated", payloads::SessionTitlePayload{"s1", "New title"});

  const WebRemoteEvent expected{"sessions:updated", R"({"session_id":"s1","title":"New title"})"};
  // Delivery happens on another thread, so this waits for the hand-over instead of reading the
  // list at once.
  EXPECT_EQ(web_view->wait_for(1), std::vector{expected});
  auto a = first.recv();
  auto b = second.recv();
  // Fatal on purpose: the event() calls below need results that hold an event.
  ASSERT_TRUE(a.is_event() && b.is_event());
  EXPECT_EQ(a.event(), expected);
  // Serialised once: both clients hold the very same entry.
  EXPECT_EQ(a.shared_event().get(), b.shared_event().get());
}

// An event with no subscriber is not kept on the bus for a later one, and the drop is logged at
// debug level, not as a warning. The web view's copy does not depend on there being clients.
TEST_F(EmitterTest, WithoutClientsTheWebViewStillGetsTheEventAndNothingIsQueued) {
  app.attach_web_view(web_view);
  emit_event(app, "themes:changed");

  EXPECT_EQ(web_view->wait_for(1), (std::vector<WebRemoteEvent>{{"themes:changed", "null"}}));
  EXPECT_EQ(app.bus().held_count(), 0u);
  auto debug = logs.lines_at(spdlog::level::debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].target, "quaverlin_lib::web_remote");
  EXPECT_EQ(debug[0].message,
            "emit_event: web_remote broadcast for themes:changed dropped "
            "(no live web-remote subscribers, receivers=0): channel closed");
}

// A missing payload becomes the JSON text null, not an empty string, so receivers can parse the
// payload in either case.
TEST_F(EmitterTest, EventWithoutPayloadPutsNullOnTheBus) {
  auto client = app.bus().subscribe();
  emit_event(app, "forge:tokens_changed");
  EXPECT_EQ(drain(client), (std::vector<WebRemoteEvent>{{"forge:tokens_changed", "null"}}));
}

// The space makes the name invalid for the web view, yet bus clients receive it unchanged.
// "good:name" is the marker: deliveries keep their order, so a list holding just the marker shows
// that the refused event was not handed over before it.
TEST_F(EmitterTest, RefusedNameSkipsTheWebViewButStillReachesClients) {
  app.attach_web_view(web_view);
  auto client = app.bus().subscribe();

  emit_event(app, "bad name", std::string("x"));
  emit_event(app, "good:name");

  EXPECT_EQ(web_view->wait_for(1), (std::vector<WebRemoteEvent>{{"good:name", "null"}}));
  EXPECT_EQ(drain(client), (std::vector<WebRemoteEvent>{{"bad name", "\"x\""}, {"good:name", "null"}}));
  // Read without waiting, unlike delivery failures, because the refusal is expected in the log by
  // the time emit_event returns.
  auto warnings = logs.lines_at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "quaverlin_lib::web_remote");
  EXPECT_EQ(warnings[0].message, "emit_event: app.emit(bad name) failed: " + std::string(kRefusal) + "bad name");
}

TEST_F(EmitterTest, WebViewFailureIsLoggedAndClientsStillReceive) {
  // The double records an event before it returns the failure, so wait_for(1) below still succeeds
  // for a failed delivery.
  web_view->fail_with("web view is gone");
  app.attach_web_view(web_view);
  auto client = app.bus().subscribe();

  emit_event(app, "session:workspace_changed");
  web_view->wait_for(1);

  EXPECT_EQ(drain(client).size(), 1u);
  // The failure is logged on the delivery thread, after the hand-over.
  auto warnings = logs.wait_for_lines_at(spdlog::level::warn, 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "emit_event: app.emit(session:workspace_changed) failed: web view is gone");
}

TEST_F(EmitterTest, StuckWebViewNeverHoldsUpEmittersAndDropsBeyondItsQueue) {
  // A separate emitter, because the queue must be small enough to overflow with a known count; the
  // bus keeps its usual capacity so the client misses nothing.
  EventEmitter small(EventBus::kCapacity, /*web_view_queue_capacity=*/4);
  small.attach_web_view(web_view);
  auto client = small.bus().subscribe();

  web_view->hold();
  emit_event(small, "n:0");
  // Without this wait n:0 could still occupy a queue slot when the loop starts, and the number of
  // drops would vary from run to run.
  web_view->wait_until_entered(1);  // the delivery thread is now stuck in the web view
  for (int n = 1; n < 100; ++n) emit_event(small, "n:" + std::to_string(n));

  EXPECT_EQ(drain(client).size(), 100u) << "clients are not held up by the web view";
  web_view->release();
  // What was dropped is told to the web view once, ahead of what was kept,
  // as a web-remote client is told; the clients got everything and no notice.
  const WebRemoteEvent missed{"web_remote:events_missed", R"({"missed":95})"};
  // n:0 is inside the web view, n:1 to n:4 fill the four slots, and n:5 to n:99 are dropped, which
  // gives the 95. Six deliveries follow: n:0, the notice, then the four kept events.
  std::vector<WebRemoteEvent> expected{{"n:0", "null"}, missed};
  for (int n = 1; n < 5; ++n) expected.push_back({"n:" + std::to_string(n), "null"});
  EXPECT_EQ(web_view->wait_for(expected.size()), expected);

  // A run of drops costs two warnings however long it is: one at the first dropped event, n:5, and
  // one with the total once the web view is told.
  auto warnings = logs.wait_for_lines_at(spdlog::level::warn, 2);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, "emit_event: app.emit(n:5) failed: web view delivery queue is full");
  EXPECT_EQ(warnings[1].message, "emit_event: web view missed 95 events while its delivery queue was full");

  // Caught up, nothing more is missed; a later run of drops has its own notice.
  emit_event(small, "after:0");
  expected.push_back({"after:0", "null"});
  EXPECT_EQ(web_view->wait_for(expected.size()), expected);
  web_view->hold();
  emit_event(small, "again:0");
  // The double counts entries over its whole life. Seven deliveries are complete here, so the
  // eighth entry is again:0 being held.
  web_view->wait_until_entered(expected.size() + 1);
  for (int n = 1; n < 7; ++n) emit_event(small, "again:" + std::to_string(n));
  web_view->release();
  // again:0 is in the web view, again:1 to again:4 are queued, and again:5 and again:6 are
  // dropped. The notice says 2, not 97, so the count starts afresh after it has been reported.
  expected.push_back({"again:0", "null"});
  expected.push_back({"web_remote:events_missed", R"({"missed":2})"});
  for (int n = 1; n < 5; ++n) expected.push_back({"again:" + std::to_string(n), "null"});
  EXPECT_EQ(web_view->wait_for(expected.size()), expected);
  // The client was drained before, so this counts after:0 and again:0 to again:6, including the
  // two the web view missed.
  EXPECT_EQ(drain(client).size(), 8u);
}

TEST_F(EmitterTest, DetachedWebViewGetsNothingMore) {
  app.attach_web_view(web_view);
  emit_event(app, "a:1");
  // Detaching drops events that are still queued, so a:1 must have been delivered before the
  // detach.
  web_view->wait_for(1);
  app.detach_web_view();
  emit_event(app, "a:2");
  auto second = std::make_shared<RecordingWebView>();
  app.attach_web_view(second);
  emit_event(app, "a:3");

  EXPECT_EQ(second->wait_for(1), (std::vector<WebRemoteEvent>{{"a:3", "null"}}));
  // wait_for returns the whole list, not just the first entry, so a size of one shows that neither
  // a:2 nor a:3 reached the detached view.
  EXPECT_EQ(web_view->wait_for(1).size(), 1u);
}

// The marker goes through emit_event and so reaches both sides. It shows that the client's
// subscription works and that the local event alone is absent from the bus.
TEST_F(EmitterTest, LocalEventReachesOnlyTheWebView) {
  app.attach_web_view(web_view);
  auto client = app.bus().subscribe();

  emit_local_event(app, "convex:device_id", std::string("device-1"));
  emit_event(app, "marker:done");

  EXPECT_EQ(web_view->wait_for(2),
            (std::vector<WebRemoteEvent>{{"convex:device_id", "\"device-1\""}, {"marker:done", "null"}}));
  EXPECT_EQ(drain(client), (std::vector<WebRemoteEvent>{{"marker:done", "null"}}));
}

// A local event has no bus copy to fall back on, so a refused name means it reaches nobody. The
// single warning, under the local events target, is the remaining trace of it.
TEST_F(EmitterTest, LocalEventWithRefusedNameIsLoggedOnceAndSentNowhere) {
  app.attach_web_view(web_view);
  auto client = app.bus().subscribe();

  emit_local_event(app, "share.link");
  emit_local_event(app, "marker:done");

  EXPECT_EQ(web_view->wait_for(1), (std::vector<WebRemoteEvent>{{"marker:done", "null"}}));
  EXPECT_TRUE(drain(client).empty());
  auto warnings = logs.lines_at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "quaverlin_lib::domain::local_events");
  EXPECT_EQ(warnings[0].message, "emit_local_event: app.emit(share.link) failed: " + std::string(kRefusal) + "share.link");
}

// The failure surfaces later on the delivery thread, yet the message must still carry the target
// and prefix of the function that queued the event. Both have to travel with the queued entry.
TEST_F(EmitterTest, LocalEventFailureInTheWebViewIsLoggedAsLocal) {
  web_view->fail_with("no window");
  app.attach_web_view(web_view);
  emit_local_event(app, "auth:ticket-received");
  web_view->wait_for(1);
  auto warnings = logs.wait_for_lines_at(spdlog::level::warn, 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "quaverlin_lib::domain::local_events");
  EXPECT_EQ(warnings[0].message, "emit_local_event: app.emit(auth:ticket-received) failed: no window");
}

// Having no web view attached is a normal state for a local event and not a failure, so no warning
// may appear.
TEST_F(EmitterTest, HeadlessLocalEventGoesNowhereQuietly) {
  auto client = app.bus().subscribe();
  emit_local_event(app, "sharing:session_ended");
  EXPECT_TRUE(drain(client).empty());
  EXPECT_TRUE(logs.lines_at(spdlog::level::warn).empty());
}

TEST_F(EmitterTest, EventsFromManyThreadsKeepEachThreadsOrderEverywhere) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  // The bus has room for all 4000 events because neither client reads until the emitting threads
  // have been joined; a smaller capacity could overrun them.
  EventEmitter wide(kThreads * kPerThread);
  wide.attach_web_view(web_view);
  auto a = wide.bus().subscribe();
  auto b = wide.bus().subscribe();

  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&wide, t] {
      for (int i = 0; i < kPerThread; ++i) emit_event(wide, "thread:" + std::to_string(t), i);
    });
  }
  for (auto& e : emitters) e.join();

  // Threads may interleave freely, but the events of one thread must arrive with payloads 0, 1, 2
  // and so on. The lambda returns void because gtest's fatal assertions need that, and a failure
  // leaves the lambda, not the test.
  auto check_order = [&](const std::vector<WebRemoteEvent>& seen) {
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    for (const auto& entry : seen) {
      // Skips the seven characters of "thread:", so "thread:3" gives index 3 into next.
      const auto t = std::stoi(entry.event.substr(7));
      ASSERT_EQ(entry.payload, std::to_string(next[t]++));
    }
  };
  check_order(drain(a));
  check_order(drain(b));
  check_order(web_view->wait_for(kThreads * kPerThread));
}

// Once detach returns, the caller may tear the web view down, so detach has to block while a
// delivery is running. a:2, still queued at that moment, is discarded.
TEST_F(EmitterTest, DetachWaitsForTheDeliveryInProgressAndDropsTheRest) {
  app.attach_web_view(web_view);
  web_view->hold();
  emit_event(app, "a:1");
  web_view->wait_until_entered(1);  // the delivery thread is inside the web view
  emit_event(app, "a:2");

  std::atomic<bool> detached = false;
  std::thread detacher([&] {
    app.detach_web_view();
    detached = true;
  });
  // Gives the detacher time to reach its wait. Detach runs on its own thread because this one has
  // to release the web view that detach is waiting for.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(detached) << "detach returned while the web view was still being handed an event";
  web_view->release();
  detacher.join();
  EXPECT_TRUE(detached);
  // Once detached, the emitter holds no reference to the web view.
  EXPECT_EQ(web_view.use_count(), 1);
  EXPECT_EQ(web_view->wait_for(1), (std::vector<WebRemoteEvent>{{"a:1", "null"}}));
}

// Here detach runs on the delivery thread itself, so waiting for the delivery in progress would
// mean waiting for itself forever. It must return at once and still stop later deliveries, whether
// those events were queued before the detach or emitted after it.
TEST_F(EmitterTest, AWebViewMayDetachItselfFromInsideADelivery) {
  struct SelfDetaching : WebViewSink {
    EventEmitter* app = nullptr;
    std::atomic<int> delivered = 0;
    Result<void> deliver(std::string_view, std::string_view) override {
      ++delivered;
      app->detach_web_view();
      return {};
    }
  };
  auto view = std::make_shared<SelfDetaching>();
  view->app = &app;
  app.attach_web_view(view);
  for (int i = 0; i < 10; ++i) emit_event(app, "a:" + std::to_string(i));
  for (int i = 0; i < 1000 && view->delivered == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The poll above ends at the first delivery; this pause gives a wrongly continued second one
  // time to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(view->delivered, 1);
}

// Unlike detach, destruction gives up after kStopWait, so a web view that hangs cannot block
// shutdown. The view is created outside the inner scope because the delivery thread may still be
// inside it after the emitter is gone.
TEST(EmitterStop, DestroyingTheEmitterWaitsOnlyBoundedlyForAHungWebView) {
  auto view = std::make_shared<RecordingWebView>();
  const auto started = std::chrono::steady_clock::now();
  {
    EventEmitter app;
    app.attach_web_view(view);
    view->hold();
    emit_event(app, "a:1");
    emit_event(app, "a:2");
    view->wait_until_entered(1);
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_LT(waited, EventEmitter::kStopWait + std::chrono::seconds(1));
  // The delivery thread outlives the emitter safely and ends with the web view.
  view->release();
  EXPECT_EQ(view->wait_for(1).size(), 1u);
  // The delivery thread keeps its own reference to the view, so a count back at one shows that the
  // thread has let go. The last check then cannot race with a late delivery of a:2.
  for (int i = 0; i < 1000 && view.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(view.use_count(), 1);
  EXPECT_EQ(view->wait_for(1).size(), 1u) << "events queued behind the hung one are dropped";
}

struct NameCase {
  std::string_view name;
  bool valid;
};

// gtest finds this by argument-dependent lookup and prints the name for a failing case instead of
// the struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class EventNameRule : public ::testing::TestWithParam<NameCase> {};

// The yes-or-no check and the one that returns an error must agree on each name, and the error
// text must end with the refused name.
TEST_P(EventNameRule, FollowsTheCharacterRule) {
  EXPECT_EQ(is_valid_event_name(GetParam().name), GetParam().valid) << GetParam().name;
  auto checked = check_event_name(GetParam().name);
  EXPECT_EQ(checked.has_value(), GetParam().valid);
  if (!checked) {
    EXPECT_EQ(checked.error().text(), std::string(kRefusal) + std::string(GetParam().name));
  }
}

// The rule follows Unicode letters and numbers, not just ASCII, and accepts an empty name.
// Malformed UTF-8 is refused. The literal with \xff is split in two because a following b would be
// read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Names, EventNameRule,
    ::testing::Values(NameCase{"sessions:updated", true}, NameCase{"update-available", true},
                      NameCase{"startup-migration:event", true}, NameCase{"a/b_c:d-e", true},
                      NameCase{"pty:data:0a1b2c3d4e5f6", true}, NameCase{"", true},
                      NameCase{"κατάσταση:αλλαγή", true},  // Greek letters
                      NameCase{"会话:更新", true},           // CJK letters
                      NameCase{"x²", true},                  // other number (No)
                      NameCase{"Ⅻ", true},                   // letter number (Nl)
                      NameCase{"٣", true},                   // Arabic-Indic digit (Nd)
                      NameCase{"a b", false}, NameCase{"a.b", false}, NameCase{"a\tb", false},
                      NameCase{"a+b", false}, NameCase{"a!b", false}, NameCase{"ok🙂", false},
                      NameCase{"a\xff" "b", false},  // not UTF-8
                      NameCase{"a\xc3", false}),
    [](const ::testing::TestParamInfo<NameCase>& info) {
      // gtest accepts just letters, digits and underscores in test names and needs them unique, so
      // the case's index is passed along with its text.
      const NameCase& c = info.param;
      return quaverlin::testing::case_name(info.index, c.name);
    });     // cut UTF-8 sequence

TEST(EventNames, IdNamesAppendTheIdDirectly) {
  EXPECT_EQ(pty_data_event_name("abc"), "pty:data:abc");
  EXPECT_EQ(pty_exit_event_name("abc"), "pty:exit:abc");
  EXPECT_EQ(recording_event_name("t1"), "recording:event:t1");
}

// Offsets count raw bytes, not base64 characters: "hi" starts at 0, the empty chunk sits at 2 and
// leaves the offset there, so the next chunk starts at 2 as well. An empty chunk still produces an
// event.
TEST(PtyOutput, BytesTravelToTheWebViewAsBase64WithTheirOffsetAndToTheStreamAsThemselves) {
  EventEmitter app;
  auto web_view = std::make_shared<testing::RecordingWebView>();
  app.attach_web_view(web_view);
  auto client = app.bus().subscribe();
  auto stream = app.terminal_output().open("s1");
  auto reader = stream->attach({});

  const std::vector<std::uint8_t> hi{'h', 'i'};
  emit_pty_output(app, *stream, hi);
  emit_pty_output(app, *stream, {});
  // All 256 byte values, so that zero bytes and bytes that are not valid text are covered on both
  // routes.
  std::vector<std::uint8_t> every(256);
  for (int b = 0; b < 256; ++b) every[b] = static_cast<std::uint8_t>(b);
  emit_pty_output(app, *stream, every);

  auto seen = web_view->wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  const std::string run = std::to_string(stream->run());
  EXPECT_EQ(seen[0], (WebRemoteEvent{"pty:data:s1", R"({"run":)" + run + R"(,"offset":0,"data":"aGk="})"}));
  EXPECT_EQ(seen[1], (WebRemoteEvent{"pty:data:s1", R"({"run":)" + run + R"(,"offset":2,"data":""})"}));
  EXPECT_EQ(seen[2].payload, R"({"run":)" + run + R"(,"offset":2,"data":")" +
                                 text::encode_base64(std::string(every.begin(), every.end())) + R"("})");

  // Web-remote clients get the bytes from the stream, with their offsets.
  EXPECT_TRUE(drain(client).empty());
  // The limit of 1 MiB is far above the 258 bytes written, so a single take returns everything.
  auto read = reader->take(1 << 20);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offset, 0u);
  EXPECT_EQ(read->bytes, "hi" + std::string(every.begin(), every.end()));
}

// A web view whose delivery is held, with a small queue, and a terminal's stream.
struct StalledWebView {
  // The body runs after all members are initialised, so web_view may be used here although it is
  // declared below app. Holding before anything is emitted makes the first delivery block.
  explicit StalledWebView(std::size_t queue_capacity) : app(EventBus::kCapacity, queue_capacity) {
    app.attach_web_view(web_view);
    web_view->hold();
  }
  EventEmitter app;
  std::shared_ptr<testing::RecordingWebView> web_view = std::make_shared<testing::RecordingWebView>();
  TerminalStream stream{"s1", 1};
};

TEST(PtyOutput, AWebViewThatFallsBehindHoldsTheOutputBackInsteadOfLosingIt) {
  StalledWebView f(4);
  // Binds by position, so the names must follow the member order of StalledWebView.
  auto& [app, web_view, stream] = f;
  constexpr int kChunks = 40;
  // Emitting needs its own thread: with the web view held, emit_pty_output blocks once the four
  // slots are taken, and this thread has to stay free to release it. Ordinary events are dropped
  // in the same situation.
  std::thread reader([&] {
    for (int i = 0; i < kChunks; ++i) emit_pty_output(app, stream, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  });
  web_view->wait_until_entered(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  web_view->release();
  reader.join();
  auto seen = web_view->wait_for(kChunks);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kChunks));
  // Offsets that run 0 to 39 without a gap show that no chunk was lost or reordered, and that no
  // missed-events notice was slipped in.
  for (int i = 0; i < kChunks; ++i) {
    const auto byte = static_cast<char>(i);
    EXPECT_EQ(seen[i].payload, R"({"run":1,"offset":)" + std::to_string(i) + R"(,"data":")" +
                                   text::encode_base64(std::string_view(&byte, 1)) + R"("})");
  }
}

// Few events, but large ones: what waits for the web view is bounded by its
// size too, so a stalled web view holds megabytes, not the terminal's output.
TEST(PtyOutput, TheOutputWaitingForAStalledWebViewIsBoundedInBytes) {
  EventEmitter app;
  auto web_view = std::make_shared<testing::RecordingWebView>();
  app.attach_web_view(web_view);
  TerminalStream stream("s1", 1);
  web_view->hold();
  constexpr int kChunks = 40;
  const std::vector<std::uint8_t> mebibyte(1024 * 1024, 'o');
  std::thread reader([&] {
    for (int i = 0; i < kChunks; ++i) emit_pty_output(app, stream, mebibyte);
  });
  web_view->wait_until_entered(1);
  // Leaves the reader time to push as far as it can. The stream's end counts the bytes emitted so
  // far, so a reader that was not held back would move it towards 40 MiB.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(stream.end(), 2 * EventEmitter::kWebViewTerminalBytes) << "the web view's queue grew past its bound";
  web_view->release();
  reader.join();
  auto seen = web_view->wait_for(kChunks);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kChunks));
  // The last chunk starts after 39 full ones, at offset 40894464, which shows that the whole
  // output got through after the release.
  EXPECT_NE(seen.back().payload.find(R"("offset":)" + std::to_string((kChunks - 1) * mebibyte.size())), std::string::npos);
}

// A web-remote connection's thread must never wait for the web view: it
// holds room first (refused at once when there is none), and the room it
// holds counts as queued, so the reader thread's output cannot take it.
TEST(PtyOutput, RoomHeldInTheWebViewsQueueIsRefusedAtOnceWhenFullAndTakenWithoutWaiting) {
  StalledWebView f(2);
  auto& [app, web_view, stream] = f;
  emit_pty_output(app, stream, std::vector<std::uint8_t>{'a'});
  // 'a' must have left the queue before room is held, or it would take one of the two slots.
  web_view->wait_until_entered(1);
  const auto held = app.hold_terminal_output_room(1);
  ASSERT_TRUE(held);
  EXPECT_GT(*held, 0u);
  emit_pty_output(app, stream, std::vector<std::uint8_t>{'b'});
  EXPECT_FALSE(app.hold_terminal_output_room(1)) << "one slot queued and one held fill the queue";
  // Another terminal's reader thread.
  TerminalStream other("s2", 2);
  std::atomic<bool> sent{false};
  std::thread reader([&] {
    emit_pty_output(app, other, std::vector<std::uint8_t>{'d'});
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent) << "the reader thread's output took the held room";
  // Uses the slot held earlier, so it returns although the queue is full and the web view is still
  // held. If it waited, this thread would never reach release().
  emit_held_pty_output(app, stream, std::vector<std::uint8_t>{'c'}, *held);
  web_view->release();
  reader.join();
  auto seen = web_view->wait_for(4);
  ASSERT_EQ(seen.size(), 4u);
  // 'c' comes ahead of 'd' although the other thread tried to emit 'd' first: that output had to
  // wait for a free slot, while 'c' already had one.
  for (std::size_t i = 0; i < 3; ++i) {
    const char byte = static_cast<char>('a' + i);
    EXPECT_EQ(seen[i], (WebRemoteEvent{"pty:data:s1", R"({"run":1,"offset":)" + std::to_string(i) + R"(,"data":")" +
                                                          text::encode_base64(std::string_view(&byte, 1)) + R"("})"}));
  }
  EXPECT_EQ(seen[3], (WebRemoteEvent{"pty:data:s2", R"({"run":2,"offset":0,"data":")" + text::encode_base64("d") + R"("})"}));
  EXPECT_TRUE(app.hold_terminal_output_room(1)) << "the room was given back";
}

// A watch applies to one exact event name and lasts as long as the returned object. "line" comes
// before it, "after" comes once the scope has ended, and the t2 event has a different name, so
// "seen" alone reaches the client.
TEST(WatchedEvents, RecordingEventsReachTheBusOnlyWhileWatched) {
  EventEmitter app;
  auto client = app.bus().subscribe();
  emit_event(app, recording_event_name("t1"), std::string("line"));
  {
    auto watch = app.watch(recording_event_name("t1"));
    emit_event(app, recording_event_name("t1"), std::string("seen"));
    emit_event(app, recording_event_name("t2"), std::string("other terminal"));
  }
  emit_event(app, recording_event_name("t1"), std::string("after"));
  auto seen = drain(client);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (WebRemoteEvent{"recording:event:t1", R"("seen")"}));
}

}  // namespace
}  // namespace quaverlin::events
