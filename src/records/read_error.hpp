#pragma once
// The one failure of reading a record: a message and, when the record was
// read from text, the position of the fault.

#include <expected>
#include <optional>
#include <string>

#include "json/parse.hpp"

namespace quaverlin::records {

struct ReadError {
  std::string message;
  std::optional<json::Position> position;

  // The message, followed by " at line L column C" when there is a position.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ReadError& a, const ReadError& b) {
    if (a.message != b.message || a.position.has_value() != b.position.has_value()) return false;
    return !a.position || (a.position->line == b.position->line && a.position->column == b.position->column);
  }
};

using Status = std::expected<void, ReadError>;
template <class T>
using Read = std::expected<T, ReadError>;

}  // namespace quaverlin::records

