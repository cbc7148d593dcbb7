#include "http_fetch/loopback_names.hpp"

#include <string>

#include <fmt/format.h>

#include "platform/environment_proxy.hpp"
#include "platform/host_lookup.hpp"

namespace quaverlin::http_fetch {
namespace {

using ParsedUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One part of a URL curl has read, or "" when it has none.
std::string url_part(const ParsedUrl& url, CURLUPart which) {
  char* part = nullptr;
  if (curl_url_get(url.get(), which, &part, 0) != CURLUE_OK || part == nullptr) return {};
  std::string out(part);
  curl_free(part);
  return out;
}

}  // namespace

CurlList with_loopback_name(std::string_view url, CurlList list) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return list;
  char* host = nullptr;
  char* port = nullptr;
  const bool have = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                    curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (have && platform::is_localhost_name(host)) {
    // Both loopback families, as a resolver answering for localhost would.
    const std::string entry = fmt::format("{}:{}:127.0.0.1,[::1]", host, port);
    curl_slist* grown = curl_slist_append(list.get(), entry.c_str());
    if (grown != nullptr) {
      (void)list.release();
      list.reset(grown);
    }
  }
  curl_free(host);
  curl_free(port);
  return list;
}

std::string proxy_for_url(std::string_view url) {
  ParsedUrl parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return {};
  std::string host = url_part(parsed, CURLUPART_HOST);
  // An IPv6 address is named without its brackets, as every caller names it.
  if (host.size() >= 2 && host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return platform::environment_proxy_for(url_part(parsed, CURLUPART_SCHEME), host).value_or(std::string());
}

}  // namespace quaverlin::http_fetch
