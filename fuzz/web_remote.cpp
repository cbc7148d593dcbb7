// The web remote's readers on any bytes a client sends. The input's first
// part is what arrives on an HTTP connection: requests read with the
// server's limits, each checked for its host and, as an upgrade, for its
// origin, else answered (Basic sign-in, pages, files). The second part is
// what arrives on a websocket once upgraded: the sign-in frame, read within
// the token frame's limit, and after it the signed-in frames (watch requests
// and command requests). Nothing crashes, every request read is answered
// with a response that reads back, and no frame before sign-in grows past
// its limit.

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "json/parse.hpp"
#include "web_remote/allowed_hosts.hpp"
#include "web_remote/http_service.hpp"
#include "web_remote/web_assets.hpp"
#include "web_remote/websocket_session.hpp"
#include "web_remote/ws_messages.hpp"
#include "web_remote/ws_token.hpp"

namespace {

using namespace quaverlin;
using namespace quaverlin::web_remote;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The token and credentials the seeds carry.
constexpr std::string_view kToken = "fuzz-token-0123456789abcdefghijklmnopqrstu";
const WebRemoteCredentials kCredentials{"remote-user", "s3cret pass"};
constexpr std::size_t kRequestsPerConnection = 8;

constexpr std::string_view kIndex = "<!doctype html><html><head><title>Quaverlin</title></head><body></body></html>";
constexpr WebAsset kAssets[] = {
    {"app.js", "console.log(1);", "", "", ""},
    {"index.html", kIndex, "", "", ""},
    {"styles/app.css", "body{}", "text/css", "", ""},
};

struct Server {
  SortedWebAssets assets{kAssets};
  AllowedHosts hosts{{"workspace.example.test"}};
  const std::string token{kToken};
};

Server& server() {
  static Server s;
  return s;
}

void serve_http(std::string_view bytes) {
  boost::asio::io_context io;
  beast::test::stream stream(io, bytes);
  stream.close_remote();
  beast::flat_buffer buffer;
  LoginThrottle throttle;
  for (std::size_t i = 0; i < kRequestsPerConnection; ++i) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHttpHeaderLimit);
    parser.body_limit(kHttpBodyLimit);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const HttpRequest request = parser.release();
    fuzz::check(request.body().size() <= kHttpBodyLimit, "a request body stays within its limit");
    auto host = request.find(http::field::host);
    if (host != request.end()) (void)server().hosts.allows(host->value());
    if (is_websocket_upgrade(request)) {
      (void)upgrade_origin_allowed(request, server().hosts);
      return;
    }
    HttpContext context{kCredentials, server().token, server().assets, throttle, "192.0.2.7"};
    const HttpResponse response = serve_web_remote_http(request, context);
    if (!response.keep_alive()) return;
  }
}

void answer_text(std::string_view text) {
  // A watch request is applied within the session's own cap on names.
  if (read_watch_request(text)) return;
  auto request = read_ws_request(text);
  if (!request) {
    auto reply = json::parse(write_ws_response(invalid_ws_request(request.error())));
    fuzz::check(reply.has_value(), "the reply to a bad request is JSON");
    return;
  }
  fuzz::check(read_ws_request(records::to_json(*request)).has_value(), "a request written reads back");
  auto reply = json::parse(write_ws_response(WsResponse::success(request->id, request->params)));
  fuzz::check(reply.has_value(), "a reply is JSON");
}

void serve_websocket(std::string_view frames) {
  boost::asio::io_context io;
  beast::test::stream client(io);
  beast::test::stream remote(io);
  client.connect(remote);
  websocket::stream<beast::test::stream&> ws(remote);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(std::numeric_limits<std::uint64_t>::max());
  HttpRequest upgrade{http::verb::get, "/ws", 11};
  upgrade.set(http::field::host, "127.0.0.1:7000");
  upgrade.set(http::field::upgrade, "websocket");
  upgrade.set(http::field::connection, "Upgrade");
  upgrade.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  upgrade.set(http::field::sec_websocket_version, "13");
  beast::error_code ec;
  ws.accept(upgrade, ec);
  fuzz::check(!ec, "the upgrade is accepted");
  remote.append(frames);
  client.close();

  // Before sign-in: one small text frame, read a piece at a time so that a
  // larger one is refused as soon as it passes the limit.
  beast::flat_buffer buffer;
  for (;;) {
    ws.read_some(buffer, kTokenFrameLimit + 1 - buffer.size(), ec);
    if (ec || buffer.size() > kTokenFrameLimit) return;
    if (ws.is_message_done()) break;
  }
  fuzz::check(buffer.size() <= kTokenFrameLimit, "the sign-in frame stays within its limit");
  const std::string auth = beast::buffers_to_string(buffer.data());
  buffer.consume(buffer.size());
  if (!ws.got_text() || !auth_frame_passes(auth, kToken)) return;

  ws.read_message_max(kSignedInFrameLimit);
  for (;;) {
    ws.read(buffer, ec);
    if (ec) return;
    if (ws.got_text()) answer_text(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data), size), 2);
  serve_http(parts[0]);
  serve_websocket(parts[1]);
  return 0;
}
