#pragma once
// Remote work the program's stop ended, told apart from a remote's fault,
// and the failure that says so in words.

#include <stop_token>
#include <string_view>

#include "environment/remote_deadline.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// Whether the remote work `limits` held was cut because `stop` asks to stop:
// the failure is Quaverlin closing, not the remote or the network.
[[nodiscard]] bool stopped_by(const RemoteDeadline& limits, const std::stop_token& stop);

// "<work> stopped: Quaverlin is closing. <next> once it has started again."
[[nodiscard]] AppError closing_error(std::string_view work, std::string_view next);

}  // namespace quaverlin::environment
