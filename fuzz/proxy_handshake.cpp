// The sandbox proxy's readers on any bytes a sandboxed program sends: the
// head of an HTTP proxy request (the input's first part, up to its blank
// line and within the proxy's limit) and the SOCKS5 opening (the second
// part, fed as the proxy reads it, one field at a time), then the
// destination's host and port as the policy judges them. Nothing crashes,
// the opening never asks for a byte past what it was given before it is
// done, and a finished opening names a destination only a known token
// reached.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "sandbox/proxy_handshake.hpp"
#include "sandbox/proxy_policy.hpp"

namespace {

using namespace quaverlin;
using namespace quaverlin::sandbox;

// The session token the seeds carry.
constexpr std::string_view kToken = "fuzz-token";

void judge(const std::string& host, [[maybe_unused]] std::uint16_t port) {
  static const std::vector<std::string> allowed{"example.com", "registry.npmjs.org", "localhost."};
  (void)host_is_loopback(host);
  (void)host_matches_allow_list(host, allowed);
}

void read_http(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > kProxyHeadLimit) return;
  auto head = read_proxy_request_head(bytes.substr(0, end + 4));
  if (!head) return;
  fuzz::check(!head->method.empty() && !head->target.empty(), "a request head has a method and a target");
  if (head->tunnel) {
    fuzz::check(head->header_lines.empty() && head->origin_target.empty(), "a tunnel forwards nothing of its head");
  } else {
    fuzz::check(head->header_lines.starts_with("Host: ") && head->header_lines.ends_with('\n'),
                "a forwarded head names its destination first and ends its last line");
  }
  judge(head->host, head->port);
}

void read_socks(std::string_view bytes) {
  Socks5Opening opening;
  std::size_t at = 0;
  bool token_known = false;
  while (opening.stage() != Socks5Opening::Stage::done) {
    Socks5Opening::Step step;
    if (opening.stage() == Socks5Opening::Stage::token_check) {
      token_known = opening.user() == kToken;
      step = opening.token_checked(token_known);
    } else {
      const std::size_t wanted = opening.wanted();
      if (bytes.size() - at < wanted) return;  // the client went quiet
      step = opening.take(bytes.substr(at, wanted));
      at += wanted;
    }
    if (step.failure) {
      fuzz::check(opening.stage() == Socks5Opening::Stage::failed, "a failed step ends the opening");
      return;
    }
  }
  fuzz::check(token_known, "only a known token finishes the opening");
  judge(opening.host(), opening.port());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data), size), 2);
  read_http(parts[0]);
  read_socks(parts[1]);
  return 0;
}
