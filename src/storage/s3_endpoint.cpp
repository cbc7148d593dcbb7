#include "storage/s3_endpoint.hpp"

#include <memory>
#include <optional>

#include <curl/curl.h>

namespace quaverlin::storage {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The part, or nothing when the address has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

}  // namespace

Result<S3Endpoint> parse_s3_endpoint(std::string_view endpoint) {
  std::string address(endpoint);
  while (!address.empty() && (address.back() == ' ' || address.back() == '/')) address.pop_back();
  while (!address.empty() && address.front() == ' ') address.erase(0, 1);
  if (address.empty()) return fail(AppError::invalid_operation("the endpoint is empty"));
  if (address.find("://") == std::string::npos) address = "https://" + address;
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return fail(AppError::internal("out of memory"));
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return fail(AppError::invalid_operation("the endpoint is not a valid URL"));
  }
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return fail(AppError::invalid_operation("the endpoint must be an http or https URL"));
  }
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_QUERY) ||
      url_part(url.get(), CURLUPART_FRAGMENT)) {
    return fail(AppError::invalid_operation("the endpoint may hold no user, query or fragment"));
  }
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return fail(AppError::invalid_operation("the endpoint has no host"));
  S3Endpoint out;
  out.host = *host;
  if (const auto port = url_part(url.get(), CURLUPART_PORT)) {
    const bool scheme_port = (*scheme == "http" && *port == "80") || (*scheme == "https" && *port == "443");
    if (!scheme_port) out.host += ":" + *port;
  }
  out.origin = *scheme + "://" + out.host;
  out.base_path = url_part(url.get(), CURLUPART_PATH).value_or("");
  while (!out.base_path.empty() && out.base_path.back() == '/') out.base_path.pop_back();
  return out;
}

}  // namespace quaverlin::storage
