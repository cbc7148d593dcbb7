#pragma once
// The filtering proxy that is a sandboxed agent's only way out to the
// network. It speaks SOCKS5 (user name and password authentication, the user
// name being the session's token) and HTTP (CONNECT, or a request with an
// absolute target; the token as the Basic user name in Proxy-Authorization),
// lets a session reach the hosts on its allow-list and the loopback ports of
// its own services, and refuses and records everything else; a tunnel's TLS
// client is held to the same hosts by the server name its hello asks for
// (see tls_server_name.hpp). An allowed name is resolved once; every address
// it resolves to is checked (see address_check.hpp) and the checked
// addresses are dialled. It listens on 127.0.0.1 and, for sandboxes without
// the host's network, on a Unix socket whose connections are carriers: a
// sandbox's relay sends each of its client connections over one as a
// descriptor, and the proxy writes its refusal
// notices back on it, one line each; to a relay that names its token there
// it also names its session's loopback ports, and again when one opens (see
// carrier_lines.hpp). Each open connection costs the program
// descriptors (a tunnel two threads as well), so they are capped per token
// and in total; past a cap the oldest makes room, and a session's
// connections end when it is unregistered or registered again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "error/app_error.hpp"
#include "sandbox/proxy_policy.hpp"

namespace quaverlin::sandbox {

inline constexpr std::size_t proxy_relay_buffer = 64 * 1024;

// Client connections held at once. A new one is never turned away: past a
// token's cap that token's oldest is closed, past the total the oldest of
// the token holding the most. Until its handshake names its token, a
// connection counts as one of its carrier's (one sandbox's), or of the TCP
// listener's, each capped as a token is.
struct ProxyConnectionCaps {
  std::size_t per_token = 256;
  std::size_t total = 1024;
};

enum class BlockReason {
  not_on_allow_list,
  loopback_port,     // a loopback port other than the session's own
  refused_address,   // the name resolves to an address the proxy never dials
};

struct BlockedAttempt {
  std::string session_id;
  // "SOCKS5", the HTTP method, or "TLS": a tunnel's ClientHello asked for
  // `host` (see tls_server_name.hpp).
  std::string protocol;
  std::string host;
  std::uint16_t port = 0;
  BlockReason reason = BlockReason::not_on_allow_list;
  std::string address;       // refused_address: the address
  std::string address_kind;  // refused_address: what it is ("a loopback address")
};

// The one line that tells the user what was blocked and which setting would
// allow it (or that none does); the host is made printable.
std::string blocked_notice(const BlockedAttempt& attempt);

class SandboxProxy {
 public:
  // `unix_socket` (optional): where the Unix socket listener is made, in a
  // folder only the user can enter.
  explicit SandboxProxy(std::filesystem::path unix_socket = {}, ProxyConnectionCaps caps = {});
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
  // The session's token stops working and its open connections are closed.
  void unregister_session(const std::string& session_id);
  // See ProxyRegistry::add_loopback_port.
  bool add_loopback_port(const std::string& session_id, std::uint16_t port);

  // The most recent refused destinations (at most 256), oldest first.
  [[nodiscard]] std::vector<BlockedAttempt> blocked() const;

  // Called (on a proxy thread) for the first refusal of each destination of
  // a session, when its notice is also written to the carrier it came over.
  void set_block_listener(std::function<void(const BlockedAttempt&)> listener);

  struct Shared;

 private:
  std::filesystem::path unix_socket_;
  std::shared_ptr<Shared> shared_;
  struct Listeners;
  std::shared_ptr<Listeners> listeners_;
};

}  // namespace quaverlin::sandbox
