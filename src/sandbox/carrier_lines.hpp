#pragma once
// What a sandbox's relay and the proxy say to each other on the carrier
// besides the client connections it brings. The relay names its session's
// token once, in a line of its own ("watch <token>"); the proxy answers with
// the loopback ports the session may reach, and again each time one opens,
// so that the relay listens on each of them inside the sandbox as well. A
// connection to one goes to the proxy as any other does, opened by the relay
// as a SOCKS5 CONNECT to localhost on that port with the token, so the
// proxy's own checks judge it. None of these lines is a notice: a notice is
// printable text, a ports line begins with a control character.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quaverlin::sandbox {

// Sends `fd` over the carrier (one byte with the descriptor), as the relay
// hands the proxy each client connection. The carrier may be non-blocking
// (the notice reader makes it so); a full carrier is waited for, a while.
bool send_carrier_descriptor(int carrier, int fd);

// The longest line either side reads on the carrier; a longer one is dropped.
inline constexpr std::size_t kCarrierLineLimit = 4096;

// "watch <token>\n".
std::string carrier_watch_line(std::string_view token);
// The token of a watch line (without its '\n'); none for any other line.
std::optional<std::string> read_carrier_watch_line(std::string_view line);

// The ports line for `ports`, '\n' included.
std::string loopback_ports_line(const std::set<std::uint16_t>& ports);
// The ports of a ports line (without its '\n'); none for any other line.
std::optional<std::set<std::uint16_t>> read_loopback_ports_line(std::string_view line);

// The relay's whole SOCKS5 opening for localhost:`port`, sent at once: the
// greeting, the token as the user name, and the CONNECT request.
std::string loopback_socks5_opening(std::string_view token, std::uint16_t port);
// The proxy's answers to it, in all: the method, the token check and the
// CONNECT reply.
inline constexpr std::size_t kLoopbackSocks5AnswerSize = 2 + 2 + 10;
// Whether `answer` (kLoopbackSocks5AnswerSize bytes) lets the connection through.
bool loopback_socks5_answer_admits(std::string_view answer);

}  // namespace quaverlin::sandbox
