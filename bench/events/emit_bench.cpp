// Events per second through emit_event to two web-remote receivers, for
// small record payloads and for full 4 KiB reads of terminal output.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support/ratio_reporter.hpp"

#include "events/event_emitter.hpp"
#include "events/payloads/sessions.hpp"
#include "events/pty_output.hpp"

namespace quaverlin::events {
namespace {

// Receivers on their own threads, reading as a web-remote forwarder does.
class Receivers {
 public:
  // Each subscription is made in the lambda's capture, on the constructing thread before the new
  // thread starts. All of them are therefore in place when the constructor returns, and no later
  // emit can come before a receiver.
  Receivers(EventBus& bus, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, receiver = bus.subscribe()]() mutable {
        // The 5 ms wait below bounds how long an idle receiver takes to notice the flag. Events
        // still queued at that moment are left uncounted, so received plus missed can fall short
        // of twice the number emitted.
        while (!stop_.load(std::memory_order_relaxed)) {
          auto r = receiver.recv_for(std::chrono::milliseconds(5));
          if (r.is_event()) {
            received_.fetch_add(1, std::memory_order_relaxed);
          } else if (r.is_lagged()) {
            missed_.fetch_add(r.missed(), std::memory_order_relaxed);
          } else if (r.kind() == Received::Kind::closed) {
            return;
          }
        }
      });
    }
  }
  ~Receivers() { stop(); }

  // Can be called twice: report() stops first and the destructor again, where joinable() is false
  // for the threads already joined.
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Joining before the loads makes the relaxed counters final.
  void report(benchmark::State& state) {
    stop();
    state.counters["received"] = static_cast<double>(received_.load());
    state.counters["missed"] = static_cast<double>(missed_.load());
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> missed_{0};
};

class CountingWebView : public WebViewSink {
 public:
  // Only adds up sizes, so the web_view:1 runs measure the emitter's own delivery cost and no
  // rendering.
  Result<void> deliver(std::string_view, std::string_view payload_json) override {
    bytes_ += payload_json.size();
    return {};
  }

 private:
  std::size_t bytes_ = 0;
};

void BM_EmitSmallPayload(benchmark::State& state) {
  EventEmitter app;
  if (state.range(0) != 0) app.attach_web_view(std::make_shared<CountingWebView>());
  Receivers receivers(app.bus(), 2);
  const payloads::SessionTitlePayload payload{"0a1b2c3d4e5f6", "Fix the login redirect"};
  for (auto _ : state) emit_event(app, "sessions:updated", payload);
  // Counts emits, not deliveries: 1,000 iterations are 1,000 items although two receivers read
  // each one.
  state.SetItemsProcessed(state.iterations());
  receivers.report(state);
}
BENCHMARK(BM_EmitSmallPayload)->ArgName("web_view")->Arg(0)->Arg(1)->UseRealTime();

void BM_EmitTerminalOutput4KiB(benchmark::State& state) {
  EventEmitter app;
  if (state.range(0) != 0) app.attach_web_view(std::make_shared<CountingWebView>());
  Receivers receivers(app.bus(), 2);
  std::vector<std::uint8_t> read(4096);
  // The fixed seed gives the same 4,096 bytes in every run. They take any byte value, so they are
  // not limited to valid text.
  std::mt19937 random(7);
  for (auto& b : read) b = static_cast<std::uint8_t>(random());
  const auto stream = app.terminal_output().open("0a1b2c3d4e5f6");
  for (auto _ : state) emit_pty_output(app, *stream, read);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(read.size()));
  receivers.report(state);
}
BENCHMARK(BM_EmitTerminalOutput4KiB)->ArgName("web_view")->Arg(0)->Arg(1)->UseRealTime();

// Many emitters at once, as command bodies, terminal readers and background
// tasks do.
void BM_EmitSmallPayloadFromManyThreads(benchmark::State& state) {
  // The function runs once in each of four threads, which share these pointers. Thread 0 fills
  // them before its loop, and the library holds every thread at the loop's start until all have
  // arrived, so the others never use them unset.
  static EventEmitter* app = nullptr;
  static Receivers* receivers = nullptr;
  if (state.thread_index() == 0) {
    app = new EventEmitter();
    receivers = new Receivers(app->bus(), 2);
  }
  const payloads::SessionTitlePayload payload{"0a1b2c3d4e5f6", "Fix the login redirect"};
  for (auto _ : state) emit_event(*app, "sessions:updated", payload);
  state.SetItemsProcessed(state.iterations());
  // The loop also ends for all threads together, so nobody is emitting by now. The receivers go
  // first because they read from the emitter's bus.
  if (state.thread_index() == 0) {
    receivers->report(state);
    delete receivers;
    delete app;
  }
}
BENCHMARK(BM_EmitSmallPayloadFromManyThreads)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace quaverlin::events

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  // No reference program: events per second said beside each run.
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
