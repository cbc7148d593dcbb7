#pragma once
// A web-remote client for the desktop tests: signs in over HTTP to read the
// page's websocket token, opens the websocket route and calls commands.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "json/value.hpp"

namespace quaverlin::shell::test {

struct RemoteAnswer {
  std::optional<json::Value> result;
  std::optional<std::string> error;
};

class RemoteClient {
 public:
  // Nothing when the page or the sign-in fails (the reason in `failure`).
  static std::unique_ptr<RemoteClient> connect(std::uint16_t port, const std::string& user,
                                               const std::string& password, std::string& failure);
  // One command; events and terminal frames that arrive before the answer are
  // read and skipped (counted below).
  RemoteAnswer call(const std::string& command, const std::string& params_json);

  // Frames read so far and their bytes, answers included.
  [[nodiscard]] std::uint64_t frames_read() const { return frames_read_; }
  [[nodiscard]] std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  RemoteClient() = default;
  boost::asio::io_context io_;
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  std::uint64_t next_id_ = 1;
  std::uint64_t frames_read_ = 0;
  std::uint64_t bytes_read_ = 0;
};

}  // namespace quaverlin::shell::test
