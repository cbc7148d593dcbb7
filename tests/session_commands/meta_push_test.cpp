// A change of a session's metadata answers, and tells the other views, without
// waiting for origin: the push of the session's refs follows in the session's
// push queue, behind any other push of those refs.

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "after_setup_pushes.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "session_commands/session_metadata_commands.hpp"
#include "session_remote_fixture.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::session_commands::testing {
namespace {

TEST(SessionMetaPush, ARenameAnswersWhileItsPushWaitsForItsTurn) {
  using namespace std::chrono_literals;
  SessionRemote fx;
  const std::string id = create_after_setup_pushes(fx);
  const std::string sid = substrate::short_sid_for(id);
  auto repo = environment::open_repository(fx.bare);
  ASSERT_TRUE(repo);
  // Another push of the session's refs (a checkpoint's, to a slow origin).
  std::optional<substrate::publish::SessionPushTurn> turn = substrate::publish::wait_for_push_turn(repo->get(), sid);
  ASSERT_TRUE(turn);

  auto receiver = fx.state().events().bus().subscribe();
  auto renamed = std::async(std::launch::async, [&] { return rename_session(fx.state(), id, "Login form"); });
  const bool answered = renamed.wait_for(30s) == std::future_status::ready;
  if (!answered) turn.reset();
  const auto result = renamed.get();
  ASSERT_TRUE(answered) << "the rename waited for its push";
  ASSERT_TRUE(result) << result.error().display();
  bool told = false;
  for (auto got = receiver.try_recv(); got.kind() != events::Received::Kind::empty; got = receiver.try_recv()) {
    told = told || (got.is_event() && got.event().event == "sessions:updated" &&
                    got.event().payload == R"({"session_id":")" + id + R"(","title":"Login form"})");
  }
  EXPECT_TRUE(told) << "the rename answered before it told the other views";
  auto meta = substrate::read_session_meta(fx.bare, sid);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->title, "Login form");

  EXPECT_TRUE(SessionRemote::eventually([&] { return substrate::publish::push_waiters(repo->get(), sid) == 1; }))
      << "no push of the rename waits in the session's queue";
  turn.reset();
  EXPECT_TRUE(SessionRemote::eventually([&] {
    auto pushed = substrate::read_session_meta(fx.origin_repo(), sid);
    return pushed && pushed->title == "Login form";
  })) << "the rename's push never reached origin";
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
