/*
 * Bounds how many connections are open at once and how many are waiting to sign in, in total and
 * per address, by closing an existing one to make room for a newcomer. admit enters a connection
 * and hands out its slot; through the slot the connection reports that it spoke, signed in or went
 * idle, and the slot's destructor gives the place back. Evicting only marks the entry and calls
 * its closer: the entry leaves entries_ when its slot is destroyed. mutex_ guards the counts and
 * sets, and closers run outside it because they may come back through release.
 */
#include "listener/connection_limits.hpp"

#include <vector>

#include <boost/asio/ip/network_v6.hpp>

namespace quaverlin::listener {

ConnectionSlot::~ConnectionSlot() { limits_->release(id_); }

void ConnectionSlot::heard_from() { limits_->heard_from(id_); }

void ConnectionSlot::signed_in() { limits_->signed_in(id_); }

void ConnectionSlot::between_requests() { limits_->set_idle(id_, true); }

void ConnectionSlot::serving() { limits_->set_idle(id_, false); }

void ConnectionSlot::on_evict(std::function<void()> evict) { limits_->set_evict(id_, std::move(evict)); }

std::unique_ptr<ConnectionSlot> ConnectionLimits::admit(const std::string& address, bool heard) {
  std::function<void()> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    auto same = waiting_by_address_.find(address);
    if (same != waiting_by_address_.end() && same->second.size() >= caps_.max_waiting_per_address) {
      // An address at its cap pays with one of its own waiting connections, not another address's.
      // The totals need no test then: one leaves the counts and one enters them.
      evicted = make_room(first_to_go(same->second));
    } else if (waiting_ >= caps_.max_waiting || entries_.size() - evicted_ >= caps_.max_connections) {
      // One that made room already is on its way out: counted, it would make
      // the next one give up a place as well.
      if (const auto oldest = caps_.total_from_fullest ? first_of_fullest() : first_to_go(); oldest != 0) {
        evicted = make_room(oldest);
      } else if (entries_.size() - evicted_ >= caps_.max_connections) {
        // Every place is held by a signed-in client.
        if (idle_.empty()) return nullptr;
        // Only a signed-in client between two requests can be made to go; with none idle the
        // newcomer is refused instead.
        evicted = make_room_from_idle();
      }
    }
    id = next_id_++;
    entries_.emplace(id, Entry{address, true, heard, false, {}});
    // Looked up anew, because make_room may have erased this address's set, and the iterator same
    // with it.
    waiting_by_address_[address].insert(id);
    ++waiting_;
    if (!heard) silent_.insert(id);
  }
  // Outside the lock: closing may release other slots.
  if (evicted) evicted();
  // shared_from_this needs this object to be owned by a shared_ptr already.
  return std::make_unique<ConnectionSlot>(shared_from_this(), id);
}

std::function<void()> ConnectionLimits::make_room(std::uint64_t id) {
  auto& entry = entries_.at(id);
  // The entry itself stays until its connection is closed and releases it.
  stop_waiting(id, entry);
  entry.evicted = true;
  // With max_connections at 100 and 100 entries, 99 now count, so the newcomer fits although
  // entries_ holds 101 until the evicted connection is released.
  ++evicted_;
  // Empty while on_evict has not been called yet; set_evict then runs the closer as soon as it
  // arrives.
  return std::move(entry.evict);
}

std::function<void()> ConnectionLimits::make_room_from_idle() {
  const auto id = *idle_.begin();
  idle_.erase(idle_.begin());
  auto& entry = entries_.at(id);
  entry.evicted = true;
  ++evicted_;
  return std::move(entry.evict);
}

std::uint64_t ConnectionLimits::first_to_go(const Waiting& ids) const {
  for (const auto id : ids) {
    if (!entries_.at(id).heard) return id;
  }
  // Needs at least one id: stop_waiting keeps to that by erasing an address together with its last
  // one.
  return *ids.begin();
}

std::uint64_t ConnectionLimits::first_to_go() const {
  if (!silent_.empty()) return *silent_.begin();
  // Everyone waiting has spoken: the oldest of them (ids grow with age).
  for (const auto& [id, entry] : entries_) {
    if (entry.waiting) return id;
  }
  // 0 stands for nobody, so next_id_ must never hand it out.
  return 0;
}

std::uint64_t ConnectionLimits::first_of_fullest() const {
  const Waiting* fullest = nullptr;
  for (const auto& [address, ids] : waiting_by_address_) {
    // Strictly greater, so of sets holding 3, 5 and 5 the first with 5 stays chosen.
    if (fullest == nullptr || ids.size() > fullest->size()) fullest = &ids;
  }
  return fullest == nullptr || fullest->empty() ? 0 : first_to_go(*fullest);
}

std::size_t ConnectionLimits::open() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ConnectionLimits::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void ConnectionLimits::evict_all() {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, entry] : entries_) {
      if (entry.evicted) continue;
      // One whose closer is not set yet closes as soon as it is (set_evict).
      entry.evicted = true;
      ++evicted_;
      // Changes the sets and counts but not entries_, so the loop over it stays valid.
      stop_waiting(id, entry);
      if (entry.evict) closers.push_back(std::move(entry.evict));
    }
    idle_.clear();
  }
  // Outside the lock: closing may release slots.
  for (auto& close : closers) close();
}

void ConnectionLimits::stop_waiting(std::uint64_t id, Entry& entry) {
  if (!entry.waiting) return;
  entry.waiting = false;
  --waiting_;
  silent_.erase(id);
  auto ids = waiting_by_address_.find(entry.address);
  if (ids == waiting_by_address_.end()) return;
  ids->second.erase(id);
  if (ids->second.empty()) waiting_by_address_.erase(ids);
}

void ConnectionLimits::release(std::uint64_t id) {
  std::function<void()> evict;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    stop_waiting(id, it->second);
    idle_.erase(id);
    evict = std::move(it->second.evict);  // destroyed outside the lock
    // make_room, make_room_from_idle or evict_all raised the count for this entry; left raised, it
    // would make admit see fewer connections than are open.
    if (it->second.evicted) --evicted_;
    entries_.erase(it);
  }
}

void ConnectionLimits::signed_in(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Signing in ends the waiting but does not make the connection idle: until between_requests is
  // called, admit cannot choose it to make room.
  if (auto it = entries_.find(id); it != entries_.end()) stop_waiting(id, it->second);
}

void ConnectionLimits::set_idle(std::uint64_t id, bool idle) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // A connection that made room already is on its way out.
  if (it == entries_.end() || it->second.waiting || it->second.evicted) return;
  if (idle) {
    idle_.insert(id);
  } else {
    idle_.erase(id);
  }
}

void ConnectionLimits::heard_from(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    // The flag and silent_ change together, since first_to_go reads the flag within one address
    // and silent_ across all of them.
    it->second.heard = true;
    silent_.erase(id);
  }
}

void ConnectionLimits::set_evict(std::uint64_t id, std::function<void()> evict) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (!it->second.evicted) {
      it->second.evict = std::move(evict);
      return;
    }
  }
  // It already gave up its place: it closes now.
  evict();
}

std::string client_key(const boost::asio::ip::address& address) {
  namespace ip = boost::asio::ip;
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  // An IPv4 client that reaches an IPv6 socket shows up as a mapped address; it gets the key of
  // its plain IPv4 form, so both ways count against one cap.
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  // One IPv6 client commonly has a whole /64 and can vary the lower 64 bits at will. canonical
  // clears them, so all addresses of that network share a key.
  return ip::make_network_v6(v6, 64).canonical().to_string();
}

std::unique_ptr<ConnectionSlot> admit_accepted(ConnectionLimits& limits, boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) {
    socket.close(ec);
    return nullptr;
  }
  // Bytes that came in before this point count as having spoken, which keeps the connection out of
  // silent_, whose members are the first to go.
  const auto heard = socket.available(ec) > 0;
  auto slot = limits.admit(client_key(peer.address()), heard && !ec);
  if (!slot) socket.close(ec);
  return slot;
}

}  // namespace quaverlin::listener
