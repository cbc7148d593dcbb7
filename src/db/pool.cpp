/*
 * Lends database connections and takes them back, with all bookkeeping in one State guarded by a
 * single mutex. acquire tries an idle connection first, then a free slot, then queues a Waiter
 * that a returned connection or a freed slot serves in order. Lent connections share ownership of
 * the State, so one may outlive the Pool. Connections are opened, and expired ones closed, with
 * the mutex released.
 */
#include "db/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace quaverlin::db {

using Clock = std::chrono::steady_clock;

struct PooledConnection::State {
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };
  // Lives on the stack of the thread blocked in acquire, while the list holds a bare pointer to
  // it. Whoever serves it must unlink and notify it under the mutex, or it could be destroyed
  // before the notify.
  struct Waiter {
    std::condition_variable wake;
    std::unique_ptr<Connection> handed;
    bool may_open = false;  // a slot freed up: the waiter may open a connection itself
  };

  std::filesystem::path file;
  PoolOptions options;
  mutable std::mutex mutex;
  std::vector<Idle> idle;  // most recently used last
  std::list<Waiter*> waiters;
  // A slot is counted before its connection is opened, so concurrent callers cannot exceed
  // max_connections.
  std::size_t open = 0;  // lent + idle + being opened

  [[nodiscard]] bool expired(const Connection& conn, Clock::time_point now) const {
    return now - conn.opened_at() >= options.max_lifetime;
  }

  // Takes back a lent connection, handing it to the oldest waiter when there is one.
  void give_back(std::unique_ptr<Connection> conn) {
    std::unique_ptr<Connection> to_close;
    {
      std::lock_guard lk(mutex);
      if (!waiters.empty()) {
        Waiter* next = waiters.front();
        waiters.pop_front();
        next->handed = std::move(conn);
        next->wake.notify_one();
        return;
      }
      const auto now = Clock::now();
      if (expired(*conn, now)) {
        --open;
        to_close = std::move(conn);
      } else {
        idle.push_back(Idle{std::move(conn), now});
      }
    }
  }

  // Gives up a slot (a connection closed or never opened); a waiter may use it.
  void release_slot() {
    std::lock_guard lk(mutex);
    --open;
    if (!waiters.empty()) {
      Waiter* next = waiters.front();
      waiters.pop_front();
      // The slot is claimed again on the waiter's behalf: with 25 open, the count goes to 24 and
      // back to 25, so no newcomer can take it before the waiter wakes.
      ++open;
      next->may_open = true;
      next->wake.notify_one();
    }
  }
};

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    state_ = std::move(other.state_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (state_ && conn_) state_->give_back(std::move(conn_));
}

Result<std::shared_ptr<Pool>> Pool::open(std::filesystem::path file, PoolOptions options) {
  auto state = std::make_shared<PooledConnection::State>();
  state->file = std::move(file);
  state->options = options;
  std::shared_ptr<Pool> pool(new Pool(state));
  std::vector<PooledConnection> warm;
  // Holding the earlier connections in warm forces each acquire to open another; with a minimum of
  // 2, both turn idle when warm is destroyed on return. The cap at max_connections avoids waiting
  // for a connection this loop itself holds.
  for (std::size_t i = 0; i < std::min(options.min_connections, options.max_connections); ++i) {
    auto conn = pool->acquire();
    if (!conn) return fail(conn.error());
    warm.push_back(std::move(*conn));
  }
  return pool;
}

Pool::~Pool() = default;

const std::filesystem::path& Pool::file() const { return state_->file; }

std::size_t Pool::open_connections() const {
  std::lock_guard lk(state_->mutex);
  return state_->open;
}

Result<PooledConnection> Pool::acquire() const {
  auto& s = *state_;
  std::vector<std::unique_ptr<Connection>> stale;  // closed outside the mutex
  std::unique_lock lk(s.mutex);
  const auto now = Clock::now();
  // Nobody may overtake a waiter: the idle connections are theirs first.
  while (s.waiters.empty() && !s.idle.empty()) {
    auto entry = std::move(s.idle.back());
    s.idle.pop_back();
    if (now - entry.since >= s.options.idle_timeout || s.expired(*entry.conn, now)) {
      --s.open;
      stale.push_back(std::move(entry.conn));
      continue;
    }
    return PooledConnection(state_, std::move(entry.conn));
  }
  bool may_open = s.waiters.empty() && s.open < s.options.max_connections;
  if (may_open) {
    ++s.open;
  } else {
    PooledConnection::State::Waiter me;
    s.waiters.push_back(&me);
    const auto deadline = Clock::now() + s.options.acquire_timeout;
    // The predicate is checked once more at the deadline, so false means that nobody served this
    // waiter and it is still in the list.
    const bool served = me.wake.wait_until(lk, deadline, [&] { return me.handed != nullptr || me.may_open; });
    if (!served) {
      s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), &me));
      return fail(AppError::database("pool timed out while waiting for an open connection"));
    }
    if (me.handed) return PooledConnection(state_, std::move(me.handed));
  }
  // release_slot locks the same mutex, so it must be free before a failed open gives up its slot.
  lk.unlock();
  stale.clear();
  auto conn = Connection::open(s.file, s.options.connection);
  if (!conn) {
    s.release_slot();
    return fail(conn.error());
  }
  return PooledConnection(state_, std::move(*conn));
}

// The connection goes back when the call ends, so consecutive calls may run on different
// connections.
Result<std::int64_t> Pool::execute(std::string_view sql, Params params) const {
  auto conn = acquire();
  if (!conn) return fail(conn.error());
  return (*conn)->execute(sql, params);
}

Result<void> Pool::execute_script(std::string_view sql) const {
  auto conn = acquire();
  if (!conn) return fail(conn.error());
  return (*conn)->execute_script(sql);
}

}  // namespace quaverlin::db
