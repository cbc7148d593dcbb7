#pragma once
// The registry of base-update runs, keyed by short session id, and the
// lock discipline around one run: its mutex is held only to read and record
// fields, and its state events leave in the order of its changes without
// the run's lock being held while they are sent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base_update/run_state.hpp"
#include "runtime/keyed_mutex.hpp"
#include "substrate/publish/push_limit.hpp"

namespace quaverlin::base_update {

struct RunCell {
  std::mutex mutex;
  std::mutex emit_mutex;  // taken before `mutex` is released, so events keep their order
  // The claim's turn: a renewal holds it from its look at the phase to its
  // push, the release at the run's end for its push, so a renewal never
  // writes the claim again after the run released it. Taken before `mutex`.
  std::mutex claim_mutex;
  // The claim commit this device pushed to origin last for the session's
  // update (in the claim's turn). Origin's claim is released only while it
  // is still that one: a claim another device pushed since, or one this run
  // never took (another device's, refused), stays on origin.
  std::optional<std::string> claim_on_origin;
  BaseUpdateRun run;
  // From the resolver agent's start until its turn's thread lets go of the
  // run (under `mutex`): a cancel and a new start wait for its end, so that
  // no file the agent writes after its run was cancelled reaches a new one.
  bool agent_turn = false;
  std::condition_variable agent_turn_ended;
  // Counts the ends of the session (closed, deleted) this run has seen
  // (under `mutex`): a program opened on the run before one, such as a
  // merge tool, ends with it while the run itself may wait on the user.
  std::uint64_t session_ends = 0;
};
using RunHandle = std::shared_ptr<RunCell>;

// A rewritten line origin did not take, waiting for the worker's retry.
struct PendingLinePush {
  std::string session_id;
  std::filesystem::path repo_path;
  std::string line_ref;
  std::string original_tip;
  std::string rewritten_tip;

  bool operator==(const PendingLinePush&) const = default;
};

// The key of a line's pushes in `BaseUpdateRuns::line_push_locks`.
std::string line_push_key(const PendingLinePush& push);

class BaseUpdateRuns {
 public:
  std::mutex pending_mutex;
  std::vector<PendingLinePush> pending_pushes;
  // One line's pushes one at a time, keyed by line_push_key: the push at an
  // update and a retry of the same line each settle what they pushed (queued,
  // handed on or given up) before the other looks at the queue.
  runtime::KeyedMutex<std::string> line_push_locks;
  // How long the push of a rewritten line at the end of an update, and the
  // release of the update's claim on origin, may wait on origin: the
  // session's own push bound. A push cut short is queued for the retry.
  std::atomic<std::chrono::milliseconds> line_push_limit{substrate::publish::kSessionPushLimit};

  [[nodiscard]] RunHandle lookup(std::string_view short_sid) const;
  // Every run as the registry holds them now; walking them takes no lock of
  // the registry's.
  [[nodiscard]] std::vector<RunHandle> snapshot() const;
  // The run under `short_sid`, made by `make` when there is none; two racing
  // callers get the same run.
  template <class Make>
  RunHandle get_or_create(const std::string& short_sid, Make make) {
    if (auto found = lookup(short_sid)) return found;
    std::unique_lock lock(mutex_);
    auto& slot = runs_[short_sid];
    if (!slot) {
      slot = std::make_shared<RunCell>();
      slot->run = make();
    }
    return slot;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, RunHandle, std::less<>> runs_;
};

BaseUpdateRuns& runs_of(app::AppState& state);

// The registry key of a session id: the short id as it is, else derived.
std::string run_key(std::string_view session_id);
RunHandle lookup_base_update_run(app::AppState& state, std::string_view session_id);

// Sends the run's state (built now, under `lock`) and releases `lock`.
void emit_state_and_unlock(app::AppState& state, RunCell& cell, std::unique_lock<std::mutex>& lock,
                           std::string_view session_id);
void emit_state(app::AppState& state, const BaseUpdateStateDto& dto);

}  // namespace quaverlin::base_update
