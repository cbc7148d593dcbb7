#pragma once
// Where a provider's object store answers: its endpoint read once into the
// origin that requests go to, the Host header they carry, and the path under
// which buckets sit (path-style addressing: never a bucket sub-domain).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::storage {

struct S3Endpoint {
  std::string origin;     // "https://host[:port]"
  // The host is written as browsers send it: lower case, an international
  // name in its ASCII ("xn--") form, an IPv6 address in its canonical form.
  std::string host;       // "host[:port]", the port only when it is not the scheme's own
  std::string name;       // the host alone ("[::1]" for an IPv6 address)
  std::uint16_t port = 0;  // the port connected to, the scheme's own when none is written
  std::string base_path;  // "" or "/under/here", without a trailing "/"
};

// The host as a browser sends it in `Host`, the form of `S3Endpoint::name`:
// a pre-signed address is signed over the host, and a link is good only when
// its reader sends the same one. `host` is written as in a URL (an IPv6
// address in brackets), and so is the result. Whatever compares a host with
// an endpoint's maps it through here. Nothing when an international name
// cannot be turned into its ASCII form.
[[nodiscard]] std::optional<std::string> canonical_endpoint_host(std::string_view host);

// An endpoint without a scheme is taken as "https://". Only http and https
// addresses without credentials, query or fragment are accepted; the error
// text says what is wrong and never repeats the address. The path's "." and
// ".." segments (percent-encoded ones too) are resolved here, before any
// request is signed, and a path that climbs above the root is refused:
// requests go out with their path as it is (object keys are names).
Result<S3Endpoint> parse_s3_endpoint(std::string_view endpoint);

}  // namespace quaverlin::storage
