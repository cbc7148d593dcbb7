#pragma once
// A websocket client of the web remote, as the front end is one: signed in
// with the remote's token, it sends a command and reads frames until that
// command's reply, skipping events. Header-only, for the benchmark programs
// that link the net headers (quaverlin_reuse_net_headers).

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace quaverlin::bench {

class CommandSocket {
 public:
  CommandSocket(std::uint16_t port, const std::string& token) {
    namespace net = boost::asio;
    using tcp = net::ip::tcp;
    ws_ = std::make_unique<Stream>(io_);
    ws_->next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    ws_->next_layer().set_option(tcp::no_delay(true));
    ws_->read_message_max(512 * 1024 * 1024);
    ws_->handshake("127.0.0.1", "/ws");
    ws_->text(true);
    ws_->write(net::buffer(R"({"type":"auth","token":")" + token + "\"}"));
    boost::beast::flat_buffer auth;
    ws_->read(auth);
  }

  // The whole reply frame to one command (`params` a JSON object's text).
  std::string call(const std::string& command, const std::string& params) {
    const std::uint64_t id = next_id_++;
    ws_->write(boost::asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"command":")" + command + R"(","params":)" +
                                   params + "}"));
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    for (;;) {
      boost::beast::flat_buffer buffer;
      ws_->read(buffer);
      std::string frame = boost::beast::buffers_to_string(buffer.data());
      if (frame.starts_with(prefix)) return frame;
    }
  }

 private:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  boost::asio::io_context io_;
  std::unique_ptr<Stream> ws_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quaverlin::bench
