#pragma once
// The table `storage_providers`: S3-compatible storage accounts for uploads.
// Both keys are stored sealed like the account secrets (see forge_tokens.hpp)
// and are in the clear in StorageProvider values, which the upload code needs
// to sign its requests; the front end only sees them masked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/row.hpp"
#include "error/app_error.hpp"

namespace quaverlin::db {

inline constexpr std::int64_t kDefaultUrlExpiryHours = 168;

struct StorageProvider {
  std::string id;
  std::string label;
  std::string provider_type;  // "s3"
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> path_prefix;
  std::optional<std::string> public_url_base;
  std::int64_t url_expiry_hours = kDefaultUrlExpiryHours;
  std::string created_at;
  std::string updated_at;
};

struct NewStorageProvider {
  std::string label;
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> path_prefix;
  std::optional<std::string> public_url_base;
  std::optional<std::int64_t> url_expiry_hours;  // 168 when absent
};

// Absent members keep their stored values; for the two optional texts an
// engaged outer optional holding nothing clears the column.
struct StorageProviderChange {
  std::optional<std::string> label;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> bucket;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  std::optional<std::int64_t> url_expiry_hours;
  std::optional<std::optional<std::string>> path_prefix;
  std::optional<std::optional<std::string>> public_url_base;
};

// Reads a row and opens its sealed keys with the key of `data_dir`.
Result<StorageProvider> storage_provider_from_row(Row& row, const std::filesystem::path& data_dir);

Result<std::optional<StorageProvider>> fetch_storage_provider(const Pool& pool, std::string_view id);
// Every provider, by label.
Result<std::vector<StorageProvider>> fetch_storage_providers(const Pool& pool);
// Stores a new provider (new id, type "s3") and returns it.
Result<StorageProvider> insert_storage_provider_row(const DbHandle& db, const NewStorageProvider& provider);
// Applies the change under one hold of the write lock. Both keys are written
// again in the sealed form, so a row stored in the clear by an earlier
// version is sealed by its next update. An unknown id changes nothing.
Result<void> update_storage_provider_row(const DbHandle& db, std::string_view id, const StorageProviderChange& change);
Result<void> delete_storage_provider_row(const DbHandle& db, std::string_view id);
// Links an account to a provider, or clears the link.
Result<void> set_forge_token_storage_provider(const DbHandle& db, std::string_view account_id,
                                              std::optional<std::string_view> provider_id);

}  // namespace quaverlin::db
