#pragma once
// How long one push of a session's refs may wait on origin: the caller runs
// it under a RemoteDeadline of this length. The push holds the session's
// push turn, so a remote that stalls must not keep the session's other
// pushes waiting for good; what a push cut short did not deliver goes with
// the next one.
#include <chrono>

namespace quaverlin::substrate::publish {

inline constexpr std::chrono::seconds kSessionPushLimit{60};

}  // namespace quaverlin::substrate::publish
