#include "semantic_diff/after_the_answer.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quaverlin::semantic_diff {
namespace {

// Something handed over that tells which thread let it go.
std::shared_ptr<void> telling(std::promise<std::thread::id>& gone) {
  return std::shared_ptr<void>(new int(0), [&gone](void* p) {
    delete static_cast<int*>(p);
    gone.set_value(std::this_thread::get_id());
  });
}

TEST(ReleaseAfterTheAnswer, GoesOnAnotherThreadAndHereOnceThatThreadIsFarBehind) {
  // Held up: the releaser waits in the first one's release.
  std::promise<void> go_on;
  std::promise<std::thread::id> first_gone;
  auto held_up = go_on.get_future().share();
  release_after_the_answer(std::shared_ptr<void>(new int(0), [held_up, &first_gone](void* p) {
    held_up.wait();
    delete static_cast<int*>(p);
    first_gone.set_value(std::this_thread::get_id());
  }));
  // A few more wait their turn there; past that, one goes at once, here
  // (a diff that ran before may still be leaving: "a few" is not exact).
  std::vector<std::unique_ptr<std::promise<std::thread::id>>> promises;
  std::vector<std::future<std::thread::id>> queued;
  bool went_here = false;
  for (int tries = 0; tries < 32 && !went_here; ++tries) {
    auto gone = std::make_unique<std::promise<std::thread::id>>();
    auto seen = gone->get_future();
    release_after_the_answer(telling(*gone));
    if (seen.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      EXPECT_EQ(seen.get(), std::this_thread::get_id());
      went_here = true;
    } else {
      promises.push_back(std::move(gone));
      queued.push_back(std::move(seen));
    }
  }
  EXPECT_TRUE(went_here);
  EXPECT_GE(queued.size(), 4u);

  go_on.set_value();
  EXPECT_NE(first_gone.get_future().get(), std::this_thread::get_id());
  for (auto& seen : queued) EXPECT_NE(seen.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace quaverlin::semantic_diff
