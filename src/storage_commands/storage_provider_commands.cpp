/*
 * Serves the storage provider commands on top of the database layer. A handler first takes the
 * database handle, then makes its database call, and returns early on any failure, so a change
 * event goes out only after the change has succeeded. Reads work on the handle's pool, while
 * writes receive the whole handle. Outcomes that are not database errors, such as a missing row or
 * a provider still in use, are turned into an AppError here.
 */
#include "storage_commands/storage_provider_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/storage.hpp"
#include "db/app_settings.hpp"
#include "storage/endpoint_screening.hpp"
#include "storage/storage_bucket.hpp"
#include "text/secret_mask.hpp"

namespace quaverlin::storage_commands {

using app::AppState;
using text::mask_secret;

namespace {

// Builds the payload through storage_provider_info, so listeners get the masked keys and not the
// stored ones. Serves "created" and "updated"; a deletion has its own payload.
void emit_provider(AppState& state, std::string action, const db::StorageProvider& provider) {
  events::emit_event(state.events(), events::names::storage_providers_changed,
                     events::payloads::StorageProvidersChangedPayload{std::move(action), storage_provider_info(provider)});
}

}  // namespace

// Asks for the allowed hosts on every call and keeps no copy here. A setting that was never stored
// counts as empty text, but a failed read ends the call before any bucket is opened.
Result<storage::StorageBucket> open_provider_bucket(const db::Pool& pool, const db::StorageProvider& provider) {
  auto allowed = db::read_app_setting(pool, storage::kAllowedEndpointHostsSetting);
  if (!allowed) return fail(allowed.error());
  return storage::open_storage_bucket(provider, storage::allowed_endpoint_hosts(allowed->value_or("")));
}

// The values are matched to the fields by position. Many are strings, so a swapped pair would
// still compile; a new field needs its value at the same place here.
StorageProviderInfo storage_provider_info(const db::StorageProvider& p) {
  return StorageProviderInfo{p.id,
                             p.label,
                             p.provider_type,
                             p.endpoint,
                             p.region,
                             p.bucket,
                             mask_secret(p.access_key),
                             mask_secret(p.secret_key),
                             p.path_prefix,
                             p.public_url_base,
                             p.url_expiry_hours,
                             p.created_at,
                             p.updated_at};
}

Result<std::vector<StorageProviderInfo>> list_storage_providers(AppState& state) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto providers = db::fetch_storage_providers(*db->pool);
  if (!providers) return fail(providers.error());
  std::vector<StorageProviderInfo> infos;
  infos.reserve(providers->size());
  for (const auto& provider : *providers) infos.push_back(storage_provider_info(provider));
  return infos;
}

Result<StorageProviderInfo> create_storage_provider(AppState& state, db::CreateStorageProvider input) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto stored = db::insert_storage_provider_row(*db, input);
  if (!stored) return fail(stored.error());
  // Event and reply are both built from the stored row, not from the caller's input, so they
  // agree.
  emit_provider(state, "created", *stored);
  return storage_provider_info(*stored);
}

Result<void> update_storage_provider(AppState& state, std::string id, db::UpdateStorageProvider update) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto stored = db::update_storage_provider_row(*db, id, update);
  if (!stored) return fail(stored.error());
  // Two layers: the outer result carries a database error, the inner one is empty when no row has
  // this id. Both must be checked before the double dereference below.
  if (!*stored) return fail(AppError::not_found(std::string(kProviderNotFound)));
  emit_provider(state, "updated", **stored);
  return {};
}

Result<void> delete_storage_provider(AppState& state, std::string id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto removal = db::delete_storage_provider_row(*db, id);
  if (!removal) return fail(removal.error());
  // Checked before `deleted`, so a provider in use is reported as such and not as missing. With
  // users "a" and "b" the message ends in "used by: a, b".
  if (!removal->used_by.empty()) {
    return fail(AppError::invalid_operation(fmt::format("Cannot remove this storage provider — it is used by: {}",
                                                        fmt::join(removal->used_by, ", "))));
  }
  if (!removal->deleted) return fail(AppError::not_found(std::string(kProviderNotFound)));
  events::emit_event(state.events(), events::names::storage_providers_changed,
                     events::payloads::StorageProviderDeletedPayload{"deleted", id});
  return {};
}

Result<void> test_storage_connection(AppState& state, std::string id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto provider = db::fetch_storage_provider(*db->pool, id);
  if (!provider) return fail(provider.error());
  if (!*provider) return fail(AppError::not_found(std::string(kProviderNotFound)));
  // Opened with the same host screening as any bucket from open_provider_bucket, so a host that is
  // refused there fails the test before anything is listed.
  auto bucket = open_provider_bucket(*db->pool, **provider);
  if (!bucket) return fail(bucket.error());
  // The bucket's top level, not the key prefix: a prefix with no uploads yet
  // must not fail the test.
  auto listed = bucket->client.list_objects("", "/");
  if (!listed) return fail(storage::classify_storage_error("Connection test failed", listed.error()));
  return {};
}

Result<void> set_account_storage_provider(AppState& state, std::string token_id,
                                          std::optional<std::string> storage_provider_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  std::optional<std::string_view> provider;
  // The view borrows from the by-value parameter, which lives until the handler returns. Without
  // an id it stays empty.
  if (storage_provider_id) provider = *storage_provider_id;
  auto linked = db::set_forge_token_storage_provider(*db, token_id, provider);
  if (!linked) return fail(linked.error());
  switch (*linked) {
    case db::StorageLink::no_account:
      return fail(AppError::not_found("Connected account not found"));
    case db::StorageLink::no_provider:
      return fail(AppError::not_found(std::string(kProviderNotFound)));
    case db::StorageLink::linked:
      break;
  }
  // The link belongs to the account, so the accounts' event is sent, not the providers' one.
  events::emit_event(state.events(), events::names::forge_tokens_changed);
  return {};
}

}  // namespace quaverlin::storage_commands
