// What a command leaves for after its answer, over the web remote: the
// reply goes out before that work runs, so the work does not hold it back.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "commands/after_answer.hpp"
#include "commands/command_row.hpp"
#include "json/write.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::web_remote {
namespace {

struct Release {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool left_work_done = false;
  bool released_before_left_work_ended = false;
};

TEST(WebRemoteWebsocket, WorkACommandLeavesRunsOnceItsReplyIsHandedOn) {
  auto release = std::make_shared<Release>();
  auto table = std::make_shared<commands::CommandTable>();
  // Its left work waits for the next request, which the client sends only
  // once it has this one's reply: were the work run before the reply, the
  // reply would wait for it and the client would give up on it.
  table->add(commands::command("answer_then_wait", [release](app::AppState&) {
    commands::AfterAnswer::leave([release] {
      std::unique_lock lock(release->mutex);
      release->released_before_left_work_ended =
          release->changed.wait_for(lock, std::chrono::seconds(20), [&] { return release->released; });
      release->left_work_done = true;
      release->changed.notify_all();
    });
    return std::string("answered");
  }));
  table->add(commands::command("release", [release](app::AppState&) {
    std::lock_guard lock(release->mutex);
    release->released = true;
    release->changed.notify_all();
    return true;
  }));
  ServerFixture fixture(table);
  // Should the client give up early, the left work is released before the
  // server goes, so that it never outlives what its worker still holds.
  struct ReleaseAtEnd {
    std::shared_ptr<Release> release;
    ~ReleaseAtEnd() {
      std::unique_lock lock(release->mutex);
      release->released = true;
      release->changed.notify_all();
      release->changed.wait_for(lock, std::chrono::seconds(20), [&] { return release->left_work_done; });
    }
  } release_at_end{release};

  const auto results = fixture.run_signed_in({request_step("answer_then_wait", "{}"), request_step("release", "{}")});

  ASSERT_EQ(results.size(), 2u);
  const json::Value* answered = results[0].find("result");
  ASSERT_NE(answered, nullptr) << json::to_string(results[0]);
  EXPECT_EQ(json::to_string(*answered), R"("answered")");
  const json::Value* released = results[1].find("result");
  ASSERT_NE(released, nullptr) << json::to_string(results[1]);
  EXPECT_EQ(json::to_string(*released), "true");
  std::unique_lock lock(release->mutex);
  ASSERT_TRUE(release->changed.wait_for(lock, std::chrono::seconds(20), [&] { return release->left_work_done; }));
  EXPECT_TRUE(release->released_before_left_work_ended);
}

}  // namespace
}  // namespace quaverlin::web_remote
