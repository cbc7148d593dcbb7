#include "environment/remote_proxy.hpp"

#include <cstdlib>
#include <optional>

#include "environment/credentials.hpp"
#include "platform/environment_proxy.hpp"
#include "text/ascii_case.hpp"

namespace quaverlin::environment {
namespace {

// The variable the library reads for an HTTPS remote, as it reads it.
std::optional<std::string> https_proxy_variable() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
    if (const char* value = std::getenv(name)) return std::string(value);
  }
  return std::nullopt;
}

bool names_http_proxy(std::string_view proxy) {
  const std::string lower = text::ascii_lowercase(proxy);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

RemoteProxy::RemoteProxy(std::string_view remote_url) {
  const auto endpoint = parse_remote_endpoint(remote_url);
  // The library would read http_proxy for a plain HTTP remote only to fail
  // on a value it cannot parse, never to use it.
  if (!endpoint || endpoint->scheme != "https") return;
  const auto given = https_proxy_variable();
  if (!given || given->empty() || names_http_proxy(*given)) {
    options_.type = GIT_PROXY_AUTO;
    return;
  }
  // "proxy.corp:3128" is an HTTP proxy to curl, and so to git; the library
  // refuses it as a malformed URL, so it is given the proxy with its scheme,
  // unless no_proxy names the host.
  if (given->find("://") == std::string::npos) {
    if (const auto proxy = platform::environment_proxy_for("https", endpoint->host)) {
      url_ = "http://" + *proxy;
      options_.type = GIT_PROXY_SPECIFIED;
      options_.url = url_.c_str();
    }
  }
  // Any other proxy (SOCKS) the library does not speak: the connection is
  // direct, as it was without a proxy.
}

}  // namespace quaverlin::environment
