#pragma once
// A host process listening on a Unix socket, as a daemon under /run would:
// answers every connection with one HTTP reply whose body is "unix-hello".
// Its folder is private (mkdtemp) under the folder it is given.

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace quaverlin::testing {

class UnixLineServer {
 public:
  explicit UnixLineServer(const std::filesystem::path& parent) {
    std::string folder = (parent / "quaverlin-socket-test-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return;
    folder_ = folder;
    path_ = folder_ / "daemon.sock";
    acceptor_.open(boost::asio::local::stream_protocol());
    acceptor_.bind(boost::asio::local::stream_protocol::endpoint(path_.string()));
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        boost::asio::local::stream_protocol::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec) return;
        // The request is read first: a Unix socket closed before the client
        // has sent would fail its send rather than deliver the reply.
        std::string request;
        boost::asio::read_until(s, boost::asio::dynamic_buffer(request, 64 * 1024), "\r\n\r\n", ec);
        const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\nunix-hello\n";
        boost::asio::write(s, boost::asio::buffer(reply), ec);
      }
    });
  }
  ~UnixLineServer() {
    if (thread_.joinable()) {
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      thread_.join();
    }
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::error_code fs_ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, fs_ec);
  }
  UnixLineServer(const UnixLineServer&) = delete;
  UnixLineServer& operator=(const UnixLineServer&) = delete;

  // Empty when the folder could not be made (the parent is not writable).
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_{io_};
  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::thread thread_;
};

}  // namespace quaverlin::testing
