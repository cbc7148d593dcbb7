#pragma once
// A project whose origin is served over HTTP on the loopback, where a test
// can hold the next pack pushed to it: the push stays in the network, its
// turn in the push queue taken, until the test lets it go. What another push
// does meanwhile is what these tests look at.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "substrate/substrate_fixture.hpp"
#include "support/git_http_server.hpp"

namespace quaverlin::substrate::testing {

class HeldPushOrigin : public ::testing::Test {
 protected:
  using HttpRequestRecord = quaverlin::testing::HttpRequestRecord;
  using RequestHook = std::function<void(const HttpRequestRecord&)>;

  HeldPushOrigin()
      : server_(quaverlin::testing::GitHttpServerOptions{
            .project_root = project_.temp / "origin",
            .before_answer = [this](const HttpRequestRecord& request) { on_request(request); }}),
        url_(server_.url("project.git")) {
    run_git(project_.bare, {"remote", "set-url", "origin", url_});
  }
  std::string origin_refs(const std::string& prefix) {
    return run_git(project_.origin, {"for-each-ref", "--format=%(refname)", prefix});
  }
  // Every ref with its value: what origin holds, what waits in the outbox.
  static std::string refs_at(const std::filesystem::path& repo, const std::string& prefix) {
    return run_git(repo, {"for-each-ref", "--format=%(refname) %(objectname)", prefix});
  }
  // Runs `hook` (on the server's thread) for the first pack pushed to origin
  // from now on.
  void hold_first_push(RequestHook hook) {
    std::lock_guard lock(hook_mutex_);
    hook_ = std::move(hook);
  }
  // Holds the first pack pushed to origin from now on until `waits` tells
  // that another push waits for its turn, or end_hold() is called. The
  // queue tells no one when a waiter arrives, so `waits` is asked every
  // millisecond; end_hold() wakes the hold at once. Without `waits` only
  // end_hold() lets the pack go.
  void hold_first_push_until(std::function<bool()> waits) {
    hold_first_push([this, waits = std::move(waits)](const HttpRequestRecord&) {
      std::unique_lock lock(hold_mutex_);
      held_ = true;
      stall_changed_.notify_all();
      if (!waits) return hold_ended_.wait(lock, [&] { return hold_over_; });
      while (!hold_ended_.wait_for(lock, std::chrono::milliseconds{1}, [&] { return hold_over_; })) {
        if (waits()) return;
      }
    });
  }
  // Runs `push` on a thread of its own: the push whose pack origin holds.
  template <class Push>
  auto stall(Push push) {
    return std::async(std::launch::async, [this, push = std::move(push)]() mutable {
      auto answer = push();
      {
        std::lock_guard lock(hold_mutex_);
        stall_ended_ = true;
      }
      stall_changed_.notify_all();
      return answer;
    });
  }
  // Returns once origin holds the stalled push's pack. A push that ends
  // first (it failed before it reached origin) fails the test with its own
  // answer instead of leaving the test waiting for a pack that never comes.
  template <class Answer>
  ::testing::AssertionResult wait_until_held(std::future<Answer>& stalled) {
    std::unique_lock lock(hold_mutex_);
    if (!stall_changed_.wait_for(lock, std::chrono::seconds{30}, [&] { return held_ || stall_ended_; })) {
      // A pack that reaches origin later must not be held for good: the
      // stalled push's future waits for that push when the test unwinds.
      lock.unlock();
      end_hold();
      return ::testing::AssertionFailure() << "the push to stall neither reached origin nor ended within 30 s";
    }
    if (held_) return ::testing::AssertionSuccess();
    lock.unlock();
    auto answer = stalled.get();
    if (answer) return ::testing::AssertionFailure() << "the push to stall ended before origin held it, with success";
    return ::testing::AssertionFailure() << "the push to stall ended before origin held it: " << answer.error().message;
  }
  void end_hold() {
    {
      std::lock_guard lock(hold_mutex_);
      hold_over_ = true;
    }
    hold_ended_.notify_all();
  }
  // Returns once origin has answered every pack pushed to it: a held pack
  // let go is still being taken in (its refs locked) after the push that
  // sent it gave up, and a push meanwhile finds those refs locked.
  ::testing::AssertionResult wait_until_origin_took_every_pack() {
    const auto answered = [this] {
      int packs = 0;
      for (const auto& request : server_.requests()) {
        if (request.method == "POST" && request.target.ends_with("/git-receive-pack")) ++packs;
      }
      return packs;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (answered() < packs_) {
      if (std::chrono::steady_clock::now() > give_up) {
        return ::testing::AssertionFailure() << "origin took a pack in for more than 30 s";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return ::testing::AssertionSuccess();
  }
  void on_request(const HttpRequestRecord& request) {
    if (request.method != "POST" || !request.target.ends_with("/git-receive-pack")) return;
    ++packs_;
    RequestHook hook;
    {
      std::lock_guard lock(hook_mutex_);
      hook = std::exchange(hook_, nullptr);
    }
    if (hook) hook(request);
  }

  std::mutex hook_mutex_;
  std::mutex hold_mutex_;
  std::condition_variable hold_ended_;
  bool hold_over_ = false;
  std::condition_variable stall_changed_;  // the pack is held, or the push to stall ended
  bool held_ = false;
  bool stall_ended_ = false;
  RequestHook hook_;
  std::atomic<int> packs_{0};  // pushed to origin
  SubstrateProject project_;
  quaverlin::testing::GitHttpServer server_;
  std::string url_;
};

}  // namespace quaverlin::substrate::testing
