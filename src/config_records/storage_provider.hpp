/*
 * Declares the record that describes a storage provider to the user and the enumeration of items
 * an attachment can belong to. Both are plain data, tied by their `describe` overloads to the
 * names they are written under; in this record the keys equal the member names.
 */
#pragma once
// A storage provider as shown to the user, with its keys masked by
// text::mask_secret, and the kind of item an attachment is uploaded for.

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace quaverlin::config_records {

struct StorageProviderInfo {
  std::string id;
  std::string label;
  std::string provider_type;
  std::string endpoint;
  std::string region;
  std::string bucket;
  // The record has no member for either raw key, so masking has to happen before it is filled.
  std::string access_key_masked;
  std::string secret_key_masked;
  std::optional<std::string> path_prefix;
  std::optional<std::string> public_url_base;
  // Counted in whole hours and signed; the type itself rules out neither zero nor a negative
  // number.
  std::int64_t url_expiry_hours = 0;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const StorageProviderInfo&, const StorageProviderInfo&) = default;
};

constexpr auto describe(records::tag<StorageProviderInfo>) {
  using R = StorageProviderInfo;
  return records::record<R>("StorageProviderInfo",
      records::field("id", &R::id),
      records::field("label", &R::label),
      records::field("provider_type", &R::provider_type),
      records::field("endpoint", &R::endpoint),
      records::field("region", &R::region),
      records::field("bucket", &R::bucket),
      records::field("access_key_masked", &R::access_key_masked),
      records::field("secret_key_masked", &R::secret_key_masked),
      records::field("path_prefix", &R::path_prefix),
      records::field("public_url_base", &R::public_url_base),
      records::field("url_expiry_hours", &R::url_expiry_hours),
      records::field("created_at", &R::created_at),
      records::field("updated_at", &R::updated_at));
}

enum class AttachmentContext { pull_request, issue };

// Names are paired with values explicitly, so reordering the enumerators does not change the text;
// a new enumerator needs its own pair here.
constexpr auto describe(records::tag<AttachmentContext>) {
  return records::enumeration<AttachmentContext>("AttachmentContext",
      {{AttachmentContext::pull_request, "pull_request"}, {AttachmentContext::issue, "issue"}});
}

}  // namespace quaverlin::config_records
