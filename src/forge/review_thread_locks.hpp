#pragma once
// One lock per review thread, so that the writes on one thread (a reply,
// an edit, a sign-off, a ready mark, a rejection), from the front end or
// from an agent's tool, run one after the other and their forge requests
// never interleave. A thread's entry lives while a call holds or waits for it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quaverlin::forge {

class ReviewThreadLocks {
 public:
  class Guard {
   public:
    Guard(ReviewThreadLocks& owner, std::string key);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    ReviewThreadLocks& owner_;
    std::string key_;
  };

  // Waits until no other call holds the thread.
  [[nodiscard]] Guard lock(std::string key) { return Guard(*this, std::move(key)); }
  // How many calls are waiting for the thread (not counting its holder).
  [[nodiscard]] std::size_t waiting(const std::string& key) const;
  // How many threads have an entry.
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    std::mutex held;
    std::size_t users = 0;
    std::size_t waiting = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

// The locks every review command shares.
[[nodiscard]] ReviewThreadLocks& review_thread_locks();

// "<project>\n<pull request>\n<thread>"
[[nodiscard]] std::string review_thread_key(const std::string& project_id, std::int64_t pr_number,
                                            const std::string& thread_id);

}  // namespace quaverlin::forge
