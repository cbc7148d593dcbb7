#pragma once
// A benchmark's fixture made on first use and kept across its runs (its
// servers, terminals and folders outlast each run). run_benchmarks ends every
// kept fixture, the newest first, before it returns: no server or terminal
// thread of one still runs while the libraries tear down, and no temporary
// folder of one is left behind.
//
//   auto& list = quaverlin::bench::kept_fixture<LargeList>();
//   auto& stub = quaverlin::bench::kept_fixture<RelayStub>([] { return std::make_unique<RelayStub>(dir()); });
#include <functional>
#include <memory>

namespace quaverlin::bench {

// Runs `end` when the kept fixtures end (newest first).
void end_with_kept_fixtures(std::function<void()> end);
void end_kept_fixtures();

// One fixture per call site's `make` (and type): made by `make` on first use.
template <class T, class Make>
T& kept_fixture(Make make) {
  static std::unique_ptr<T> kept;
  if (!kept) {
    kept = make();
    end_with_kept_fixtures([] { kept.reset(); });
  }
  return *kept;
}

template <class T>
T& kept_fixture() {
  return kept_fixture<T>([] { return std::make_unique<T>(); });
}

}  // namespace quaverlin::bench
