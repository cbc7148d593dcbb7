#pragma once
// How many connections the web remote holds, and how many of them have not
// signed in yet. A connection that has not presented the credentials (Basic
// over HTTP, the token over the websocket) costs the same descriptor and
// buffers as a signed-in one, so those are capped in total and per client
// address. A full cap never turns the newcomer away: every local client
// shares 127.0.0.1, and a few idle sockets would lock the user out. A
// waiting connection makes room instead: of a full address, its own oldest;
// at the total cap, the oldest of all addresses. Either way a connection
// that has sent nothing yet goes before one that is speaking (a browser
// sends its request at once), so that a flood of silent sockets from many
// addresses takes its places from itself, not from a browser whose few
// connections are speaking. An IPv6 client counts by its /64, the block one
// host is commonly handed whole. Past the overall cap with nobody waiting,
// the oldest signed-in connection that is idle (kept alive between requests,
// as its owner tells) makes room, so that one client's idle connections never
// lock the others out; with none idle, new connections are closed at once.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace quaverlin::listener {

struct ConnectionCaps {
  std::size_t max_connections = 512;
  std::size_t max_waiting = 128;              // not signed in, all addresses
  std::size_t max_waiting_per_address = 16;   // a browser opens six at a time
  // At the total cap, room is made by the client holding the most waiting
  // connections (its own oldest, silent ones first) rather than by the oldest
  // of all: for a server whose clients are told apart by a token each, so
  // that the heaviest of them pays, never a light one.
  bool total_from_fullest = false;
};

class ConnectionLimits;

// One admitted connection; releases its place when destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionLimits> limits, std::uint64_t id) : limits_(std::move(limits)), id_(id) {}
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The client sent its first bytes: it goes after the silent ones when room is made.
  void heard_from();
  // The connection presented the credentials: it no longer counts as waiting.
  void signed_in();
  // A signed-in connection waits for its next request: at the total cap it
  // may be closed to make room. Until it is told so, a connection keeps its
  // place.
  void between_requests();
  // A request of the signed-in connection is in flight: it keeps its place.
  void serving();
  // What closes the connection when it must make room (called on any thread).
  void on_evict(std::function<void()> evict);

 private:
  std::shared_ptr<ConnectionLimits> limits_;
  std::uint64_t id_;
};

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  explicit ConnectionLimits(ConnectionCaps caps) : caps_(caps) {}

  // A place for a new connection from `address`, or null when it must be
  // closed at once (every place is held by a signed-in client serving a
  // request). `heard`: its first bytes have arrived already.
  std::unique_ptr<ConnectionSlot> admit(const std::string& address, bool heard = false);

  [[nodiscard]] std::size_t open() const;
  [[nodiscard]] std::size_t waiting() const;

  // Its server stops: closes every connection held, and each one admitted
  // from now on.
  void evict_all();

 private:
  friend class ConnectionSlot;
  struct Entry {
    std::string address;
    bool waiting = true;
    bool heard = false;
    bool evicted = false;  // made room before its closer was set
    std::function<void()> evict;
  };
  using Waiting = std::set<std::uint64_t>;  // ids: the oldest first

  // Takes the waiting connection `id` out of the counts and gives what closes it.
  std::function<void()> make_room(std::uint64_t id);
  // The same for the oldest idle signed-in connection.
  std::function<void()> make_room_from_idle();
  // Of one address's waiting connections, the oldest that has sent nothing
  // yet, else the oldest.
  [[nodiscard]] std::uint64_t first_to_go(const Waiting& ids) const;
  // The same across all addresses; 0 when nobody waits.
  [[nodiscard]] std::uint64_t first_to_go() const;
  // The first to go of the client holding the most waiting; 0 with none.
  [[nodiscard]] std::uint64_t first_of_fullest() const;
  void stop_waiting(std::uint64_t id, Entry& entry);
  void release(std::uint64_t id);
  void signed_in(std::uint64_t id);
  void set_idle(std::uint64_t id, bool idle);
  void heard_from(std::uint64_t id);
  void set_evict(std::uint64_t id, std::function<void()> evict);

  ConnectionCaps caps_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;
  std::size_t evicted_ = 0;  // entries that made room and have not closed yet
  std::unordered_map<std::string, Waiting> waiting_by_address_;
  std::size_t waiting_ = 0;
  Waiting silent_;  // waiting, and nothing heard from yet
  Waiting idle_;  // signed in, between requests
  bool closed_ = false;  // evict_all was called
};

// What the per-address cap counts a peer by: an IPv4 address as itself (also
// when it comes IPv4-mapped to a dual-stack socket), an IPv6 address by its
// /64 ("2001:db8:1:2::/64").
[[nodiscard]] std::string client_key(const boost::asio::ip::address& address);

// A place for a connection just accepted, by its peer's client_key, or null
// with the socket closed (its peer is gone, or every place is held by a
// signed-in client serving a request). A client whose first bytes came
// before it was accepted counts as heard.
std::unique_ptr<ConnectionSlot> admit_accepted(ConnectionLimits& limits, boost::asio::ip::tcp::socket& socket);

}  // namespace quaverlin::listener
