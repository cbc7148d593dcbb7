#include "environment/remote_stop.hpp"

#include <fmt/format.h>

namespace quaverlin::environment {

bool stopped_by(const RemoteDeadline& limits, const std::stop_token& stop) {
  return stop.stop_requested() && limits.cut().has_value();
}

AppError closing_error(std::string_view work, std::string_view next) {
  return AppError::user_message(
      fmt::format("{} stopped: Quaverlin is closing. {} once it has started again.", work, next));
}

}  // namespace quaverlin::environment
