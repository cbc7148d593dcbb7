#pragma once
// Remote work that the program's stop must end: the work runs on a thread of
// its own while origin holds every request it gets, and once origin holds
// one, the stop comes. The silence limit stays as it is, so that only the
// stop can end the work in time.

#include <chrono>
#include <functional>
#include <future>

#include "support/git_http_server.hpp"

namespace quaverlin::testing {

// What the work returned; whether it ended within the bound after the stop
// was asked;
// whether origin got a request of it at all (without one, no stop came).
template <class T>
struct StoppedWork {
  T result;
  bool ended_in_time = false;
  bool origin_was_asked = false;
};

// Runs `work` on a thread of its own while `origin` holds every request;
// once origin holds one, runs `stop` (which asks the program to stop).
// Origin answers the held requests afterwards, so a work the stop did not
// end still comes back.
template <class T>
StoppedWork<T> stop_while_origin_holds(GitHttpServer& origin, std::function<T()> work,
                                       const std::function<void()>& stop,
                                       std::chrono::seconds bound = std::chrono::seconds(30)) {
  using namespace std::chrono_literals;
  origin.stall(true);
  auto running = std::async(std::launch::async, std::move(work));
  bool asked = false;
  for (const auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
    if (!origin.held_requests().empty()) {
      asked = true;
      break;
    }
    if (running.wait_for(10ms) == std::future_status::ready) break;
  }
  // The bound runs from the stop's request, not from when `stop` returns: a
  // shutdown that waits for its tasks must not lend the work its own time.
  const auto stop_asked = std::chrono::steady_clock::now();
  if (asked) stop();
  const bool ended = running.wait_until(stop_asked + bound) == std::future_status::ready;
  origin.stall(false);
  return {running.get(), ended && asked, asked};
}

}  // namespace quaverlin::testing
