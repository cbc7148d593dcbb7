#include "records/read_error.hpp"

#include <fmt/format.h>

namespace quaverlin::records {

std::string ReadError::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

}  // namespace quaverlin::records
