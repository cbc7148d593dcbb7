#pragma once
// Answers one HTTP request of the web remote (everything but the websocket
// upgrade): Basic credentials, failed sign-ins counted per client address
// (the connection holds back its answers while the address is slowed), the
// front end's files from memory, and the websocket token injected into every
// HTML page, which therefore is never cached.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web_remote/allowed_hosts.hpp"
#include "web_remote/login_throttle.hpp"
#include "web_remote/web_assets.hpp"
#include "web_remote/ws_token.hpp"

namespace quaverlin::web_remote {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// The name of the system the program runs on, as pages see it.
inline constexpr std::string_view kHostPlatform = "linux";

struct HttpContext {
  const WebRemoteCredentials& credentials;
  const std::string& ws_token;
  const WebAssets& assets;
  LoginThrottle& throttle;
  std::string client_address;
  bool signed_in = false;  // set when the request carried the right credentials
};

// What one request may hold: its head, and its body (a sign-in at most).
inline constexpr std::uint32_t kHttpHeaderLimit = 16 * 1024;
inline constexpr std::uint64_t kHttpBodyLimit = 64 * 1024;

HttpResponse serve_web_remote_http(const HttpRequest& request, HttpContext& context);

// A request for the websocket: path /ws and `Upgrade: websocket` (any case).
bool is_websocket_upgrade(const HttpRequest& request);

// The request's path without its query, as received.
std::string_view request_path(std::string_view target);

// Whether a websocket upgrade may proceed: a browser's `Origin` must name the
// host the request was sent to, or one of the names `hosts` was declared
// with (behind a reverse proxy that rewrites `Host`, the page's origin is the
// proxy's public name), so that a page of another site cannot drive the
// workspace through a visitor's browser; clients that send no `Origin` are
// not browsers and pass.
bool upgrade_origin_allowed(const HttpRequest& request, const AllowedHosts& hosts);

}  // namespace quaverlin::web_remote
