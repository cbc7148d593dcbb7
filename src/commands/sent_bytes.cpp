#include "commands/sent_bytes.hpp"

#include "records/record.hpp"

namespace quaverlin::commands {

std::expected<SentBytes, std::string> read_sent_bytes(const json::Value& value) {
  auto bytes = records::from_value<std::vector<std::uint8_t>>(value);
  if (!bytes) return std::unexpected(std::move(bytes.error().message));
  return SentBytes::owning(std::move(*bytes));
}

}  // namespace quaverlin::commands
