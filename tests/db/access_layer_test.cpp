// The access layer: write lock, pool, row reading, the slot and the forms of
// time stamps and ids.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "db/handle.hpp"
#include "db/transaction.hpp"
#include "db_test_support.hpp"
#include "ids/random_ids.hpp"
#include "time/clock.hpp"

namespace quaverlin::db::testing {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, for at most a few seconds.
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(WriteLock, ServesWaitersInTheOrderTheyAsked) {
  WriteLock lock;
  auto first = lock.lock();
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> queued{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    // Each waiter is queued before the next one starts asking.
    waiters.emplace_back([&, i] {
      queued.fetch_add(1);
      WriteGuard g = lock.lock();
      // The guard g was declared first and so outlives this one; the extra mutex keeps the vector
      // intact even if the lock under test let two threads in.
      std::lock_guard lk(order_mutex);
      order.push_back(i);
    });
    ASSERT_TRUE(eventually([&] { return queued.load() == i + 1; }));
    // Covers the gap between raising the count and the call to lock(); without the pause, waiter 1
    // could overtake waiter 0 and the expected order would be wrong.
    std::this_thread::sleep_for(20ms);
  }
  first.release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(WriteLock, ACancelledWaiterNeverTakesTheLock) {
  WriteLock lock;
  auto held = lock.lock();
  std::stop_source stop;
  std::atomic<bool> got{false}, returned{false};
  std::thread waiter([&] {
    auto g = lock.lock(stop.get_token());
    got = g.has_value();
    returned = true;
  });
  std::this_thread::sleep_for(30ms);
  stop.request_stop();
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  waiter.join();
  EXPECT_FALSE(got);
  held.release();
  // The queue holds nobody: the lock is free at once.
  EXPECT_TRUE(lock.try_lock().has_value());
}

// The stop can land while the waiter spins at the front of the queue, the
// stopping thread running the waiter's callback at that very moment.
TEST(WriteLock, AStopRacingTheWaitersOwnCheckNeverHangs) {
  // The rounds run in a thread of their own, so that this one can wait with a time limit; a
  // deadlock would otherwise hang the whole test run without a message.
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread rounds([&] {
    for (int i = 0; i < 3000; ++i) {
      WriteLock lock;
      auto held = lock.lock();
      std::stop_source stop;
      std::atomic<bool> asking{false};
      std::thread waiter([&] {
        // Set before lock() is called, so the stop can arrive before the waiter queues, while it
        // queues or once it waits; the result must be empty in all three cases, as held lasts for
        // the whole round.
        asking = true;
        EXPECT_FALSE(lock.lock(stop.get_token()).has_value());
      });
      while (!asking.load()) std::this_thread::yield();
      stop.request_stop();
      waiter.join();
    }
    finished.set_value();
  });
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "a stop request and the waiter it stops wait for each other";
    std::abort();  // the two threads can never be joined
  }
  rounds.join();
}

TEST(WriteLock, AStopRequestedBeforeAskingGivesNothingWhileHeld) {
  WriteLock lock;
  auto held = lock.lock();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(lock.lock(stop.get_token()).has_value());
  held.release();
  EXPECT_TRUE(lock.lock(stop.get_token()).has_value());  // a free lock is taken whatever the token says
}

class AccessLayer : public MigratedDb {};

TEST_F(AccessLayer, ConcurrentWritersRunOneAtATime) {
  exec(db_, "CREATE TABLE probe (n INTEGER)");
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto access = acquire_db_write_lock(db_);
        // fetch_add returns the count before the addition: 0 for a writer that is alone, 1 or more
        // if another is between this line and the decrement.
        if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
        auto done = access.pool.execute("INSERT INTO probe (n) VALUES (?)", {i});
        EXPECT_TRUE(done.has_value());
        // Taken back while access still holds the lock; after its release the next writer could
        // read a stale 1 and report an overlap that never was.
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM probe"), 200);
}

TEST_F(AccessLayer, AFailedWriteReleasesTheLockForTheNextWriter) {
  exec(db_, "CREATE TABLE probe (n INTEGER UNIQUE)");
  ASSERT_TRUE(execute_write(db_, "INSERT INTO probe (n) VALUES (?)", {1}).has_value());
  auto clash = execute_write(db_, "INSERT INTO probe (n) VALUES (?)", {1});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().code(), error::ErrorCode::database);
  EXPECT_EQ(clash.error().display(), "Database error: UNIQUE constraint failed: probe.n");
  // The guard from try_lock() is a temporary that ends with this statement, so the write below can
  // take the lock again.
  EXPECT_TRUE(db_.write_lock->try_lock().has_value());
  EXPECT_TRUE(execute_write(db_, "INSERT INTO probe (n) VALUES (?)", {2}).has_value());
}

// The lock stays held by access to the end of the test, so the reader can finish only if a query
// does not ask for the write lock.
TEST_F(AccessLayer, ReadsGoOnWhileAWriterHoldsTheLock) {
  auto access = acquire_db_write_lock(db_);
  ASSERT_TRUE(access.pool.execute("CREATE TABLE probe (n INTEGER)").has_value());
  std::atomic<bool> read_done{false};
  std::thread reader([&] {
    EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM probe"), 0);
    read_done = true;
  });
  EXPECT_TRUE(eventually([&] { return read_done.load(); }));
  reader.join();
}

// A statement that changes nothing is a success with a row count of 0, not an error; callers who
// need the row to exist must look at the count.
TEST_F(AccessLayer, AWriteThatMatchesNoRowSucceeds) {
  auto done = execute_write(db_, "UPDATE projects SET name = ? WHERE id = ?", {"x", "missing"});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, 0);
}

TEST_F(AccessLayer, ATransactionLeftUnfinishedIsRolledBack) {
  exec(db_, "CREATE TABLE probe (n INTEGER)");
  {
    // Locals are destroyed in reverse order, so the transaction ends first and its rollback still
    // runs under the write lock.
    WriteGuard guard = lock_db_writes(db_);
    auto tx = Transaction::begin(pool());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->connection().execute("INSERT INTO probe (n) VALUES (1)").has_value());
  }
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM probe"), 0);
}

// The initial values of later_flag and number differ from what an empty column should give, so a
// field that was never filled in shows up in the test.
struct Probe {
  std::string required;
  std::optional<std::string> optional;
  std::optional<std::string> later;  // a column a later migration would add
  bool flag = false;
  bool later_flag = true;
  std::int64_t number = -1;
};

// Columns are looked up by name; defaulted marks those that the table may lack, while a missing
// column without the mark fails the query.
Probe read_probe(Row& r) {
  return Probe{r.text("required"), r.optional_text("optional"), r.optional_text("later", defaulted),
               r.flag("flag"), r.flag("later_flag", defaulted), r.int64("number")};
}

TEST_F(AccessLayer, RowsReadByNameWithDefaultsAndEmptyValuesForNull) {
  // The columns stand in another order than the fields of Probe, and later and later_flag are
  // absent, so reading by position could not pass. The first row is all NULL.
  exec(db_, R"sql(CREATE TABLE probe (number INTEGER, flag INTEGER, optional TEXT, required TEXT);
                 INSERT INTO probe VALUES (NULL, NULL, NULL, NULL), (7, 2, 'o', 'r');)sql");
  auto rows = pool().fetch_all("SELECT * FROM probe ORDER BY rowid", {}, read_probe);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  const Probe& nulls = (*rows)[0];
  EXPECT_EQ(nulls.required, "");
  EXPECT_EQ(nulls.optional, std::nullopt);
  EXPECT_EQ(nulls.later, std::nullopt);
  EXPECT_FALSE(nulls.flag);
  EXPECT_FALSE(nulls.later_flag);
  EXPECT_EQ(nulls.number, 0);
  const Probe& values = (*rows)[1];
  EXPECT_EQ(values.required, "r");
  EXPECT_EQ(values.optional, "o");
  EXPECT_TRUE(values.flag);  // any non-zero value
  EXPECT_EQ(values.number, 7);
}

TEST_F(AccessLayer, AMissingColumnOrAWrongStorageClassFailsTheQuery) {
  // The table probe lacks the column required; probe2 has it, but holds the text 'seven' where a
  // whole number is read.
  exec(db_, R"sql(CREATE TABLE probe (number INTEGER, flag INTEGER, optional TEXT);
                 INSERT INTO probe VALUES (1, 1, 'o');
                 CREATE TABLE probe2 (number TEXT, flag INTEGER, optional TEXT, required TEXT);
                 INSERT INTO probe2 VALUES ('seven', 1, 'o', 'r');)sql");
  auto missing = pool().fetch_all("SELECT * FROM probe", {}, read_probe);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), error::ErrorCode::database);
  EXPECT_NE(missing.error().text().find("required"), std::string::npos) << missing.error().text();

  auto mismatch = pool().fetch_all("SELECT * FROM probe2", {}, read_probe);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(mismatch.error().text().find("number"), std::string::npos) << mismatch.error().text();
}

TEST_F(AccessLayer, EmptyTextsAndBlobsStayNonNull) {
  exec(db_, "CREATE TABLE probe (t TEXT, b BLOB)");
  // An empty container may give a null data pointer, and SQLite binds a null pointer as NULL, so a
  // zero-length value needs care to stay a value.
  const Bytes empty;
  ASSERT_TRUE(pool().execute("INSERT INTO probe (t, b) VALUES (?, ?)", {"", empty}).has_value());
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM probe WHERE t IS NOT NULL AND b IS NOT NULL"), 1);
  EXPECT_EQ(query_int(db_, "SELECT length(b) AS v FROM probe"), 0);
}

TEST_F(AccessLayer, ThePoolWaitsForAFreeConnectionAndTimesOut) {
  auto small = Pool::open(pool().file(), PoolOptions{.max_connections = 1,
                                                     .min_connections = 1,
                                                     .acquire_timeout = 200ms});
  ASSERT_TRUE(small.has_value());
  auto lent = (*small)->acquire();
  ASSERT_TRUE(lent.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto none = (*small)->acquire();
  ASSERT_FALSE(none.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(none.error().display(), "Database error: pool timed out while waiting for an open connection");

  std::atomic<bool> served{false};
  std::thread waiter([&] {
    auto got = (*small)->acquire();
    served = got.has_value();
  });
  // Lets the waiter block first; 50 ms leaves it about 150 ms of its 200 ms limit when the
  // connection comes back.
  std::this_thread::sleep_for(50ms);
  { auto back = std::move(*lent); }  // returned: handed straight to the waiter
  waiter.join();
  EXPECT_TRUE(served);
  EXPECT_EQ((*small)->open_connections(), 1u);
}

TEST_F(AccessLayer, ConnectionsPastTheirLifetimeAreClosedWhenGivenBack) {
  // With a lifetime of zero, a connection is too old as soon as it exists. The this-> is needed
  // because the new local variable pool hides the fixture's method within its own initialiser.
  auto pool = Pool::open(this->pool().file(), PoolOptions{.min_connections = 2, .max_lifetime = std::chrono::seconds(0)});
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->open_connections(), 0u);  // the warm-up connections were already too old to keep
  {
    auto conn = (*pool)->acquire();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ((*pool)->open_connections(), 1u);
  }
  EXPECT_EQ((*pool)->open_connections(), 0u);
}

// SQLite by default checks foreign keys only on connections that have switched this on, so the
// pool must do it for those it opens.
TEST_F(AccessLayer, ConnectionsEnforceForeignKeys) {
  auto insert = pool().execute(
      "INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at) "
      "VALUES ('e', 'no-such-project', 'E', 'prefix00', 't', 't')");
  ASSERT_FALSE(insert.has_value());
  EXPECT_NE(insert.error().text().find("FOREIGN KEY"), std::string::npos);
}

TEST(DbSlot, IsEmptyUntilPublished) {
  DbSlot slot;
  auto before = slot.get();
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().code(), error::ErrorCode::internal);
  EXPECT_EQ(before.error().display(), "Internal error: Database not initialized");
  EXPECT_FALSE(slot.try_get().has_value());

  quaverlin::testing::TempEnv env;
  auto db = initialize_database(env.data_dir());
  ASSERT_TRUE(db.has_value());
  slot.publish(*db);
  auto after = slot.get();
  ASSERT_TRUE(after.has_value());
  // Equal pointers show that the slot shares the published pool and has not opened another on the
  // same file.
  EXPECT_EQ(after->pool.get(), db->pool.get());
}

TEST(StoredForms, TimeStampsAndIds) {
  using namespace std::chrono;
  // Whole seconds are written without a fraction, and 500 ms adds .500 to them; the offset is
  // spelled +00:00, not Z.
  const time::TimePoint whole = sys_days{2026y / 12 / 16} + 17h + 48min + 23s;
  EXPECT_EQ(time::format_rfc3339(whole), "2026-12-16T17:48:23+00:00");
  EXPECT_EQ(time::format_rfc3339(whole + 500ms), "2026-12-16T17:48:23.500+00:00");
  // The third group starts with 4, the version, and the fourth with 8, 9, a or b, whose top two
  // bits are the variant 10.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(ids::new_uuid_v4(), uuid));
}

}  // namespace
}  // namespace quaverlin::db::testing
