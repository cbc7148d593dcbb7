#pragma once
// A small sharing relay for tests, speaking the relay's protocol over TLS on
// 127.0.0.1: rooms by invite code, a host registers with the hash of the join
// token, guests join with the token, the relay tells the host who joins and
// leaves (a guest joins only while the host is connected), sends the host's
// typed frames to every guest, a directed frame's sealed part to its guest,
// and a guest's payload to the host with the guest's id in front. Every byte
// it passes is kept in its capture.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quaverlin::sharing::testing {

class RelayStub {
 public:
  // The certificate is issued by an authority made in `data_dir`.
  explicit RelayStub(const std::filesystem::path& data_dir);
  ~RelayStub();
  RelayStub(const RelayStub&) = delete;
  RelayStub& operator=(const RelayStub&) = delete;

  // "wss://localhost:<port>/ws"
  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::filesystem::path ca_file() const;

  // Every message the relay received or sent, in order.
  [[nodiscard]] std::string capture() const;
  [[nodiscard]] std::size_t joins() const;
  [[nodiscard]] std::size_t registrations() const;
  [[nodiscard]] std::vector<std::string> texts_from_hosts() const;

  // Sends a ping ahead of each answer to a registration or a join.
  void ping_before_answers(bool on);

  // Ways a relay may misbehave. Guests' frames to the host are held back
  // (and passed on, in order, once the hold ends); a kicked guest's
  // connection is kept; a join is let in whatever token it carries.
  void hold_guest_frames(bool on);
  // The next `count` frames guests send to hosts are lost on the way.
  void drop_guest_frames(std::size_t count);
  // The guest's frames go to the host with `as` in front instead of its own id.
  void relabel_guest(const std::string& guest_id, const std::string& as);
  void keep_kicked_guests(bool on);
  void admit_any_token(bool on);
  // Registrations wait for their answer (and count) until the hold ends.
  void hold_registrations(bool on);
  // Joins wait for their answer (and count) until the hold ends; a join
  // whose connection went meanwhile is never answered.
  void hold_joins(bool on);
  // Waits until a join waits for its answer, or `limit` passes first.
  bool wait_for_held_join(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the connection of every join that waits has gone, or `limit`
  // passes first.
  bool wait_for_held_joins_gone(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Registrations are answered with an error (and not counted) until the
  // refusal ends.
  void refuse_registrations(bool on);
  // Registrations and joins that carry another sign-in token than `jwt` are
  // answered with an error (and not counted); empty: any token is taken.
  void accept_only_jwt(const std::string& jwt);
  // The guests' connections are no longer read (their senders' buffers fill
  // up) until the stall ends.
  void stall_guests(bool on);
  // The same for the hosts' connections.
  void stall_hosts(bool on);
  // Connections open that have sent a registration, answered or not.
  [[nodiscard]] std::size_t connected_hosts() const;
  // Drops the hosts' connections only: the guests stay in their rooms.
  void drop_hosts();
  // Tells the hosts that this guest left, and keeps passing it frames.
  void report_left(const std::string& guest_id);

  // Drops every connection, or closes each with "going away", and stops
  // listening, keeping the rooms' hashes; `start` listens again on the same port.
  enum class Stop { drop, going_away };
  void stop(Stop how = Stop::drop);
  void start();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quaverlin::sharing::testing
