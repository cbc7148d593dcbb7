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
#include "records/record.hpp"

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
  // Lists only: set when a sealed key of the row does not open; both keys
  // are then empty. The provider can be shown, deleted, or updated with both
  // keys given anew. A read of one provider fails with this error instead.
  std::optional<AppError> secret_error;
};

// A new provider. Both keys arrive in the clear because the user types
// them; they are read, never written back (see the field table).
struct CreateStorageProvider {
  std::string label;
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> path_prefix;
  std::optional<std::string> public_url_base;
  std::optional<std::int64_t> url_expiry_hours;  // 168 when absent
  friend bool operator==(const CreateStorageProvider&, const CreateStorageProvider&) = default;
};

constexpr auto describe(records::tag<CreateStorageProvider>) {
  using R = CreateStorageProvider;
  return records::record<R>(
      "CreateStorageProvider", records::field("label", &R::label), records::field("endpoint", &R::endpoint),
      records::field("region", &R::region), records::field("bucket", &R::bucket),
      records::field("access_key", &R::access_key).never_written(),
      records::field("secret_key", &R::secret_key).never_written(),
      records::field("path_prefix", &R::path_prefix), records::field("public_url_base", &R::public_url_base),
      records::field("url_expiry_hours", &R::url_expiry_hours));
}

// A change of a provider: absent (or null) members keep their stored values.
// The two optional texts tell null apart from absence: an engaged outer
// optional holding nothing clears the column. In array form every element
// must be there, so those two are either cleared or set.
struct UpdateStorageProvider {
  std::optional<std::string> label;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> bucket;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  std::optional<std::optional<std::string>> path_prefix;
  std::optional<std::optional<std::string>> public_url_base;
  std::optional<std::int64_t> url_expiry_hours;
  friend bool operator==(const UpdateStorageProvider&, const UpdateStorageProvider&) = default;
};

constexpr auto describe(records::tag<UpdateStorageProvider>) {
  using R = UpdateStorageProvider;
  return records::record<R>(
      "UpdateStorageProvider", records::field("label", &R::label), records::field("endpoint", &R::endpoint),
      records::field("region", &R::region), records::field("bucket", &R::bucket),
      records::field("access_key", &R::access_key).never_written(),
      records::field("secret_key", &R::secret_key).never_written(),
      records::field("path_prefix", &R::path_prefix), records::field("public_url_base", &R::public_url_base),
      records::field("url_expiry_hours", &R::url_expiry_hours));
}

// Reads a row and opens its sealed keys with the key of `data_dir`; a key
// that does not open fails the row unless `mark_row` is asked for.
Result<StorageProvider> storage_provider_from_row(Row& row, const std::filesystem::path& data_dir,
                                                  bool mark_row = false);

Result<std::optional<StorageProvider>> fetch_storage_provider(const Pool& pool, std::string_view id);
// Every provider, by label; one whose keys do not open carries its
// `secret_error` rather than failing the list.
Result<std::vector<StorageProvider>> fetch_storage_providers(const Pool& pool);
// Stores a new provider (new id, type "s3") and returns it.
Result<StorageProvider> insert_storage_provider_row(const DbHandle& db, const CreateStorageProvider& provider);
// Applies the change in one transaction under the write lock and gives the
// provider as it is now stored; none for an unknown id, which changes
// nothing. Both keys are written again in the sealed form, so a row stored
// in the clear by an earlier version is sealed by its next update.
Result<std::optional<StorageProvider>> update_storage_provider_row(const DbHandle& db, std::string_view id,
                                                                   const UpdateStorageProvider& change);

// What a delete did: the provider went, there was none, or accounts still
// use it (named by label, else host name, in row order) and it stayed.
struct StorageProviderRemoval {
  bool deleted = false;
  std::vector<std::string> used_by;
};
// Checks the accounts and deletes in one transaction, so that no account
// can be linked between the check and the delete.
Result<StorageProviderRemoval> delete_storage_provider_row(const DbHandle& db, std::string_view id);

// Links an account to a provider, or clears the link (both in one
// transaction with the checks): nothing changes when the account, or the
// provider named, does not exist.
enum class StorageLink { linked, no_account, no_provider };
Result<StorageLink> set_forge_token_storage_provider(const DbHandle& db, std::string_view account_id,
                                                     std::optional<std::string_view> provider_id);

}  // namespace quaverlin::db
