#include "events/event_bus.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "json/parse.hpp"

namespace quaverlin::events {

namespace detail {

struct Slot {
  std::shared_ptr<const WebRemoteEvent> entry;
  // Receivers that existed at the send and have not read this entry yet.
  std::size_t unread = 0;
};

using Listeners = std::vector<std::shared_ptr<const EventBus::Listener>>;

struct BusState {
  explicit BusState(std::size_t capacity) : slots(capacity), listeners(std::make_shared<const Listeners>()) {}

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // sequence number of the next send
  std::size_t receivers = 0;
  std::size_t held = 0;
  bool closed = false;
  // Replaced, never changed in place: a send takes the list as it stands and
  // calls it outside the lock, so that a listener may stop listening (its
  // connection ending) even from inside its own call.
  std::shared_ptr<const Listeners> listeners;

  [[nodiscard]] std::uint64_t capacity() const { return slots.size(); }
  Slot& slot_of(std::uint64_t sequence) { return slots[sequence % slots.size()]; }

  // Marks one read of the entry `sequence`; the last reader releases it. The
  // released entry is handed out so that it is freed after the lock is dropped.
  std::shared_ptr<const WebRemoteEvent> mark_read(std::uint64_t sequence) {
    Slot& slot = slot_of(sequence);
    if (slot.unread == 0 || --slot.unread > 0) return nullptr;
    --held;
    return std::move(slot.entry);
  }

  // The oldest sequence number still held.
  [[nodiscard]] std::uint64_t oldest_held() const { return tail > capacity() ? tail - capacity() : 0; }
};

}  // namespace detail

namespace {

// Takes the next step for a receiver at `next`, under the bus lock; `empty`
// when nothing new was sent yet.
Received take_next(detail::BusState& state, std::uint64_t& next,
                   std::shared_ptr<const WebRemoteEvent>& released) {
  if (next == state.tail) return state.closed ? Received::closed() : Received::nothing();
  if (next < state.oldest_held()) {
    const std::uint64_t missed = state.oldest_held() - next;
    next = state.oldest_held();
    return Received::lagged_by(missed);
  }
  auto entry = state.slot_of(next).entry;
  released = state.mark_read(next);
  ++next;
  return Received::of(std::move(entry));
}

}  // namespace

EventReceiver::EventReceiver(std::shared_ptr<detail::BusState> state, std::uint64_t next)
    : state_(std::move(state)), next_(next) {}

EventReceiver::EventReceiver(EventReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    next_ = other.next_;
  }
  return *this;
}

EventReceiver::~EventReceiver() { release(); }

void EventReceiver::release() {
  if (!state_) return;
  std::vector<std::shared_ptr<const WebRemoteEvent>> released;
  {
    std::lock_guard lock(state_->mutex);
    for (auto seq = std::max(next_, state_->oldest_held()); seq < state_->tail; ++seq) {
      if (auto entry = state_->mark_read(seq)) released.push_back(std::move(entry));
    }
    --state_->receivers;
  }
  state_.reset();
}

Received EventReceiver::try_recv() {
  std::shared_ptr<const WebRemoteEvent> released;
  std::lock_guard lock(state_->mutex);
  return take_next(*state_, next_, released);
}

Received EventReceiver::recv() {
  std::shared_ptr<const WebRemoteEvent> released;
  std::unique_lock lock(state_->mutex);
  for (;;) {
    Received result = take_next(*state_, next_, released);
    if (result.kind() != Received::Kind::empty) return result;
    state_->arrived.wait(lock);
  }
}

Received EventReceiver::recv_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::shared_ptr<const WebRemoteEvent> released;
  std::unique_lock lock(state_->mutex);
  for (;;) {
    Received result = take_next(*state_, next_, released);
    if (result.kind() != Received::Kind::empty) return result;
    if (state_->arrived.wait_until(lock, deadline) == std::cv_status::timeout) {
      return take_next(*state_, next_, released);
    }
  }
}

EventBus::EventBus(std::size_t capacity)
    : state_(std::make_shared<detail::BusState>(capacity == 0 ? 1 : capacity)) {}

EventBus::~EventBus() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->arrived.notify_all();
}

std::expected<std::size_t, SendError> EventBus::send(std::shared_ptr<const WebRemoteEvent> entry) {
  std::shared_ptr<const WebRemoteEvent> replaced;  // freed after the lock is dropped
  std::shared_ptr<const detail::Listeners> listeners;
  std::size_t receivers = 0;
  {
    std::lock_guard lock(state_->mutex);
    receivers = state_->receivers;
    listeners = state_->listeners;
    if (receivers == 0 && listeners->empty()) return std::unexpected(SendError{std::move(entry)});
    if (receivers > 0) {
      detail::Slot& slot = state_->slot_of(state_->tail);
      if (slot.entry) --state_->held;
      replaced = std::exchange(slot.entry, entry);
      slot.unread = receivers;
      ++state_->held;
      ++state_->tail;
    }
  }
  if (receivers > 0) state_->arrived.notify_all();
  // Checked here once for all the listeners, each of which would otherwise
  // parse the same text on this thread. An entry no listener took counts
  // only the receivers.
  if (!listeners->empty() && !json::parse(entry->payload)) {
    if (receivers == 0) return std::unexpected(SendError{std::move(entry), true});
    return receivers;
  }
  for (const auto& listener : *listeners) (*listener)(entry);
  return receivers + listeners->size();
}

EventReceiver EventBus::subscribe() {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return EventReceiver(state_, state_->tail);
}

std::unique_ptr<EventBus::Listening> EventBus::listen(Listener listener) {
  auto held = std::make_shared<const Listener>(std::move(listener));
  std::lock_guard lock(state_->mutex);
  auto listeners = std::make_shared<detail::Listeners>(*state_->listeners);
  listeners->push_back(held);
  state_->listeners = std::move(listeners);
  return std::make_unique<Listening>(state_, std::move(held));
}

EventBus::Listening::~Listening() {
  auto state = state_.lock();
  if (!state) return;
  std::shared_ptr<const detail::Listeners> previous;  // freed after the lock is dropped
  std::lock_guard lock(state->mutex);
  auto listeners = std::make_shared<detail::Listeners>(*state->listeners);
  std::erase(*listeners, listener_);
  previous = std::exchange(state->listeners, std::move(listeners));
}

std::size_t EventBus::listener_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->listeners->size();
}

std::size_t EventBus::receiver_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

std::size_t EventBus::capacity() const { return state_->slots.size(); }

std::size_t EventBus::held_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

}  // namespace quaverlin::events
