#pragma once
// The storage provider commands: list, create, change and delete providers,
// probe one's bucket, and link an account to a provider. Keys arrive in the
// clear and leave only masked; every change is announced with
// "storage:providers_changed" (a link with "forge:tokens_changed").

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "config_records/storage_provider.hpp"
#include "db/storage_providers.hpp"
#include "error/app_error.hpp"
#include "storage/storage_bucket.hpp"

namespace quaverlin::storage_commands {

using config_records::StorageProviderInfo;

// The provider with both keys masked.
StorageProviderInfo storage_provider_info(const db::StorageProvider& provider);

Result<std::vector<StorageProviderInfo>> list_storage_providers(app::AppState& state);
Result<StorageProviderInfo> create_storage_provider(app::AppState& state, db::CreateStorageProvider input);
// An unknown id is the not-found error "Storage provider not found".
Result<void> update_storage_provider(app::AppState& state, std::string id, db::UpdateStorageProvider update);
// Refused while an account uses the provider; an unknown id is not found.
Result<void> delete_storage_provider(app::AppState& state, std::string id);
// Lists the top level of the provider's bucket; writes nothing.
Result<void> test_storage_connection(app::AppState& state, std::string id);
// Both ids are checked: an unknown account or provider is not found.
Result<void> set_account_storage_provider(app::AppState& state, std::string token_id,
                                          std::optional<std::string> storage_provider_id);

// The provider's bucket, screened with the hosts the app settings allow.
Result<storage::StorageBucket> open_provider_bucket(const db::Pool& pool, const db::StorageProvider& provider);

inline constexpr std::string_view kProviderNotFound = "Storage provider not found";

}  // namespace quaverlin::storage_commands
