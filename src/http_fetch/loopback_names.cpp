#include "http_fetch/loopback_names.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/host_lookup.hpp"

namespace quaverlin::http_fetch {
namespace {

// Every localhost name ("localhost" stands for the names under it too), the
// IPv4 loopback network and the IPv6 loopback address.
constexpr std::string_view kLoopbackHosts = "localhost,127.0.0.0/8,::1";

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

std::string hosts_without_proxy() {
  const char* listed = std::getenv("no_proxy");
  if (listed == nullptr) listed = std::getenv("NO_PROXY");
  const std::string_view given = listed != nullptr ? listed : "";
  if (given == "*") return std::string(given);
  if (given.find_first_not_of(" \t,") == std::string_view::npos) return std::string(kLoopbackHosts);
  return fmt::format("{},{}", given, kLoopbackHosts);
}

}  // namespace quaverlin::http_fetch
