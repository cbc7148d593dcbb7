#pragma once
// The outbound proxy of the program's own environment, through which a
// connection is opened on a network that lets nothing out directly (the
// sandbox's filtering proxy, the secure websocket). The destination is
// handed to it with "CONNECT host:port" (a plain HTTP request is sent to it
// in absolute form instead): it is resolved there, never here.
// Only an HTTP proxy is spoken to; for any other kind (SOCKS, TLS to the
// proxy) the caller connects directly as it does without one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quaverlin::net_proxy {

struct UpstreamProxy {
  std::string host;  // a name or an address, IPv6 without brackets
  std::uint16_t port = 0;
  // "Basic <base64>" of the URL's user and password, percent escapes read
  // back; empty when the URL names no user.
  std::string authorization;
};

// The most bytes of the upstream's answer to CONNECT that are read.
inline constexpr std::size_t kUpstreamReplyLimit = 16 * 1024;

// "http://user:password@host:port/" (or "host:port", which curl takes as an
// HTTP proxy; the port defaults to 1080 as curl's does); none for another
// scheme or a URL without a host.
std::optional<UpstreamProxy> read_upstream_proxy(std::string_view url);

// The upstream the environment names for a connection of `scheme` ("http"
// for a plain request, "https" for a tunnel) to `host`; none when none
// applies or it is not an HTTP proxy.
std::optional<UpstreamProxy> upstream_proxy_for(std::string_view scheme, std::string_view host);

// The header line ("Proxy-Authorization: ...\r\n") with `proxy`'s
// credentials; empty when its URL names no user.
std::string upstream_credentials_header(const UpstreamProxy& proxy);

// The request that asks `proxy` for a tunnel to host:port.
std::string upstream_connect_request(const UpstreamProxy& proxy, std::string_view host, std::uint16_t port);

// How many more bytes may be read of an answer whose head `head` has begun
// without reading past the blank line that ends it (0 once it has ended).
std::size_t upstream_reply_wanted(std::string_view head);

// The status of a whole answer head ("HTTP/1.1 200 Connection established");
// none for anything that is no HTTP status line.
std::optional<unsigned> upstream_reply_status(std::string_view head);

struct UpstreamTunnel {
  std::shared_ptr<boost::asio::ip::tcp::socket> socket;  // none on failure
  std::string error;
};

// Connects to `proxy` itself, for requests sent to it as they stand (a
// plain HTTP request in absolute form).
boost::asio::awaitable<UpstreamTunnel> open_upstream_connection(UpstreamProxy proxy);

// Connects to `proxy` and asks it for a tunnel to host:port. The answer is
// read up to the end of its head and no further, so the tunnel's first bytes
// stay in the socket; a status other than 2xx is a failure.
boost::asio::awaitable<UpstreamTunnel> open_upstream_tunnel(UpstreamProxy proxy, std::string host,
                                                            std::uint16_t port);

}  // namespace quaverlin::net_proxy
