/*
 * Tells work cut short by the program's own stop from work that silence or the total limit ended,
 * and words the failure shown for the former.
 */
#include "environment/remote_stop.hpp"

#include <fmt/format.h>

namespace quaverlin::environment {

bool stopped_by(const RemoteDeadline& limits, const std::stop_token& stop) {
  return stop.stop_requested() && limits.cut_by_stop();
}

std::string_view closing_reason() { return "Quaverlin is closing"; }

AppError closing_error(std::string_view work, std::string_view next) {
  return AppError::user_message(
      fmt::format("{} stopped: {}. {} once it has started again.", work, closing_reason(), next));
}

}  // namespace quaverlin::environment
