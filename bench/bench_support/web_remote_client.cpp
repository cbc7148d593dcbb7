/*
 * Speaks JSON text frames over one blocking websocket: the constructor connects, upgrades and
 * sends the token, each call sends a numbered command and reads until its reply arrives, and the
 * destructor closes the socket.
 */
#include "bench_support/web_remote_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace quaverlin::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

struct WebRemoteClient::Connection {
  net::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
};

WebRemoteClient::WebRemoteClient(std::uint16_t port, const std::string& ws_token)
    : connection_(std::make_unique<Connection>()) {
  auto& ws = connection_->ws;
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  // Nagle's algorithm could otherwise delay small command frames.
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.read_message_max(512 * 1024 * 1024);
  ws.handshake("127.0.0.1", "/ws");
  ws.text(true);
  ws.write(net::buffer(R"({"type":"auth","token":")" + ws_token + "\"}"));
  beast::flat_buffer answer;
  ws.read(answer);
}

WebRemoteClient::~WebRemoteClient() {
  // With an error code, closing a broken connection does not throw out of the destructor.
  beast::error_code ignored;
  connection_->ws.close(beast::websocket::close_code::normal, ignored);
}

std::string WebRemoteClient::call(const std::string& command, const std::string& params) {
  const std::uint64_t id = next_id_++;
  auto& ws = connection_->ws;
  ws.write(net::buffer(R"({"id":)" + std::to_string(id) + R"(,"command":")" + command + R"(","params":)" + params + "}"));
  // The comma ends the number, so the prefix for id 1 does not match a reply to id 12.
  const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
  for (;;) {
    // A fresh buffer each round, since read appends to what the buffer holds.
    beast::flat_buffer buffer;
    ws.read(buffer);
    std::string frame = beast::buffers_to_string(buffer.data());
    if (frame.starts_with(prefix)) return frame;
  }
}

}  // namespace quaverlin::bench
