#pragma once
// The server name a TLS client asks for, read from the first bytes it sends
// on a connection: its ClientHello, carried in one or more handshake
// records, and the host_name of the hello's server_name extension. A front
// end that many sites share (a CDN's) serves the site that name says,
// whatever host the connection was opened for, so the proxy judges the name
// before it relays a tunnel's bytes.
//
// Read without any I/O and strictly: every length is checked against the
// bytes that hold it, and a hello a careful server would refuse, or one that
// leaves the name in doubt (two server_name extensions, two host names), is
// malformed rather than read one way or another.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::sandbox {

// The most bytes of a connection read to find its whole ClientHello; a
// browser's or a TLS library's is a few kilobytes at most.
inline constexpr std::size_t kClientHelloReadLimit = 16 * 1024;

struct ClientHelloName {
  enum class Status {
    not_tls,     // the bytes do not begin a TLS handshake record
    incomplete,  // a ClientHello so far: more bytes are needed
    complete,    // the whole ClientHello
    malformed,   // no ClientHello a server would take
  };
  Status status = Status::incomplete;
  // complete: the host name its server_name extension holds, byte for byte
  // as sent; none when the hello has no such extension.
  std::optional<std::string> server_name;
  // malformed: what is wrong with it.
  std::string_view problem;
};

// `bytes`: what the client sent so far, from its first byte. Bytes past the
// record that ends the hello are not looked at.
ClientHelloName read_client_hello_name(std::string_view bytes);

}  // namespace quaverlin::sandbox
