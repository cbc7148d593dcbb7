#pragma once
// A secure websocket server on 127.0.0.1 that sends every message back as it
// came, under a certificate a test authority of its own signs for the names
// it is given (its certificate in `ca_file()`, for SSL_CERT_FILE). Asked
// to, it pings the client before each answer, as a server's keep-alive may.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "boost_net/net_headers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_authority.hpp"

namespace quaverlin::secure_websocket::testing {

class EchoServer {
 public:
  explicit EchoServer(const std::vector<std::string>& names);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::filesystem::path& ca_file() const { return authority_.ca_file(); }
  void ping_before_answers(bool on) { ping_first_ = on; }

 private:
  boost::asio::awaitable<void> accept();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  quaverlin::testing::TempDir dir_;
  quaverlin::testing::TestAuthority authority_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  std::atomic<bool> ping_first_{false};
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace quaverlin::secure_websocket::testing
