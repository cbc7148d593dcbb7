#include "storage/s3_endpoint.hpp"

#include <memory>
#include <optional>
#include <algorithm>
#include <vector>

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

// A segment's dots as a server decodes them: "%2e" and "%2E" are ".".
std::string decoded_dots(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
        (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      out.push_back('.');
      i += 2;
    } else {
      out.push_back(segment[i]);
    }
  }
  return out;
}

// "/a/./b/../c" -> "/a/c"; nothing when ".." climbs above the root.
std::optional<std::string> resolved_path(std::string_view path) {
  std::vector<std::string_view> kept;
  // The path starts with "/": its first segment is the one after it.
  std::size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    const std::string plain = decoded_dots(segment);
    if (plain == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    } else if (plain != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  std::string out;
  for (auto segment : kept) out.append("/").append(segment);
  return out;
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
  out.name = *host;
  out.host = *host;
  out.port = *scheme == "https" ? 443 : 80;
  if (const auto port = url_part(url.get(), CURLUPART_PORT)) {
    out.port = static_cast<std::uint16_t>(std::stoul(*port));
    const bool scheme_port = (*scheme == "http" && *port == "80") || (*scheme == "https" && *port == "443");
    if (!scheme_port) out.host += ":" + *port;
  }
  out.origin = *scheme + "://" + out.host;
  auto path = resolved_path(url_part(url.get(), CURLUPART_PATH).value_or(""));
  if (!path) return fail(AppError::invalid_operation("the endpoint's path climbs above its root"));
  out.base_path = std::move(*path);
  return out;
}

}  // namespace quaverlin::storage
