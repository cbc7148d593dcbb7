/*
 * Keeps key/value settings in the `app_settings` table and makes this device's id on first use.
 * Plain reads take no write lock here; the functions that must decide on what is already stored
 * hold it across both their read and their write. In those, an empty value counts as unset.
 */
#include "db/app_settings.hpp"

#include "ids/random_ids.hpp"
#include "logging/logger.hpp"

namespace quaverlin::db {
namespace {

constexpr std::string_view kReadSetting = "SELECT value FROM app_settings WHERE key = ?";
// `excluded.value` is the value the INSERT brought, so an existing row takes the new one. ON
// CONFLICT(key) relies on a uniqueness constraint on `key`.
constexpr std::string_view kUpsertSetting =
    "INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
// An empty value counts as none: it is replaced, any other is kept.
constexpr std::string_view kStoreSettingIfUnset =
    "INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value "
    "WHERE app_settings.value = ''";

}  // namespace

bool is_program_owned_setting(std::string_view key) {
  // The prefix alone decides, so "_device_keypair" and "_account_identity" need no entry in the
  // list below.
  if (key.starts_with('_')) return true;
  // Named here as their modules name them: account_service_url (token
  // renewal), analytics_url and analytics_key, storage_allowed_endpoint_hosts.
  static constexpr std::string_view kOwned[] = {kDeviceIdKey,
                                                kStartupMigrationDoneKey,
                                                kCodexCliSessionIdClearDoneKey,
                                                "account_service_url",
                                                "analytics_url",
                                                "analytics_key",
                                                "storage_allowed_endpoint_hosts"};
  for (const auto owned : kOwned) {
    if (key == owned) return true;
  }
  return false;
}

// Three results to tell apart: an error when the query failed, nullopt when the key has no row,
// and otherwise the text, which may be empty.
Result<std::optional<std::string>> read_app_setting(const Pool& pool, std::string_view key) {
  auto row = pool.fetch_optional(kReadSetting, {key}, [](Row& r) { return r.text("value"); });
  if (!row) return fail(row.error());
  return *row;
}

Result<void> upsert_app_setting(const DbHandle& db, std::string_view key, std::string_view value) {
  auto done = execute_write(db, kUpsertSetting, {key, value});
  if (!done) return fail(done.error());
  return {};
}

// Succeeds whether or not `value` was the one kept, so a caller learns which by comparing the
// result with what it passed, as register_device_key does. With "B" stored, passing "A" returns
// "B"; with "" stored, it returns "A".
Result<std::string> store_app_setting_if_unset(const DbHandle& db, std::string_view key, std::string_view value) {
  WriteGuard guard = lock_db_writes(db);
  auto conn = db.pool->acquire();
  if (!conn) return fail(conn.error());
  if (auto done = (*conn)->execute(kStoreSettingIfUnset, {key, value}); !done) return fail(done.error());
  // Read back under the lock: what is stored now, this value or the one kept.
  auto stored = fetch_optional(**conn, kReadSetting, {key}, [](Row& r) { return r.text("value"); });
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(AppError::internal("No value is stored under " + std::string(key) + " after writing it"));
  return std::move(**stored);
}

Result<bool> read_app_flag(const Pool& pool, std::string_view key) {
  auto value = read_app_setting(pool, key);
  if (!value) return fail(value.error());
  // Exactly "1" is true; a missing row, "" or "true" gives false. A failed read is an error and
  // not false.
  return *value == "1";
}

Result<std::string> ensure_device_id(const DbHandle& db) {
  auto stored = read_app_setting(*db.pool, kDeviceIdKey);
  if (!stored) return fail(stored.error());
  // The usual path ends here, without the write lock.
  if (*stored && !(*stored)->empty()) return **stored;

  // Made before the lock is taken, and dropped if the second read finds an id.
  const std::string fresh = ids::new_uuid_v4();
  WriteGuard guard = lock_db_writes(db);
  auto conn = db.pool->acquire();
  if (!conn) return fail(conn.error());
  // Read again under the lock: another caller may have stored one meanwhile.
  auto again = fetch_optional(**conn, kReadSetting, {kDeviceIdKey},
                              [](Row& r) { return r.text("value"); });
  if (!again) return fail(again.error());
  if (*again && !(*again)->empty()) return **again;
  // The plain upsert can overwrite here, because the read under the lock has just shown the value
  // to be missing or empty.
  if (auto done = (*conn)->execute(kUpsertSetting, {kDeviceIdKey, fresh}); !done) return fail(done.error());
  return fresh;
}

// nullopt covers both a database that is not open yet and a failed lookup; only the second is
// logged. The first call with an open database may write, since it can create the id.
std::optional<std::string> get_substrate_device_id(const DbSlot& slot) {
  auto db = slot.try_get();
  if (!db) return std::nullopt;
  auto id = ensure_device_id(*db);
  if (!id) {
    logging::logger("quaverlin_lib::substrate::device")
        ->warn("substrate device id: lookup failed: {}", id.error().display());
    return std::nullopt;
  }
  return *id;
}

}  // namespace quaverlin::db
