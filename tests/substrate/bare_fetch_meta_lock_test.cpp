// A fetch that finds origin's meta of a session ahead of this device's moves
// it under the session's write lock: a change of the metadata, which reads
// the meta and writes its next version under that lock, never has it moved
// in between.
#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <thread>

#include "environment/credentials.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/session_meta.hpp"
#include "substrate/substrate_fixture.hpp"
#include "support/lock_waiters.hpp"

namespace quaverlin::substrate::testing {
namespace {

TEST(FetchMetaUnderSessionLock, WaitsForTheSessionsWriterBeforeMovingTheMeta) {
  SubstrateProject project;
  const std::string sid = project.create_session("f5f5f5f5-0000-4000-8000-000000000000");
  const std::string meta = meta_ref_name(sid);
  // Origin holds the session's meta alone (none of its lines), and another
  // device has renamed the session there.
  project.git({"push", "-q", "origin", meta + ":" + meta});
  ASSERT_TRUE(update_session_meta_title(project.origin, sid, "Renamed elsewhere"));
  const auto before = ref_tip(project.bare, meta);
  const auto ahead = ref_tip(project.origin, meta);
  ASSERT_TRUE(before && ahead && *before != *ahead);

  auto lock = SessionWriteLock::acquire(project.bare, sid);
  ASSERT_TRUE(lock);
  std::optional<SessionWriteLock> held(std::move(*lock));
  std::atomic<bool> done = false;
  std::expected<void, std::string> fetched = std::unexpected(std::string("not run"));
  std::thread fetching([&] {
    fetched = fetch_substrate_refs(project.bare, project.origin.string(), environment::account_token(std::nullopt));
    done = true;
  });
  const bool waited = quaverlin::testing::wait_for_lock_waiter(project.bare / "quaverlin-locks" / (sid + ".lock"),
                                                               [&] { return done.load(); });
  const auto while_held = ref_tip(project.bare, meta);
  held.reset();
  fetching.join();
  EXPECT_TRUE(waited) << "the fetch moved the session's meta without its lock";
  EXPECT_EQ(while_held, before);

  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(ref_tip(project.bare, meta), ahead);
}

}  // namespace
}  // namespace quaverlin::substrate::testing
