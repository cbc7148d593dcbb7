#pragma once
// Reading the named arguments of a UI command from its invoke payload. Each
// reader looks its key up, reads the value by the record codec's rules and
// fails with "invalid args `<key>` for command `<command>`: <cause>".
//
// Required readers fail when the key is absent; optional readers give
// nothing for an absent key or null. Both fail on a payload of raw bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "records/common_enums.hpp"
#include "records/record.hpp"

namespace quaverlin::commands {

// What the front end sent with a command: normally the JSON object of named
// arguments, or raw bytes.
class InvokePayload {
 public:
  explicit InvokePayload(json::Value value) : content_(std::move(value)) {}
  static InvokePayload from_bytes(std::vector<std::uint8_t> bytes) { return InvokePayload(std::move(bytes)); }

  [[nodiscard]] bool is_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(content_); }
  // The JSON value, or nullptr for a payload of bytes.
  [[nodiscard]] const json::Value* value() const { return std::get_if<json::Value>(&content_); }
  [[nodiscard]] const std::vector<std::uint8_t>* bytes() const {
    return std::get_if<std::vector<std::uint8_t>>(&content_);
  }

 private:
  explicit InvokePayload(std::vector<std::uint8_t> bytes) : content_(std::move(bytes)) {}
  std::variant<json::Value, std::vector<std::uint8_t>> content_;
};

// The value read, or the argument failure text.
template <class T>
using ArgResult = std::expected<T, std::string>;

namespace detail {
// "invalid args `<key>` for command `<command>`: <cause>"
std::string argument_failure(std::string_view command, std::string_view key, std::string_view cause);
// The value of a required argument, or the failure text.
std::expected<const json::Value*, std::string> find_required_arg(std::string_view command, std::string_view key,
                                                                 const InvokePayload& payload);
// The value of an optional argument (nullptr when absent or null), or the failure text.
std::expected<const json::Value*, std::string> find_optional_arg(std::string_view command, std::string_view key,
                                                                 const InvokePayload& payload);
}  // namespace detail

// Reads a required argument of any type the record codec reads.
template <class T>
ArgResult<T> read_command_arg(std::string_view command, std::string_view key, const InvokePayload& payload,
                              std::string_view word = {}) {
  auto found = detail::find_required_arg(command, key, payload);
  if (!found) return std::unexpected(std::move(found.error()));
  auto value = records::from_value<T>(**found, word);
  if (!value) return std::unexpected(detail::argument_failure(command, key, value.error().message));
  return std::move(*value);
}

// Reads an optional argument: nothing when absent or null.
template <class T>
ArgResult<std::optional<T>> read_command_arg_optional(std::string_view command, std::string_view key,
                                                      const InvokePayload& payload, std::string_view word = {}) {
  auto found = detail::find_optional_arg(command, key, payload);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr) return std::optional<T>();
  auto value = records::from_value<T>(**found, word);
  if (!value) return std::unexpected(detail::argument_failure(command, key, value.error().message));
  return std::optional<T>(std::move(*value));
}

ArgResult<std::string> read_command_arg_string(std::string_view command, std::string_view key,
                                               const InvokePayload& payload);
ArgResult<std::optional<std::string>> read_command_arg_optional_string(std::string_view command,
                                                                       std::string_view key,
                                                                       const InvokePayload& payload);
ArgResult<bool> read_command_arg_bool(std::string_view command, std::string_view key, const InvokePayload& payload);
ArgResult<std::optional<bool>> read_command_arg_optional_bool(std::string_view command, std::string_view key,
                                                              const InvokePayload& payload);
ArgResult<std::uint16_t> read_command_arg_u16(std::string_view command, std::string_view key,
                                              const InvokePayload& payload);
ArgResult<std::uint32_t> read_command_arg_u32(std::string_view command, std::string_view key,
                                              const InvokePayload& payload);
ArgResult<std::optional<std::uint32_t>> read_command_arg_optional_u32(std::string_view command,
                                                                      std::string_view key,
                                                                      const InvokePayload& payload);
// A size: an unsigned 64-bit integer named "usize" in messages.
ArgResult<std::size_t> read_command_arg_usize(std::string_view command, std::string_view key,
                                              const InvokePayload& payload);
ArgResult<std::optional<std::uint64_t>> read_command_arg_optional_u64(std::string_view command,
                                                                      std::string_view key,
                                                                      const InvokePayload& payload);
ArgResult<std::int64_t> read_command_arg_i64(std::string_view command, std::string_view key,
                                             const InvokePayload& payload);
ArgResult<std::optional<std::int64_t>> read_command_arg_optional_i64(std::string_view command,
                                                                     std::string_view key,
                                                                     const InvokePayload& payload);
ArgResult<std::optional<std::int32_t>> read_command_arg_optional_i32(std::string_view command,
                                                                     std::string_view key,
                                                                     const InvokePayload& payload);
ArgResult<double> read_command_arg_f64(std::string_view command, std::string_view key, const InvokePayload& payload);
// A list of byte values, each an integer from 0 to 255.
ArgResult<std::vector<std::uint8_t>> read_command_arg_bytes(std::string_view command, std::string_view key,
                                                            const InvokePayload& payload);
ArgResult<std::vector<std::string>> read_command_arg_string_list(std::string_view command, std::string_view key,
                                                                 const InvokePayload& payload);
ArgResult<std::optional<std::vector<std::string>>> read_command_arg_optional_string_list(
    std::string_view command, std::string_view key, const InvokePayload& payload);
ArgResult<std::optional<std::map<std::string, std::string>>> read_command_arg_optional_string_map(
    std::string_view command, std::string_view key, const InvokePayload& payload);
ArgResult<std::optional<std::map<std::string, json::Value>>> read_command_arg_optional_json_map(
    std::string_view command, std::string_view key, const InvokePayload& payload);
// The value type of each custom issue-form field, by field key.
ArgResult<std::optional<std::map<std::string, records::FormFieldValueType>>> read_command_arg_custom_fields(
    std::string_view command, std::string_view key, const InvokePayload& payload);
ArgResult<std::optional<records::DotZorvPolicy>> read_command_arg_optional_dot_zorv_policy(
    std::string_view command, std::string_view key, const InvokePayload& payload);

// Single parameters of the web remote, read from their JSON value alone:
// the value, or the bare reading message (no key, no command).
std::expected<std::uint8_t, records::ReadError> read_json_u8(const json::Value& value);
std::expected<std::uint16_t, records::ReadError> read_json_u16(const json::Value& value);
std::expected<std::uint32_t, records::ReadError> read_json_u32(const json::Value& value);
// A size: an unsigned 64-bit integer named "usize" in messages.
std::expected<std::size_t, records::ReadError> read_json_usize(const json::Value& value);

// A record argument, read by its record's rules.
template <class T>
ArgResult<T> read_command_arg_record(std::string_view command, std::string_view key, const InvokePayload& payload) {
  return read_command_arg<T>(command, key, payload);
}

template <class T>
ArgResult<std::optional<T>> read_command_arg_optional_record(std::string_view command, std::string_view key,
                                                             const InvokePayload& payload) {
  return read_command_arg_optional<T>(command, key, payload);
}

template <class T>
ArgResult<std::vector<T>> read_command_arg_record_list(std::string_view command, std::string_view key,
                                                       const InvokePayload& payload) {
  return read_command_arg<std::vector<T>>(command, key, payload);
}

// The settings record of `update_portable_config` (AppConfig).
template <class AppConfig>
ArgResult<AppConfig> read_command_arg_app_config(std::string_view command, std::string_view key,
                                                 const InvokePayload& payload) {
  return read_command_arg_record<AppConfig>(command, key, payload);
}

// The project configuration record of `update_project_config` (ProjectConfig).
template <class ProjectConfig>
ArgResult<ProjectConfig> read_command_arg_project_config(std::string_view command, std::string_view key,
                                                         const InvokePayload& payload) {
  return read_command_arg_record<ProjectConfig>(command, key, payload);
}

}  // namespace quaverlin::commands
