#pragma once
// A signed-in websocket client of the web remote on 127.0.0.1, as the front
// end speaks to it: requests as text frames, terminal output as binary
// frames. Header-only: the programs that use it link the network library
// themselves.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace quaverlin::bench_support {

// A signed-in websocket client of the web remote on 127.0.0.1.
struct RemoteClient {
  RemoteClient(std::uint16_t port, const std::string& token) : ws(io) {
    namespace net = boost::asio;
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    ws.next_layer().set_option(net::ip::tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/ws");
    ws.read_message_max(0);  // a whole list of many sessions is one large reply
    ws.text(true);
    ws.write(net::buffer(R"({"type":"auth","token":")" + token + "\"}"));
    ws.read(buffer);
    buffer.consume(buffer.size());
  }

  // The next frame: its text, and whether it is terminal output (binary).
  std::string read(bool& binary) {
    buffer.consume(buffer.size());
    ws.read(buffer);
    binary = ws.got_binary();
    return boost::beast::buffers_to_string(buffer.data());
  }

  // Sends a request under the next id of this client's own and reads
  // frames until its reply; the reply's text. (Not to be mixed with the
  // calls that name their id.)
  std::string call(const std::string& command, const std::string& params) {
    return call(next_id++, command, params);
  }

  // Sends a request and reads frames (events, terminal output) until its
  // reply; the reply's text.
  std::string call(int id, const std::string& command, const std::string& params) {
    ws.text(true);
    ws.write(boost::asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"command":")" + command +
                                 R"(","params":)" + params + "}"));
    const std::string reply = R"({"id":)" + std::to_string(id) + ",";
    for (;;) {
      bool binary = false;
      std::string frame = read(binary);
      if (!binary && frame.starts_with(reply)) return frame;
    }
  }

  // Sends a request and reads its reply without holding it, as a client
  // that parses as it reads: the reply's size and its first bytes.
  std::pair<std::size_t, std::string> call_streamed(int id, const std::string& command, const std::string& params) {
    ws.text(true);
    ws.write(boost::asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"command":")" + command +
                                 R"(","params":)" + params + "}"));
    const std::string reply = R"({"id":)" + std::to_string(id) + ",";
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      std::size_t size = 0;
      std::string head;
      do {
        const std::size_t got = ws.read_some(boost::asio::buffer(chunk));
        if (head.size() < 64) head.append(chunk.data(), std::min(got, 64 - head.size()));
        size += got;
      } while (!ws.is_message_done());
      if (ws.got_text() && head.starts_with(reply)) return {size, head};
    }
  }

  // Output bytes of a binary frame (past its header).
  static std::size_t output_bytes(const std::string& frame) {
    const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
    const std::size_t header = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    return frame.size() - 4 - header;
  }

  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
  boost::beast::flat_buffer buffer;
  int next_id = 1;
};

}  // namespace quaverlin::bench_support
