#pragma once
// The registries of SharingService and the task bodies behind them; private
// to the sharing module.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <span>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "events/event_bus.hpp"
#include "sharing/relay_connection.hpp"
#include "sharing/share_queue.hpp"
#include "sharing/sharing_service.hpp"

namespace quaverlin::events {
class EventEmitter;
}

namespace quaverlin::sharing {

// A thread that is asked to stop and joined when the handle goes.
class ShareTask {
 public:
  template <class F>
  explicit ShareTask(F body) : ended_(std::make_shared<Ended>()) {
    thread_ = std::jthread([body = std::move(body), ended = ended_](std::stop_token stop) mutable {
      body(stop);
      std::lock_guard lock(ended->mutex);
      ended->done = true;
      ended->cv.notify_all();
    });
  }
  ShareTask(const ShareTask&) = delete;
  ShareTask& operator=(const ShareTask&) = delete;
  ~ShareTask() { stop_and_join(); }
  void request_stop() { thread_.request_stop(); }
  // Whether the body ended by itself within `limit`.
  bool wait_for_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(ended_->mutex);
    return ended_->cv.wait_for(lock, limit, [&] { return ended_->done; });
  }
  void stop_and_join() {
    thread_.request_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  struct Ended {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Ended> ended_;
  std::jthread thread_;
};

struct SharingService::HostShare {
  std::string session_id;
  std::string invite_code;
  InviteToken token{};
  ShareKeyPtr key;
  std::map<std::string, SharedGuest> guests;
  std::shared_ptr<OutboundQueue> outbound;
  std::shared_ptr<ShareTask> relay_task;
  std::vector<std::shared_ptr<ShareTask>> forwarder_tasks;
  bool visible = true;
};

struct SharingService::HostShares {
  mutable std::shared_mutex mutex;
  std::map<std::string, HostShare> entries;
  // Sessions whose share_session has passed its check and not yet finished:
  // a second call for one of them is refused, so no share is left orphaned.
  std::set<std::string> starting;
};

struct SharingService::GuestShare {
  std::string local_id;
  std::string invite_code;
  std::string guest_id;
  ShareKeyPtr key;
  std::shared_ptr<OutboundQueue> outbound;
  RelayConnectionPtr connection;
  std::shared_ptr<ShareTask> receive_task;
  std::shared_ptr<ShareTask> writer_task;
  struct Permission {
    mutable std::shared_mutex mutex;
    bool can_write = false;
  };
  std::shared_ptr<Permission> can_write;
  struct Cache {
    mutable std::shared_mutex mutex;
    GuestShareCache value;
  };
  std::shared_ptr<Cache> cache;
};

struct SharingService::GuestShares {
  mutable std::shared_mutex mutex;
  std::map<std::string, GuestShare> entries;
};

// Everything one share's relay loop holds for its life.
struct HostLoopContext {
  events::EventEmitter* events = nullptr;
  boost::asio::io_context* io = nullptr;
  SharingHooks hooks;
  SharingTimings timings;
  std::shared_ptr<SharingService::HostShares> hosts;
  std::string session_id;
  ShareKeyPtr key;
  std::string relay_url;
  std::string invite_code;
  std::string token_hash;
  std::string jwt;
  std::shared_ptr<Wakeup> wake;
  std::shared_ptr<OutboundQueue> outbound;
  // Replaced after a reconnection; a stop drops it, so nothing waits on it.
  std::mutex connection_mutex;
  RelayConnectionPtr connection;
};

void run_share_host_relay_loop(HostLoopContext& loop, const std::stop_token& stop);
void handle_share_relay_message(HostLoopContext& loop, std::string_view text);
void handle_share_guest_frame(HostLoopContext& loop, std::span<const std::uint8_t> message);

// The forwarder of a share: state events from the bus, and the session's
// terminal output, sealed for the guests.
void run_share_state_forwarder(events::EventReceiver receiver, std::string session_id, ShareKeyPtr key,
                               std::shared_ptr<OutboundQueue> outbound, const std::stop_token& stop);
void run_share_terminal_forwarder(events::EventEmitter& events, std::string session_id, ShareKeyPtr key,
                                  std::shared_ptr<OutboundQueue> outbound, const std::stop_token& stop);
// The frame one bus event becomes, when it belongs to the session and is forwarded.
std::optional<Bytes> forwarded_frame(const ShareKey& key, std::string_view session_id, std::string_view event,
                                     std::string_view payload);

// The guest's tasks.
struct GuestLoopContext {
  events::EventEmitter* events = nullptr;
  std::string local_id;
  std::string guest_id;
  ShareKeyPtr key;
  RelayConnectionPtr connection;
  std::shared_ptr<SharingService::GuestShare::Permission> can_write;
  std::shared_ptr<SharingService::GuestShare::Cache> cache;
};
void run_share_guest_receive_loop(GuestLoopContext& loop, const std::stop_token& stop);
void forward_share_guest_frame(RelayConnectionPtr connection, std::shared_ptr<OutboundQueue> outbound,
                               std::shared_ptr<Wakeup> wake, const std::stop_token& stop);
void handle_host_control_message(GuestLoopContext& loop, std::string_view text);

// The relay's text answer to a registration or a join, read as JSON: no
// answer, a closed connection, an error, a frame that is not text or text
// that is not JSON each fail in words ("no answer to <awaited>").
Result<json::Value> relay_json_answer(const std::optional<RelayInput>& answer, std::string_view awaited);

std::vector<SharedGuestInfo> presence_list(const SharingService::HostShare& share);
WsMessage presence_frame(const ShareKey& key, const std::vector<SharedGuestInfo>& guests);

}  // namespace quaverlin::sharing
