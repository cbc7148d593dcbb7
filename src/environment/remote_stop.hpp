#pragma once
// Remote work the program's stop ended, told apart from a remote's fault,
// and the failure that says so in words.

#include <stop_token>
#include <string_view>

#include "environment/remote_deadline.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// Whether the remote work `limits` held was cut by `stop` itself: the
// failure is Quaverlin closing, not the remote or the network. A silence or
// the total limit that cut it before the stop was asked is still the
// remote's.
[[nodiscard]] bool stopped_by(const RemoteDeadline& limits, const std::stop_token& stop);

// "Quaverlin is closing": why such work ended, for a message that says it in
// its own sentence.
[[nodiscard]] std::string_view closing_reason();

// "<work> stopped: Quaverlin is closing. <next> once it has started again."
[[nodiscard]] AppError closing_error(std::string_view work, std::string_view next);

}  // namespace quaverlin::environment
