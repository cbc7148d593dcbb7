#pragma once
// A base update's rewritten line on its way to origin: the push at the end
// of the update, and the worker's retry of the ones origin did not take
// (retry_pending_line_pushes). Each push waits on origin for a bounded time.
// A failure that a later push may still overcome (origin out of reach, no
// account, another push holding the session's turn) stays queued; one that
// no later push can (origin's line or the local one moved since the update)
// leaves the queue, and the run's activity tells the user what to do.
#include <stop_token>
#include <string>

#include "app/app_state.hpp"
#include "base_update/registry.hpp"
#include "substrate/publish/publish_error.hpp"

namespace quaverlin::base_update {

// Whether a later push of the same rewritten line can succeed where this
// one failed: false when the failure is about the line itself (it moved on
// origin or here since the update, or it is gone), which no wait changes.
[[nodiscard]] bool line_push_may_succeed_later(const substrate::publish::PublishError& error);

// The push at the end of an update, within the runs' `line_push_limit`
// (and until `stop` asks). A failure is queued or given up as above, and
// said in the run's activity, so the update never reads as shared when it
// is not.
void push_rewritten_line(app::AppState& state, PendingLinePush push, std::stop_token stop);

}  // namespace quaverlin::base_update
