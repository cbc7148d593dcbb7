#pragma once
// The filtering proxy that is a sandboxed agent's only way out to the
// network. It speaks SOCKS5 (user name and password authentication, the user
// name being the session's token) and HTTP (CONNECT, or a request with an
// absolute target; the token as the Basic user name in Proxy-Authorization),
// lets a session reach the hosts on its allow-list and the loopback ports of
// its own services, and refuses and records everything else. It listens on
// 127.0.0.1 and, for sandboxes without the host's network, on a Unix socket.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "error/app_error.hpp"
#include "sandbox/proxy_policy.hpp"

namespace quaverlin::sandbox {

inline constexpr std::size_t proxy_relay_buffer = 64 * 1024;

struct BlockedAttempt {
  std::string session_id;
  std::string protocol;  // "SOCKS5" or the HTTP method
  std::string host;
  std::uint16_t port = 0;
};

class SandboxProxy {
 public:
  // `unix_socket` (optional): where the Unix socket listener is made, in a
  // folder only the user can enter.
  explicit SandboxProxy(std::filesystem::path unix_socket = {});
  SandboxProxy(const SandboxProxy&) = delete;
  SandboxProxy& operator=(const SandboxProxy&) = delete;
  ~SandboxProxy();

  // Starts the listeners on first use; the TCP port.
  Result<std::uint16_t> ensure(boost::asio::io_context& io);
  void stop();
  [[nodiscard]] bool running() const;
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::filesystem::path& unix_socket() const { return unix_socket_; }

  std::string register_session(const std::string& session_id, SessionPolicy policy);
  void unregister_session(const std::string& session_id);

  // The most recent refused destinations (at most 256), oldest first.
  [[nodiscard]] std::vector<BlockedAttempt> blocked() const;

  struct Shared;

 private:
  std::filesystem::path unix_socket_;
  std::shared_ptr<Shared> shared_;
  struct Listeners;
  std::shared_ptr<Listeners> listeners_;
};

}  // namespace quaverlin::sandbox
