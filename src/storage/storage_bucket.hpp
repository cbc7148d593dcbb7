#pragma once
// A storage provider's bucket: the object-store client bound to it (custom
// region of name and endpoint, the provider's static key pair, path-style
// addressing) with the provider's key prefix, public address base and
// lifetime of pre-signed addresses. Built afresh for every use; nothing is
// cached between commands.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/storage_providers.hpp"
#include "error/app_error.hpp"
#include "storage/s3_endpoint.hpp"

namespace quaverlin::storage {

// A failure of the object store or of the way to it. The text carries the
// HTTP status with the service's error code and message, or the transport's
// own wording, and never a key or a signed address.
struct StorageError {
  std::string text;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

class S3BucketClient {
 public:
  S3BucketClient(S3Endpoint endpoint, std::string region, std::string bucket, std::string access_key,
                 std::string secret_key);

  // Every page of the listing under `prefix`, grouped at `delimiter`,
  // following continuation tokens; gives the number of entries seen.
  [[nodiscard]] StorageResult<std::uint64_t> list_objects(std::string_view prefix, std::string_view delimiter) const;
  // One PUT of the whole body under `key`.
  struct FileBody {
    int fd = -1;  // read from its current offset, never closed here
    std::uint64_t size = 0;
  };
  using Body = std::variant<std::string_view, FileBody>;
  [[nodiscard]] StorageResult<void> put_object(std::string_view key, const Body& body,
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
};

struct StorageBucket {
  S3BucketClient client;
  std::string key_prefix;  // the provider's prefix ending in "/", or ""
  std::optional<std::string> public_url_base;
  std::int64_t url_expiry_hours = 0;
};

// Fails with the internal errors "Invalid storage credentials: ..." and
// "Failed to initialize storage bucket: ..." and makes no request.
Result<StorageBucket> open_storage_bucket(const db::StorageProvider& provider);

// The key prefix for a provider's path prefix: itself when it ends in "/",
// else with "/" added; "" when absent or empty.
std::string storage_key_prefix(const std::optional<std::string>& path_prefix);

// Stores the body under key_prefix + `key` with the content type as given.
StorageResult<void> upload_object(const StorageBucket& bucket, std::string_view key,
                                  const S3BucketClient::Body& body, std::string_view content_type);

// Where the object under key_prefix + `key` can be fetched: below the public
// base when the provider has one (no request made), else a pre-signed GET
// valid for the provider's hours.
StorageResult<std::string> object_url(const StorageBucket& bucket, std::string_view key);

// A failure of the object store as the user reads it: what to check, found
// from the words in the error's text, else `context`, ": " and the text.
AppError classify_storage_error(std::string_view context, const StorageError& error);

}  // namespace quaverlin::storage
