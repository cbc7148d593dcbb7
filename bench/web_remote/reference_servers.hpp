#pragma once
// The references the web remote is measured against: a plain Boost.Beast
// websocket echo and a plain Boost.Beast file server, each on io threads of
// its own, with no authentication and no command table.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace quaverlin::bench {

class ReferenceServer {
 public:
  enum class Kind { websocket_echo, file_server };
  // The file server answers every GET with the file of that name in `root`.
  ReferenceServer(Kind kind, std::filesystem::path root = {}, int threads = 2);
  ~ReferenceServer();
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  struct Acceptor;
  std::shared_ptr<Acceptor> acceptor_;
};

}  // namespace quaverlin::bench
