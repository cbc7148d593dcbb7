/*
 * Keeps the storage provider rows and the link from accounts to them, with both keys sealed in the
 * table and in the clear in the values handed out. Reads meet in storage_provider_from_row, which
 * opens the keys with the key kept in the folder of the database file, so callers pass no folder.
 * The insert seals before its single write. The update, the delete and the account link each take
 * the write lock, begin a transaction, check what they depend on and commit last, so an early
 * return leaves without committing.
 */
#include "db/storage_providers.hpp"

#include "ids/random_ids.hpp"
#include "db/transaction.hpp"
#include "secrets/secrets.hpp"
#include "time/clock.hpp"

namespace quaverlin::db {
namespace {

constexpr std::string_view kSelectProvider = "SELECT * FROM storage_providers WHERE id = ?";

// The row reader gives a Result for each row and every_row folds these into one, so a single
// failed row fails the whole read. With `mark_row` a key that does not open no longer counts as
// such a failure.
Result<std::vector<StorageProvider>> read_providers(Connection& conn, std::string_view sql, Params params,
                                                    const std::filesystem::path& data_dir, bool mark_row) {
  return every_row(
      fetch_all(conn, sql, params, [&](Row& r) { return storage_provider_from_row(r, data_dir, mark_row); }));
}

// Takes a connection rather than the pool so that the update can read inside its own transaction.
// An unknown id is a success holding nothing, apart from a failed read.
Result<std::optional<StorageProvider>> read_provider(Connection& conn, std::string_view id,
                                                     const std::filesystem::path& data_dir, bool mark_row = false) {
  const Param params[] = {id};
  auto rows = read_providers(conn, kSelectProvider, params, data_dir, mark_row);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<StorageProvider>();
  return std::optional<StorageProvider>(std::move(rows->front()));
}

}  // namespace

Result<StorageProvider> storage_provider_from_row(Row& r, const std::filesystem::path& data_dir, bool mark_row) {
  StorageProvider p;
  p.id = r.text("id");
  p.label = r.text("label");
  p.provider_type = r.text("provider_type");
  p.endpoint = r.text("endpoint");
  p.region = r.text("region");
  p.bucket = r.text("bucket");
  // The sealed texts stay in locals, so the keys of `p` remain empty until both have opened.
  const std::string access_key = r.text("access_key");
  const std::string secret_key = r.text("secret_key");
  p.path_prefix = r.optional_text("path_prefix", defaulted);
  p.public_url_base = r.optional_text("public_url_base", defaulted);
  p.url_expiry_hours = r.int64("url_expiry_hours");
  p.created_at = r.text("created_at");
  p.updated_at = r.text("updated_at");
  // Checked before unsealing, so that a column that did not read is not reported as a key that
  // does not open.
  if (r.failure()) return p;  // the query reports the row's failure
  auto access = secrets::unseal(access_key, data_dir);
  // The second key is tried only when the first opened; otherwise `secret` takes over the first
  // one's error. The one check below thus covers both keys, and reaching the moves at the end
  // means `access` holds a value too.
  auto secret = access ? secrets::unseal(secret_key, data_dir) : Result<std::string>(fail(access.error()));
  if (!secret) {
    if (!mark_row) return fail(secret.error());
    // Even if only the secret key failed, the access key that did open is dropped, so a marked
    // provider never carries half a pair.
    p.secret_error = secret.error();
    return p;
  }
  p.access_key = std::move(*access);
  p.secret_key = std::move(*secret);
  return p;
}

Result<std::optional<StorageProvider>> fetch_storage_provider(const Pool& pool, std::string_view id) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  return read_provider(**conn, id, pool.file().parent_path());
}

Result<std::vector<StorageProvider>> fetch_storage_providers(const Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  return read_providers(**conn, "SELECT * FROM storage_providers ORDER BY label", {}, pool.file().parent_path(),
                        true);
}

Result<StorageProvider> insert_storage_provider_row(const DbHandle& db, const CreateStorageProvider& provider) {
  const auto data_dir = db.pool->file().parent_path();
  auto access_key = secrets::seal(provider.access_key, data_dir);
  if (!access_key) return fail(access_key.error());
  auto secret_key = secrets::seal(provider.secret_key, data_dir);
  if (!secret_key) return fail(secret_key.error());
  // The values follow the member order of StorageProvider, so a member added or moved there must
  // be matched here. The keys are in the clear because this value goes back to the caller; the
  // statement binds the sealed copies instead.
  StorageProvider stored{ids::new_uuid_v4(),
                         provider.label,
                         "s3",
                         provider.endpoint,
                         provider.region,
                         provider.bucket,
                         provider.access_key,
                         provider.secret_key,
                         provider.path_prefix,
                         provider.public_url_base,
                         provider.url_expiry_hours.value_or(kDefaultUrlExpiryHours),
                         time::now_rfc3339(),
                         {}};
  // Copied rather than read from the clock again, so both times of a new row are equal.
  stored.updated_at = stored.created_at;
  // The type is a literal in the statement, so the 13 columns take 12 bound values.
  auto done = execute_write(
      db,
      "INSERT INTO storage_providers (id, label, provider_type, endpoint, region, bucket, access_key, secret_key, "
      "path_prefix, public_url_base, url_expiry_hours, created_at, updated_at) "
      "VALUES (?, ?, 's3', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {stored.id, stored.label, stored.endpoint, stored.region, stored.bucket, *access_key, *secret_key,
       stored.path_prefix, stored.public_url_base, stored.url_expiry_hours, stored.created_at, stored.updated_at});
  if (!done) return fail(done.error());
  return stored;
}

Result<std::optional<StorageProvider>> update_storage_provider_row(const DbHandle& db, std::string_view id,
                                                                   const UpdateStorageProvider& change) {
  const auto data_dir = db.pool->file().parent_path();
  const std::string now = time::now_rfc3339();
  // Held from the read to the commit, so no other holder of the lock can change the row in between
  // and have its change overwritten by the merged values. Declared before the transaction, it is
  // released after the transaction has ended.
  WriteGuard guard = lock_db_writes(db);
  auto tx = Transaction::begin(*db.pool);
  if (!tx) return fail(tx.error());
  // Keys that no longer open can be replaced by giving both anew.
  auto stored = read_provider(tx->connection(), id, data_dir, change.access_key && change.secret_key);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::optional<StorageProvider>();
  StorageProvider p = std::move(**stored);
  p.label = change.label.value_or(p.label);
  p.endpoint = change.endpoint.value_or(p.endpoint);
  p.region = change.region.value_or(p.region);
  p.bucket = change.bucket.value_or(p.bucket);
  p.access_key = change.access_key.value_or(p.access_key);
  p.secret_key = change.secret_key.value_or(p.secret_key);
  // The outer optional decides: absent keeps the stored prefix, engaged replaces it. With "a"
  // stored, an engaged optional holding nothing yields an empty prefix, stored as NULL. The public
  // URL base works alike.
  p.path_prefix = change.path_prefix.value_or(p.path_prefix);
  p.public_url_base = change.public_url_base.value_or(p.public_url_base);
  p.url_expiry_hours = change.url_expiry_hours.value_or(p.url_expiry_hours);
  p.updated_at = now;
  // A marked row gets this far only when both keys were given, so the old error no longer applies.
  p.secret_error.reset();
  auto access_key = secrets::seal(p.access_key, data_dir);
  if (!access_key) return fail(access_key.error());
  auto secret_key = secrets::seal(p.secret_key, data_dir);
  if (!secret_key) return fail(secret_key.error());
  auto written = tx->connection().execute(
      "UPDATE storage_providers SET label = ?, endpoint = ?, region = ?, bucket = ?, access_key = ?, "
      "secret_key = ?, path_prefix = ?, public_url_base = ?, url_expiry_hours = ?, updated_at = ? WHERE id = ?",
      {p.label, p.endpoint, p.region, p.bucket, *access_key, *secret_key, p.path_prefix, p.public_url_base,
       p.url_expiry_hours, now, id});
  if (!written) return fail(written.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return std::optional<StorageProvider>(std::move(p));
}

Result<StorageProviderRemoval> delete_storage_provider_row(const DbHandle& db, std::string_view id) {
  WriteGuard guard = lock_db_writes(db);
  auto tx = Transaction::begin(*db.pool);
  if (!tx) return fail(tx.error());
  auto users = fetch_all(tx->connection(), "SELECT label, hostname FROM forge_tokens WHERE storage_provider_id = ?",
                         {id}, [](Row& r) {
                           // Only a missing label falls back to the host name; an empty stored one
                           // is used as it is.
                           auto label = r.optional_text("label");
                           auto hostname = r.text("hostname");
                           return label ? *label : hostname;
                         });
  if (!users) return fail(users.error());
  StorageProviderRemoval removal;
  // Nothing has been written yet, so leaving without a commit loses nothing, and `deleted` stays
  // false.
  if (!users->empty()) {
    removal.used_by = std::move(*users);
    return removal;
  }
  auto deleted = tx->connection().execute("DELETE FROM storage_providers WHERE id = ?", {id});
  if (!deleted) return fail(deleted.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  // An unknown id deletes 0 rows, giving false with an empty `used_by`, which tells it apart from
  // a provider still in use.
  removal.deleted = *deleted > 0;
  return removal;
}

Result<StorageLink> set_forge_token_storage_provider(const DbHandle& db, std::string_view account_id,
                                                     std::optional<std::string_view> provider_id) {
  const std::string now = time::now_rfc3339();
  WriteGuard guard = lock_db_writes(db);
  auto tx = Transaction::begin(*db.pool);
  if (!tx) return fail(tx.error());
  // The provider is checked first, so when both ids are unknown the answer is no_provider. Without
  // a provider id the check is skipped and the update binds NULL, which clears the link.
  if (provider_id) {
    auto provider = fetch_optional(tx->connection(), "SELECT id FROM storage_providers WHERE id = ?", {*provider_id},
                                   [](Row& r) { return r.text("id"); });
    if (!provider) return fail(provider.error());
    if (!*provider) return StorageLink::no_provider;
  }
  auto changed = tx->connection().execute(
      "UPDATE forge_tokens SET storage_provider_id = ?, updated_at = ? WHERE id = ?", {provider_id, now, account_id});
  if (!changed) return fail(changed.error());
  // SQLite counts the rows matched, not those whose values differ, so linking an account again to
  // the same provider still counts 1 and 0 means there is no such account.
  if (*changed == 0) return StorageLink::no_account;
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return StorageLink::linked;
}

}  // namespace quaverlin::db
