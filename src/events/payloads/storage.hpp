#pragma once
// Payloads of "storage:providers_changed". A listener meets three shapes:
// a created or updated provider, a deleted provider's id, and null when an
// updated provider could not be read back.

#include <string>

#include "config_records/storage_provider.hpp"
#include "records/record.hpp"

namespace quaverlin::events::payloads {

// "storage:providers_changed" after a provider was created ("created") or
// updated and read back ("updated"). When an updated provider cannot be read
// back the event carries no payload instead.
struct StorageProvidersChangedPayload {
  std::string action;
  config_records::StorageProviderInfo provider;
};
constexpr auto describe(records::tag<StorageProvidersChangedPayload>) {
  using R = StorageProvidersChangedPayload;
  return records::record<R>("StorageProvidersChangedPayload", records::field("action", &R::action),
                            records::field("provider", &R::provider));
}

// "storage:providers_changed" after a provider was deleted.
struct StorageProviderDeletedPayload {
  std::string action = "deleted";
  std::string id;
};
constexpr auto describe(records::tag<StorageProviderDeletedPayload>) {
  using R = StorageProviderDeletedPayload;
  return records::record<R>("StorageProviderDeletedPayload", records::field("action", &R::action),
                            records::field("id", &R::id));
}

}  // namespace quaverlin::events::payloads
