#pragma once
// Inside the sandbox: a listener on 127.0.0.1:<port> (the sandbox's own
// loopback). Each connection is handed to the proxy as one end of a stream
// socket pair, sent over the carrier (the connection to the proxy that the
// launcher made outside and left open), and relayed through the other end;
// the sandbox never opens a Unix socket. Lines the proxy writes back on the
// carrier (its refusal notices) are printed on `notices_fd`, the terminal.
//
// It also listens on 127.0.0.1 (and ::1) at each loopback port the session
// may reach, as the proxy names them on the carrier from the start and as
// they open (see carrier_lines.hpp), so that a client that connects to its
// app directly, ignoring the proxy settings as most do for localhost, gets
// there; each such connection goes to the proxy as a SOCKS5 CONNECT to
// localhost with the session's token, judged as any other. The token is the
// one the proxy settings of this process's variables hold; without one only
// the proxy's port is listened on. The session's ports named at the start
// are listened on before this returns.

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "error/app_error.hpp"

namespace quaverlin::sandbox {

class LoopbackRelay {
 public:
  virtual ~LoopbackRelay() = default;
  // Prints the notices already received (the proxy sends a notice before
  // its refusal, so a command that saw the refusal has its notice waiting).
  // Call from outside the io thread, before the io context stops.
  virtual void print_pending_notices() = 0;
};

Result<std::shared_ptr<LoopbackRelay>> start_loopback_relay(boost::asio::io_context& io, std::uint16_t port,
                                                            int carrier_fd, int notices_fd);

}  // namespace quaverlin::sandbox
