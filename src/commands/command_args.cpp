#include "commands/command_args.hpp"

#include <fmt/format.h>

namespace quaverlin::commands {
namespace detail {

std::string argument_failure(std::string_view command, std::string_view key, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

namespace {

std::expected<const json::Value*, std::string> look_up(std::string_view command, std::string_view key,
                                                       const InvokePayload& payload) {
  if (payload.is_bytes()) {
    return std::unexpected(argument_failure(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                    key)));
  }
  // Only an object has keys; any other payload has none.
  return payload.value()->find(key);
}

}  // namespace

std::expected<const json::Value*, std::string> find_required_arg(std::string_view command, std::string_view key,
                                                                 const InvokePayload& payload) {
  if (key.empty()) {
    return std::unexpected(argument_failure(
        command, key, fmt::format("command {} has an argument with no name with a non-optional value", command)));
  }
  auto found = look_up(command, key, payload);
  if (!found) return found;
  if (*found == nullptr) {
    return std::unexpected(
        argument_failure(command, key, fmt::format("command {} missing required key {}", command, key)));
  }
  return found;
}

std::expected<const json::Value*, std::string> find_optional_arg(std::string_view command, std::string_view key,
                                                                 const InvokePayload& payload) {
  auto found = look_up(command, key, payload);
  if (!found) return found;
  if (*found != nullptr && (*found)->is_null()) return nullptr;
  return found;
}

}  // namespace detail

ArgResult<std::string> read_command_arg_string(std::string_view command, std::string_view key,
                                               const InvokePayload& payload) {
  return read_command_arg<std::string>(command, key, payload);
}

ArgResult<std::optional<std::string>> read_command_arg_optional_string(std::string_view command,
                                                                       std::string_view key,
                                                                       const InvokePayload& payload) {
  return read_command_arg_optional<std::string>(command, key, payload);
}

ArgResult<bool> read_command_arg_bool(std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_command_arg<bool>(command, key, payload);
}

ArgResult<std::optional<bool>> read_command_arg_optional_bool(std::string_view command, std::string_view key,
                                                              const InvokePayload& payload) {
  return read_command_arg_optional<bool>(command, key, payload);
}

ArgResult<std::uint16_t> read_command_arg_u16(std::string_view command, std::string_view key,
                                              const InvokePayload& payload) {
  return read_command_arg<std::uint16_t>(command, key, payload);
}

ArgResult<std::uint32_t> read_command_arg_u32(std::string_view command, std::string_view key,
                                              const InvokePayload& payload) {
  return read_command_arg<std::uint32_t>(command, key, payload);
}

ArgResult<std::optional<std::uint32_t>> read_command_arg_optional_u32(std::string_view command,
                                                                      std::string_view key,
                                                                      const InvokePayload& payload) {
  return read_command_arg_optional<std::uint32_t>(command, key, payload);
}

ArgResult<std::size_t> read_command_arg_usize(std::string_view command, std::string_view key,
                                              const InvokePayload& payload) {
  return read_command_arg<std::size_t>(command, key, payload, "usize");
}

ArgResult<std::optional<std::uint64_t>> read_command_arg_optional_u64(std::string_view command,
                                                                      std::string_view key,
                                                                      const InvokePayload& payload) {
  return read_command_arg_optional<std::uint64_t>(command, key, payload, "usize");
}

ArgResult<std::int64_t> read_command_arg_i64(std::string_view command, std::string_view key,
                                             const InvokePayload& payload) {
  return read_command_arg<std::int64_t>(command, key, payload);
}

ArgResult<std::optional<std::int64_t>> read_command_arg_optional_i64(std::string_view command,
                                                                     std::string_view key,
                                                                     const InvokePayload& payload) {
  return read_command_arg_optional<std::int64_t>(command, key, payload);
}

ArgResult<std::optional<std::int32_t>> read_command_arg_optional_i32(std::string_view command,
                                                                     std::string_view key,
                                                                     const InvokePayload& payload) {
  return read_command_arg_optional<std::int32_t>(command, key, payload);
}

ArgResult<double> read_command_arg_f64(std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_command_arg<double>(command, key, payload);
}

ArgResult<std::vector<std::uint8_t>> read_command_arg_bytes(std::string_view command, std::string_view key,
                                                            const InvokePayload& payload) {
  return read_command_arg<std::vector<std::uint8_t>>(command, key, payload);
}

ArgResult<std::vector<std::string>> read_command_arg_string_list(std::string_view command, std::string_view key,
                                                                 const InvokePayload& payload) {
  return read_command_arg<std::vector<std::string>>(command, key, payload);
}

ArgResult<std::optional<std::vector<std::string>>> read_command_arg_optional_string_list(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_command_arg_optional<std::vector<std::string>>(command, key, payload);
}

ArgResult<std::optional<std::map<std::string, std::string>>> read_command_arg_optional_string_map(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_command_arg_optional<std::map<std::string, std::string>>(command, key, payload);
}

ArgResult<std::optional<std::map<std::string, json::Value>>> read_command_arg_optional_json_map(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_command_arg_optional<std::map<std::string, json::Value>>(command, key, payload);
}

ArgResult<std::optional<std::map<std::string, records::FormFieldValueType>>> read_command_arg_custom_fields(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_command_arg_optional<std::map<std::string, records::FormFieldValueType>>(command, key, payload);
}

ArgResult<std::optional<records::DotZorvPolicy>> read_command_arg_optional_dot_zorv_policy(
    std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_command_arg_optional<records::DotZorvPolicy>(command, key, payload);
}

std::expected<std::uint8_t, records::ReadError> read_json_u8(const json::Value& value) {
  return records::from_value<std::uint8_t>(value);
}

std::expected<std::uint16_t, records::ReadError> read_json_u16(const json::Value& value) {
  return records::from_value<std::uint16_t>(value);
}

std::expected<std::uint32_t, records::ReadError> read_json_u32(const json::Value& value) {
  return records::from_value<std::uint32_t>(value);
}

std::expected<std::size_t, records::ReadError> read_json_usize(const json::Value& value) {
  return records::from_value<std::size_t>(value, "usize");
}

}  // namespace quaverlin::commands
