#pragma once
// What a sandboxed program sends the proxy before any byte is relayed, read
// without any I/O: the head of an HTTP proxy request (CONNECT or a plain
// request to forward), and the SOCKS5 opening, one field at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::sandbox {

struct ProxyRequestHead {
  std::string method;
  std::string target;
  std::string version;  // as the request line gives it ("HTTP/1.1")
  bool tunnel = false;  // CONNECT
  // A plain request's target in origin form ("/path?query"); empty for
  // CONNECT.
  std::string origin_target;
  std::string authority;  // "host", "host:port" or "[v6]:port"
  // The destination in the authority, the host well-formed (see
  // host_is_well_formed); the port defaults to the scheme's.
  std::string host;
  std::uint16_t port = 0;
  // The user part of Basic `Proxy-Authorization` credentials: the session's token.
  std::string token;
  // The header lines a plain request goes on with: a Host line naming the
  // destination, and the other header lines as received (without the
  // proxy's own, any received Host, and the blank line). Empty for CONNECT.
  std::string header_lines;
  // How a plain request's body is framed, which tells where the next request
  // of a kept-alive connection begins: a length, chunks, or no body.
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  // The request asks to switch protocols: once its answer is a 101 (see
  // read_switch_answer), the bytes past it are not HTTP.
  bool upgrade = false;
};

struct ProxyHeadRefusal {
  std::string reason;
  bool bad_request = false;  // answered with 400 before the connection ends
};

// The most bytes read while looking for the end of a request head.
inline constexpr std::size_t kProxyHeadLimit = 64 * 1024;

// `head`: the bytes up to and including the blank line that ends it.
std::expected<ProxyRequestHead, ProxyHeadRefusal> read_proxy_request_head(std::string_view head);

// What the opening of the answer to a request that asked to switch
// protocols says. Only a 101 switches; interim answers (100 Continue, 103
// Early Hints) come before the one that decides, and anything else, or an
// opening longer than a head may be, leaves the connection HTTP.
enum class SwitchAnswer { undecided, switched, refused };

// `answer`: what the upstream has sent so far in answer to the request.
SwitchAnswer read_switch_answer(std::string_view answer);

// Finds where a plain request's body ends in the bytes that follow its head,
// so that every request of a kept-alive connection has its head rewritten
// rather than only the first.
class RequestBodyFraming {
 public:
  explicit RequestBodyFraming(const ProxyRequestHead& head);
  // How many of `bytes` (those that follow what was taken before) belong to
  // the body; once done(), none do.
  std::size_t take(std::string_view bytes);
  [[nodiscard]] bool done() const { return stage_ == Stage::done; }
  // The chunks are malformed: the connection cannot be followed further.
  [[nodiscard]] bool failed() const { return stage_ == Stage::failed; }

 private:
  enum class Stage { length, size_line, data, data_end, trailer, done, failed };
  Stage stage_ = Stage::done;
  std::uint64_t remaining_ = 0;
  std::string line_;
};

// The SOCKS5 opening (greeting, username/password sub-negotiation with the
// token as the user, CONNECT request), fed exactly `wanted()` bytes at a time.
class Socks5Opening {
 public:
  enum class Stage {
    greeting,
    methods,
    auth_version,
    user_length,
    user,
    password_length,
    password,
    token_check,  // the caller judges `user()` and calls token_checked
    request,
    name_length,
    address,
    port,
    done,
    failed,
  };

  // What a step leaves to the caller: bytes to answer (possibly none), and
  // why the opening failed once it has.
  struct Step {
    std::string reply;
    std::optional<std::string> failure;
  };

  [[nodiscard]] Stage stage() const { return stage_; }
  // How many bytes the next step takes; 0 when it takes none (token check,
  // an empty user or password, done or failed).
  [[nodiscard]] std::size_t wanted() const { return wanted_; }
  // Takes exactly wanted() bytes (fewer or more fail the opening).
  Step take(std::string_view bytes);
  // After the token check: whether the user named a known session.
  Step token_checked(bool known);

  [[nodiscard]] const std::string& user() const { return user_; }
  // Once done: the destination, a well-formed name byte for byte as given
  // (see host_is_well_formed) or a loopback address.
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  Step fail(std::string reason, std::string reply = {});
  void expect(Stage stage, std::size_t bytes);

  Stage stage_ = Stage::greeting;
  std::size_t wanted_ = 2;
  std::uint8_t address_type_ = 0;
  std::string user_;
  std::string host_;
  std::uint16_t port_ = 0;
};

// The reply to a SOCKS5 request: version 5, `code`, and an empty IPv4 address.
std::string socks5_reply(std::uint8_t code);

}  // namespace quaverlin::sandbox
