#pragma once
// The event bus: a bounded broadcast channel that carries every event, as its
// name and compact JSON text, to those who follow the events outside the
// desktop web view: listeners, called on the sending thread (each web-remote
// connection), and receivers, which read on threads of their own (a shared
// session's forwarder).
//
// Sending never waits. The bus holds the most recent `capacity` entries; each
// send takes the place of the entry sent `capacity` sends earlier, whether or
// not every receiver has read it. A receiver that fell that far behind is told
// on its next receive how many entries it missed, and then goes on with the
// oldest entry still held. So memory stays bounded whatever receivers do.
// Nothing is held for listeners: each takes the entry as it is sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quaverlin::events {

// One bus entry: the event name and its payload as compact JSON text.
struct WebRemoteEvent {
  std::string event;
  std::string payload;

  friend bool operator==(const WebRemoteEvent&, const WebRemoteEvent&) = default;
};

// What a receive yields: an entry, a notice that entries were lost, nothing
// yet (only from try_recv and recv_for), or the end of the bus.
class Received {
 public:
  enum class Kind { event, lagged, empty, closed };

  static Received of(std::shared_ptr<const WebRemoteEvent> entry) {
    return Received(Kind::event, std::move(entry), 0);
  }
  static Received lagged_by(std::uint64_t missed) { return Received(Kind::lagged, nullptr, missed); }
  static Received nothing() { return Received(Kind::empty, nullptr, 0); }
  static Received closed() { return Received(Kind::closed, nullptr, 0); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_event() const { return kind_ == Kind::event; }
  [[nodiscard]] bool is_lagged() const { return kind_ == Kind::lagged; }
  // The entry; only when is_event(). Every receiver shares the one immutable entry.
  [[nodiscard]] const WebRemoteEvent& event() const { return *entry_; }
  [[nodiscard]] const std::shared_ptr<const WebRemoteEvent>& shared_event() const { return entry_; }
  // How many entries were lost; only when is_lagged().
  [[nodiscard]] std::uint64_t missed() const { return missed_; }

 private:
  Received(Kind kind, std::shared_ptr<const WebRemoteEvent> entry, std::uint64_t missed)
      : kind_(kind), entry_(std::move(entry)), missed_(missed) {}
  Kind kind_;
  std::shared_ptr<const WebRemoteEvent> entry_;
  std::uint64_t missed_;
};

// A send that reached no one; the entry is handed back. `not_json` when its
// payload is not JSON, which no listener is given (a receiver still is).
struct SendError {
  std::shared_ptr<const WebRemoteEvent> entry;
  bool not_json = false;
  [[nodiscard]] const char* message() const { return not_json ? "payload is not JSON" : "channel closed"; }
};

namespace detail {
struct BusState;
}

// One subscription. It receives every entry sent after it was made, in the
// order of sending. Destroying it releases its claim on the entries it has
// not read. Receivers are used from one thread at a time.
class EventReceiver {
 public:
  EventReceiver(EventReceiver&& other) noexcept;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // Waits for the next entry, a lag notice, or the end of the bus.
  Received recv();
  // Never waits: gives `empty` when nothing new was sent.
  Received try_recv();
  // Waits at most `timeout`; gives `empty` when it passes with nothing new.
  Received recv_for(std::chrono::milliseconds timeout);

 private:
  friend class EventBus;
  EventReceiver(std::shared_ptr<detail::BusState> state, std::uint64_t next);
  void release();

  std::shared_ptr<detail::BusState> state_;
  std::uint64_t next_ = 0;  // sequence number of the next entry to read
};

class EventBus {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // Called on the sending thread with each entry sent while it listens. It
  // must not wait: it is the sender's time. Entries sent one after the other
  // reach it in that order; entries sent at once from several threads reach
  // it one at a time, in the order their calls come. It gets only entries
  // whose payload is JSON, checked once per send for all the listeners.
  using Listener = std::function<void(const std::shared_ptr<const WebRemoteEvent>&)>;

  // Stops the listener: a send under way may still call it once more, but no
  // send that starts after. Harmless after the bus is gone.
  class Listening {
   public:
    Listening(std::weak_ptr<detail::BusState> state, std::shared_ptr<const Listener> listener)
        : state_(std::move(state)), listener_(std::move(listener)) {}
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    ~Listening();

   private:
    std::weak_ptr<detail::BusState> state_;
    std::shared_ptr<const Listener> listener_;
  };

  explicit EventBus(std::size_t capacity = kCapacity);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;
  // Closes the bus: receivers read what is still held and then get `closed`.
  ~EventBus();

  // Hands the entry to every listener and puts it on the bus for every live
  // receiver; gives their number, listeners and receivers together. A payload
  // that is not JSON goes to no listener, and only receivers are counted. When
  // it reached no one the entry comes back in the error; with no receiver it
  // is not kept.
  std::expected<std::size_t, SendError> send(std::shared_ptr<const WebRemoteEvent> entry);
  std::expected<std::size_t, SendError> send(WebRemoteEvent entry) {
    return send(std::make_shared<const WebRemoteEvent>(std::move(entry)));
  }

  [[nodiscard]] EventReceiver subscribe();
  [[nodiscard]] std::unique_ptr<Listening> listen(Listener listener);
  // A snapshot: receivers may come and go right after it is read.
  [[nodiscard]] std::size_t receiver_count() const;
  [[nodiscard]] std::size_t listener_count() const;
  [[nodiscard]] std::size_t capacity() const;
  // Entries currently held, for tests and diagnostics (at most capacity()).
  [[nodiscard]] std::size_t held_count() const;

 private:
  std::shared_ptr<detail::BusState> state_;
};

}  // namespace quaverlin::events
