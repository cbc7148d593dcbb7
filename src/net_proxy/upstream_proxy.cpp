#include "net_proxy/upstream_proxy.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "logging/logger.hpp"
#include "platform/authority.hpp"
#include "platform/environment_proxy.hpp"
#include "text/ascii_case.hpp"
#include "text/base64.hpp"
#include "text/hex.hpp"

namespace quaverlin::net_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHeadEnd = "\r\n\r\n";

}  // namespace

std::optional<UpstreamProxy> read_upstream_proxy(std::string_view url) {
  if (const std::size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    if (text::ascii_lowercase(url.substr(0, scheme_end)) != "http") return std::nullopt;
    url.remove_prefix(scheme_end + 3);
  }
  const auto authority = platform::parse_authority(url.substr(0, url.find_first_of("/?#")),
                                                   {.user_info = true, .empty_port = true});
  if (!authority) return std::nullopt;
  UpstreamProxy proxy;
  if (const auto& user_info = authority->user_info) {
    const std::size_t colon = user_info->find(':');
    const std::string user = text::decode_percent_escapes(std::string_view(*user_info).substr(0, colon));
    const std::string password = colon == std::string::npos
                                     ? std::string()
                                     : text::decode_percent_escapes(std::string_view(*user_info).substr(colon + 1));
    proxy.authorization = "Basic " + text::encode_base64(user + ":" + password);
  }
  proxy.host = authority->host;
  proxy.port = authority->port.value_or(1080);
  return proxy;
}

std::optional<UpstreamProxy> upstream_proxy_for(std::string_view scheme, std::string_view host) {
  const auto url = platform::environment_proxy_for(scheme, host);
  if (!url) return std::nullopt;
  auto proxy = read_upstream_proxy(*url);
  if (!proxy) {
    logging::logger("quaverlin_lib::net_proxy")
        ->debug("The environment's proxy for {} is no HTTP proxy; connecting directly", host);
  }
  return proxy;
}

std::string upstream_credentials_header(const UpstreamProxy& proxy) {
  if (proxy.authorization.empty()) return {};
  return "Proxy-Authorization: " + proxy.authorization + "\r\n";
}

std::string upstream_connect_request(const UpstreamProxy& proxy, std::string_view host, std::uint16_t port) {
  const std::string authority = platform::format_authority(host, port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  request += upstream_credentials_header(proxy);
  request += "\r\n";
  return request;
}

std::size_t upstream_reply_wanted(std::string_view head) {
  if (head.ends_with(kHeadEnd)) return 0;
  // The blank line can end no sooner than the part of it already read allows.
  for (std::size_t begun = kHeadEnd.size() - 1; begun > 0; --begun) {
    if (head.ends_with(kHeadEnd.substr(0, begun))) return kHeadEnd.size() - begun;
  }
  return kHeadEnd.size();
}

std::optional<unsigned> upstream_reply_status(std::string_view head) {
  if (!head.starts_with("HTTP/1.") || head.size() < 13 || head[8] != ' ') return std::nullopt;
  const std::string_view code = head.substr(9, 3);
  if (!std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (head[12] != ' ' && head[12] != '\r') return std::nullopt;
  return static_cast<unsigned>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
}

asio::awaitable<UpstreamTunnel> open_upstream_connection(UpstreamProxy proxy) {
  UpstreamTunnel out;
  const std::string upstream = platform::format_authority(proxy.host, proxy.port);
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(proxy.host, std::to_string(proxy.port), use_tuple);
  if (ec) {
    out.error = fmt::format("the proxy {} could not be looked up: {}", upstream, ec.message());
    co_return out;
  }
  auto socket = std::make_shared<tcp::socket>(executor);
  auto [cec, endpoint] = co_await asio::async_connect(*socket, results, use_tuple);
  if (cec) {
    out.error = fmt::format("the proxy {} could not be reached: {}", upstream, cec.message());
    co_return out;
  }
  socket->set_option(tcp::no_delay(true), cec);
  out.socket = std::move(socket);
  co_return out;
}

asio::awaitable<UpstreamTunnel> open_upstream_tunnel(UpstreamProxy proxy, std::string host, std::uint16_t port) {
  const std::string upstream = platform::format_authority(proxy.host, proxy.port);
  UpstreamTunnel out = co_await open_upstream_connection(proxy);
  if (!out.socket) co_return out;
  auto socket = std::exchange(out.socket, nullptr);
  const std::string request = upstream_connect_request(proxy, host, port);
  auto [wec, written] = co_await asio::async_write(*socket, asio::buffer(request), use_tuple);
  if (wec) {
    out.error = fmt::format("the proxy {} could not be asked: {}", upstream, wec.message());
    co_return out;
  }
  std::string head;
  while (const std::size_t wanted = upstream_reply_wanted(head)) {
    if (head.size() + wanted > kUpstreamReplyLimit) {
      out.error = fmt::format("the proxy {} answered with a head longer than {} bytes", upstream, kUpstreamReplyLimit);
      co_return out;
    }
    const std::size_t at = head.size();
    head.resize(at + wanted);
    auto [rec, got] = co_await asio::async_read(*socket, asio::buffer(head.data() + at, wanted), use_tuple);
    if (rec) {
      out.error = fmt::format("the proxy {} ended before it answered: {}", upstream, rec.message());
      co_return out;
    }
  }
  const auto status = upstream_reply_status(head);
  if (!status) {
    out.error = fmt::format("the proxy {} gave no HTTP answer", upstream);
    co_return out;
  }
  if (*status < 200 || *status > 299) {
    out.error = fmt::format("the proxy {} refused the tunnel to {} with status {}", upstream,
                            platform::format_authority(host, port), *status);
    co_return out;
  }
  out.socket = std::move(socket);
  co_return out;
}

}  // namespace quaverlin::net_proxy
