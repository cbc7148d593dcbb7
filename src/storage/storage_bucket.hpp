#pragma once
// A storage provider's bucket: the object-store client bound to it (custom
// region of name and endpoint, the provider's static key pair, path-style
// addressing) with the provider's key prefix, public address base and
// lifetime of pre-signed addresses. Built afresh for every use; nothing is
// cached between commands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/storage_providers.hpp"
#include "error/app_error.hpp"
#include "storage/object_body.hpp"
#include "storage/s3_endpoint.hpp"
#include "storage/storage_errors.hpp"

namespace quaverlin::storage {

class S3BucketClient {
 public:
  // `addresses`: the screened addresses of the endpoint's name, the only
  // ones its requests connect to (none: the name is resolved as usual;
  // empty: its requests are refused, as for a name that does not resolve).
  S3BucketClient(S3Endpoint endpoint, std::string region, std::string bucket, std::string access_key,
                 std::string secret_key, std::optional<std::vector<std::string>> addresses = std::nullopt);

  // Every page of the listing under `prefix`, grouped at `delimiter`,
  // following continuation tokens; gives the number of entries seen.
  [[nodiscard]] StorageResult<std::uint64_t> list_objects(std::string_view prefix, std::string_view delimiter) const;
  // One PUT of the whole body under `key`.
  [[nodiscard]] StorageResult<void> put_object(std::string_view key, const ObjectBody& body,
                                               std::string_view content_type) const;
  // A GET address for `key` that carries its own signature for `seconds`.
  [[nodiscard]] StorageResult<std::string> presigned_get_url(std::string_view key, std::int64_t seconds) const;

  // "/<base>/<bucket>/<key>", encoded.
  [[nodiscard]] std::string object_path(std::string_view key) const;
  [[nodiscard]] const S3Endpoint& endpoint() const { return endpoint_; }

 private:
  S3Endpoint endpoint_;
  std::string region_;
  std::string bucket_;
  std::string access_key_;
  std::string secret_key_;
  std::optional<std::vector<std::string>> addresses_;
};

struct StorageBucket {
  S3BucketClient client;
  std::string key_prefix;  // the provider's prefix ending in "/", or ""
  std::optional<std::string> public_url_base;
  std::int64_t url_expiry_hours = 0;
};

// Fails with the internal errors "Invalid storage credentials: ..." and
// "Failed to initialize storage bucket: ..." and makes no request; an
// endpoint screened out (see endpoint_screening.hpp) is one such failure,
// unless its host is among `allowed_hosts`.
Result<StorageBucket> open_storage_bucket(const db::StorageProvider& provider,
                                          const std::vector<std::string>& allowed_hosts = {});

// The key prefix for a provider's path prefix: itself when it ends in "/",
// else with "/" added; "" when absent or empty.
std::string storage_key_prefix(const std::optional<std::string>& path_prefix);

// Stores the body under key_prefix + `key` with the content type as given.
StorageResult<void> upload_object(const StorageBucket& bucket, std::string_view key, const ObjectBody& body,
                                  std::string_view content_type);

// Where the object under key_prefix + `key` can be fetched: below the public
// base when the provider has one (no request made), else a pre-signed GET
// valid for the provider's hours.
StorageResult<std::string> object_url(const StorageBucket& bucket, std::string_view key);

}  // namespace quaverlin::storage
