#include "storage/storage_bucket.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "http_fetch/http_fetch.hpp"
#include "platform/environment_proxy.hpp"
#include "storage/endpoint_screening.hpp"
#include "storage/s3_answers.hpp"
#include "storage/s3_signing.hpp"
#include "time/clock.hpp"

namespace quaverlin::storage {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
constexpr auto kListTimeout = 60s;
// A whole upload, however large; the store's own limit on one PUT applies first.
constexpr auto kUploadTimeout = 30min;
constexpr std::size_t kMaxListingBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
// A listing that goes on longer than this is not a bucket a probe should walk.
constexpr int kMaxListingPages = 1000;
constexpr std::string_view kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

StorageError answer_error(const http_fetch::FetchResponse& response) {
  return StorageError{s3_failure_text(response.status_text(), response.body)};
}

StorageError transport_error(const AppError& error) { return StorageError{error.text()}; }

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

http_fetch::FetchOptions signed_options(std::string_view region, const std::string& access_key,
                                        const std::string& secret_key, std::string payload_hash) {
  http_fetch::FetchOptions options;
  options.headers.emplace_back("x-amz-content-sha256", std::move(payload_hash));
  options.aws_sigv4 = http_fetch::FetchOptions::AwsSignature{fmt::format("aws:amz:{}:s3", region), access_key,
                                                             secret_key};
  options.connect_timeout = kConnectTimeout;
  // The key pair goes to the provider's endpoint only, never on to another host.
  options.follow_redirects = false;
  // A key such as "a/../b" names that object; it must not become "b", nor
  // climb out of the bucket into another.
  options.path_as_is = true;
  return options;
}

// The request goes to the addresses the screening checked, never to what
// the name service might answer by the time of the connection. curl itself
// decides whether the request goes through a proxy of the environment
// (http_proxy, https_proxy, all_proxy, no_proxy); it then connects to the
// proxy alone, which resolves the name, and the pinned addresses go unused.
StorageResult<void> pin_addresses(http_fetch::FetchOptions& options, const S3Endpoint& endpoint,
                                  const std::optional<std::vector<std::string>>& addresses) {
  if (!addresses) return {};
  // A name the screening could not resolve, with no proxy to resolve it:
  // curl would look it up again and connect to an unchecked answer, so no
  // request goes out (in the words curl uses for a name it cannot resolve).
  if (addresses->empty()) {
    return std::unexpected(StorageError{"Could not resolve host: " + endpoint.name +
                                        " (the name service gave no address for it, and no proxy is used for it)"});
  }
  std::string entry = fmt::format("{}:{}:", endpoint.name, endpoint.port);
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const std::string& address = (*addresses)[i];
    entry += (i == 0 ? "" : ",") + (address.find(':') != std::string::npos ? "[" + address + "]" : address);
  }
  options.resolve.push_back(std::move(entry));
  return {};
}

// An object's key as a URL path: the request to the store and a public
// address must name the same object.
std::string object_key_path(std::string_view key) { return s3_uri_encode(key, true); }

}  // namespace

S3BucketClient::S3BucketClient(S3Endpoint endpoint, std::string region, std::string bucket, std::string access_key,
                               std::string secret_key, std::optional<std::vector<std::string>> addresses)
    : endpoint_(std::move(endpoint)),
      region_(std::move(region)),
      bucket_(std::move(bucket)),
      access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      addresses_(std::move(addresses)) {}

std::string S3BucketClient::object_path(std::string_view key) const {
  std::string path = endpoint_.base_path + "/" + s3_uri_encode(bucket_, false);
  if (!key.empty()) path += "/" + object_key_path(key);
  return path;
}

StorageResult<std::uint64_t> S3BucketClient::list_objects(std::string_view prefix, std::string_view delimiter) const {
  std::uint64_t entries = 0;
  std::optional<std::string> token;
  std::set<std::string> seen_tokens;
  for (int page = 0; page < kMaxListingPages; ++page) {
    // Parameters in byte order of their names: the order the signature's canonical form has.
    std::string query;
    if (token) query += "continuation-token=" + s3_uri_encode(*token, false) + "&";
    query += "delimiter=" + s3_uri_encode(delimiter, false) + "&list-type=2&prefix=" + s3_uri_encode(prefix, false);
    auto options = signed_options(region_, access_key_, secret_key_, std::string(kEmptyPayloadHash));
    options.timeout = kListTimeout;
    options.max_bytes = kMaxListingBytes;
    if (auto pinned = pin_addresses(options, endpoint_, addresses_); !pinned) return std::unexpected(pinned.error());
    auto response = http_fetch::http_get(endpoint_.origin + object_path("") + "?" + query, options);
    if (!response) return std::unexpected(transport_error(response.error()));
    if (!response->ok()) return std::unexpected(answer_error(*response));
    const S3ListingPage listed = read_listing_page(response->body);
    if (!listed.listing) return std::unexpected(StorageError{"the endpoint's answer is not an S3 bucket listing"});
    entries += listed.entries;
    token = listed.next_token;
    if (!listed.truncated || !token || token->empty()) return entries;
    if (!seen_tokens.insert(*token).second) {
      return std::unexpected(StorageError{"the listing repeats a continuation token"});
    }
  }
  return std::unexpected(StorageError{fmt::format("the listing has more than {} pages", kMaxListingPages)});
}

StorageResult<void> S3BucketClient::put_object(std::string_view key, const ObjectBody& body,
                                               std::string_view content_type) const {
  std::size_t offset = 0;
  const http_fetch::FetchRequest request{"PUT", endpoint_.origin + object_path(key), std::nullopt,
                                         stream_object_body(body, offset)};
  // Bytes in memory are signed with their hash. A file is sent as it is
  // read, its hash unknown before the end, so its payload goes unsigned
  // (the request's headers stay signed).
  const auto* bytes = std::get_if<std::string_view>(&body);
  auto options = signed_options(region_, access_key_, secret_key_, bytes ? sha256_hex(*bytes) : "UNSIGNED-PAYLOAD");
  options.headers.emplace_back("Content-Type", std::string(content_type));
  options.timeout = kUploadTimeout;
  options.max_bytes = kMaxAnswerBytes;
  if (auto pinned = pin_addresses(options, endpoint_, addresses_); !pinned) return std::unexpected(pinned.error());
  auto response = http_fetch::http_request(request, options);
  if (!response) return std::unexpected(transport_error(response.error()));
  if (!response->ok()) return std::unexpected(answer_error(*response));
  return {};
}

StorageResult<std::string> S3BucketClient::presigned_get_url(std::string_view key, std::int64_t seconds) const {
  auto url = presign_get_url(PresignedGet{endpoint_.origin, endpoint_.host, object_path(key), region_, access_key_,
                                          secret_key_, time::now(), seconds});
  if (!url) return std::unexpected(StorageError{url.error().text()});
  return std::move(*url);
}

Result<StorageBucket> open_storage_bucket(const db::StorageProvider& provider,
                                          const std::vector<std::string>& allowed_hosts) {
  if (provider.access_key.empty() || provider.secret_key.empty()) {
    return fail(AppError::internal("Invalid storage credentials: the access key and the secret key must not be empty"));
  }
  if (has_control_character(provider.access_key) || has_control_character(provider.secret_key)) {
    return fail(AppError::internal("Invalid storage credentials: a key holds a control character"));
  }
  auto endpoint = parse_s3_endpoint(provider.endpoint);
  if (!endpoint) return fail(AppError::internal("Failed to initialize storage bucket: " + endpoint.error().text()));
  auto screened = screen_endpoint_host(endpoint->name, allowed_hosts);
  if (!screened) return fail(AppError::internal("Failed to initialize storage bucket: " + screened.error().text()));
  // Behind a proxy that resolves names itself, a name unknown here is the
  // proxy's to look up; curl then connects to the proxy alone.
  const std::string_view scheme = std::string_view(endpoint->origin).substr(0, endpoint->origin.find(':'));
  if (screened->addresses && screened->addresses->empty() && platform::proxy_resolves_name(scheme, endpoint->name)) {
    screened->addresses.reset();
  }
  if (provider.region.empty() || provider.region.find(':') != std::string::npos ||
      has_control_character(provider.region)) {
    return fail(AppError::internal("Failed to initialize storage bucket: the region must be a name without \":\""));
  }
  if (provider.bucket.empty() || provider.bucket.find('/') != std::string::npos) {
    return fail(AppError::internal("Failed to initialize storage bucket: the bucket must be a name without \"/\""));
  }
  return StorageBucket{S3BucketClient(std::move(*endpoint), provider.region, provider.bucket, provider.access_key,
                                      provider.secret_key, std::move(screened->addresses)),
                       storage_key_prefix(provider.path_prefix), provider.public_url_base, provider.url_expiry_hours};
}

std::string storage_key_prefix(const std::optional<std::string>& path_prefix) {
  if (!path_prefix || path_prefix->empty()) return {};
  return path_prefix->ends_with('/') ? *path_prefix : *path_prefix + "/";
}

StorageResult<void> upload_object(const StorageBucket& bucket, std::string_view key, const ObjectBody& body,
                                  std::string_view content_type) {
  return bucket.client.put_object(bucket.key_prefix + std::string(key), body, content_type);
}

StorageResult<std::string> object_url(const StorageBucket& bucket, std::string_view key) {
  const std::string full_key = bucket.key_prefix + std::string(key);
  if (bucket.public_url_base) {
    std::string base = *bucket.public_url_base;
    while (base.ends_with('/')) base.pop_back();
    return base + "/" + object_key_path(full_key);
  }
  if (bucket.url_expiry_hours < 1 || bucket.url_expiry_hours > kMaxPresignedSeconds / 3600) {
    return std::unexpected(StorageError{fmt::format("a lifetime of {} hours is outside 1 to {} hours",
                                                    bucket.url_expiry_hours, kMaxPresignedSeconds / 3600)});
  }
  return bucket.client.presigned_get_url(full_key, bucket.url_expiry_hours * 3600);
}

}  // namespace quaverlin::storage
