#pragma once
// The key-value table `app_settings`: machine-local values and one-time flags
// (stored as "1"), and this installation's device id.

#include <optional>
#include <string>
#include <string_view>

#include "db/handle.hpp"
#include "error/app_error.hpp"

namespace quaverlin::db {

inline constexpr std::string_view kDeviceIdKey = "device_id";
inline constexpr std::string_view kStartupMigrationDoneKey = "git_substrate_startup_migration_v1_done";
inline constexpr std::string_view kCodexCliSessionIdClearDoneKey = "codex_cli_session_id_clear_v1_done";

// Whether the program keeps `key` for itself: the device's identity and
// keys (every key starting with "_" and the device id), the marks of
// one-time steps, and the settings that decide where account tokens are
// renewed, where analytics go and which storage hosts pass the screening.
// A client on another machine (the web remote) neither reads nor sets them.
[[nodiscard]] bool is_program_owned_setting(std::string_view key);

// The value stored under `key`, or nothing when there is no row.
Result<std::optional<std::string>> read_app_setting(const Pool& pool, std::string_view key);

// Stores `value` under `key`, replacing an earlier value.
Result<void> upsert_app_setting(const DbHandle& db, std::string_view key, std::string_view value);

// Stores `value` under `key` unless another value than the empty text is
// stored there already, which is then kept: of two callers that both found
// nothing, the first one's value stays. The value stored afterwards: `value`,
// or the one kept.
Result<std::string> store_app_setting_if_unset(const DbHandle& db, std::string_view key, std::string_view value);

// Whether a one-time flag is set: only the exact text "1" counts.
Result<bool> read_app_flag(const Pool& pool, std::string_view key);

// This installation's device id (a random version 4 UUID), made and stored on
// the first request; a missing or empty value is replaced. Two first requests
// at the same time both get the one id that ends up stored.
Result<std::string> ensure_device_id(const DbHandle& db);

// The device id for code that must go on without one: nothing while the slot
// is empty, and nothing (with a warning) when the lookup fails.
std::optional<std::string> get_substrate_device_id(const DbSlot& slot);

}  // namespace quaverlin::db
