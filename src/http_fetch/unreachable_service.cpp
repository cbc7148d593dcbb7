/*
 * Builds the error for a request that got no answer, taking the host from the URL with curl's own
 * parser and keeping the cause's text inside the new message.
 */
#include "http_fetch/unreachable_service.hpp"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace quaverlin::http_fetch {

namespace {

// Returns an empty string when the URL can't be parsed or names no host; the message then drops
// its parentheses.
std::string host_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string out(host);
  curl_free(host);
  return out;
}

}  // namespace

AppError service_unreachable(std::string_view service, const std::string& url, const AppError& cause) {
  const std::string host = host_of(url);
  return AppError::environmental(fmt::format("Could not reach {}{}: {}. Check the network connection.", service,
                                             host.empty() ? std::string() : " (" + host + ")", cause.text()));
}

}  // namespace quaverlin::http_fetch
