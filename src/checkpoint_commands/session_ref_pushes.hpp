#pragma once
// The pushes of sessions' substrate refs to origin after a checkpoint, a
// merge checkpoint or a restore, made after the command has answered. One
// push runs at a time per session, as a tracked task of the runtime; asks
// that arrive meanwhile are folded into one more push after it. Each push
// has a deadline (a stalled origin fails it), and its end is told as the
// push's own: "session:refs_push_status". The periodic substrate sync pushes
// whatever a failed push left behind.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "substrate/publish/push_limit.hpp"

namespace quaverlin::checkpoint_commands {

class SessionRefPushes : public std::enable_shared_from_this<SessionRefPushes> {
 public:
  static constexpr std::chrono::seconds kDefaultDeadline = substrate::publish::kSessionPushLimit;

  explicit SessionRefPushes(std::chrono::milliseconds deadline = kDefaultDeadline) : deadline_(deadline) {}

  // Queues a push of the session's refs; `reason` names the operation in
  // the log.
  void push_later(app::AppState& state, std::string_view session_id, std::string_view reason);

  // Pushes queued or running now.
  [[nodiscard]] std::size_t pending() const;

 private:
  struct Pending {
    std::string reason;
    bool again = false;
  };
  void run(app::AppState& state, const std::string& session_id, std::string reason, const std::stop_token& stop);

  std::chrono::milliseconds deadline_;
  mutable std::mutex mutex_;
  std::map<std::string, Pending, std::less<>> pending_;
};

// The application's pushes, made on first use.
std::shared_ptr<SessionRefPushes> session_ref_pushes(app::AppState& state);

}  // namespace quaverlin::checkpoint_commands
