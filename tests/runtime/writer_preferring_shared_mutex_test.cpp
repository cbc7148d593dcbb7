#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "runtime/one_shot.hpp"
#include "runtime/writer_preferring_shared_mutex.hpp"

namespace quaverlin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(WriterPreferringSharedMutex, ReadersShareAndAWriterHoldsItAlone) {
  WriterPreferringSharedMutex mutex;
  {
    std::shared_lock first(mutex);
    std::shared_lock second(mutex, std::try_to_lock);
    EXPECT_TRUE(second.owns_lock());
    EXPECT_FALSE(mutex.try_lock());
  }
  std::unique_lock writer(mutex, std::try_to_lock);
  ASSERT_TRUE(writer.owns_lock());
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock_shared());
  writer.unlock();
  std::shared_lock reader(mutex, std::try_to_lock);
  EXPECT_TRUE(reader.owns_lock());
}

// A reader holds it, a writer waits: a reader that comes now is refused and
// waits behind the writer, which goes as soon as the first reader lets go.
TEST(WriterPreferringSharedMutex, AWaitingWriterGoesBeforeLaterReaders) {
  WriterPreferringSharedMutex mutex;
  std::shared_lock first(mutex);
  std::atomic<bool> writer_in = false;
  OneShot<> writer_done;
  std::thread writer([&] {
    std::unique_lock hold(mutex);
    writer_in = true;
    hold.unlock();
    writer_done.send();
  });
  // Refused only once the writer waits, whose wait is what this asks about;
  // a lock that lets readers in beside a waiting writer never refuses.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < give_up) {
    refused = !mutex.try_lock_shared();
    if (!refused) {
      mutex.unlock_shared();
      std::this_thread::yield();
    }
  }
  if (!refused) {
    first.unlock();
    writer.join();
    FAIL() << "a reader still got in while a writer waited";
  }
  OneShot<bool> later_refused;
  OneShot<bool> later_reader_in;
  std::thread later([&] {
    const bool got_in = mutex.try_lock_shared();
    if (got_in) mutex.unlock_shared();
    later_refused.send(!got_in);
    std::shared_lock hold(mutex);
    later_reader_in.send(writer_in.load());
  });
  // The later reader has come (and been refused) before the writer can go.
  EXPECT_EQ(later_refused.wait_for(30s), std::optional<bool>(true)) << "a later reader got in beside a waiting writer";
  EXPECT_FALSE(writer_in.load());
  first.unlock();
  EXPECT_TRUE(writer_done.wait_for(30s));
  EXPECT_EQ(later_reader_in.wait_for(30s), std::optional<bool>(true)) << "a later reader went before the writer";
  writer.join();
  later.join();
}

// Readers and writers at once: never a reader beside a writer, nor two
// writers, and every one of them gets in.
TEST(WriterPreferringSharedMutex, KeepsWritersAloneUnderContention) {
  WriterPreferringSharedMutex mutex;
  std::atomic<int> readers_in = 0;
  std::atomic<int> writers_in = 0;
  std::atomic<int> overlaps = 0;
  int written = 0;  // guarded by the writers' hold
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::unique_lock hold(mutex);
        if (++writers_in != 1 || readers_in.load() != 0) ++overlaps;
        ++written;
        --writers_in;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::shared_lock hold(mutex);
        ++readers_in;
        if (writers_in.load() != 0) ++overlaps;
        std::this_thread::yield();
        --readers_in;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(written, 4 * 500);
}

}  // namespace
}  // namespace quaverlin::runtime
