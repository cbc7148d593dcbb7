#pragma once
// Which object-store endpoints are never sent a signed request: those whose
// host is, or resolves to, a link-local address (169.254.0.0/16, fe80::/10)
// or a known cloud metadata address (169.254.169.254, 100.100.100.200,
// fd00:ec2::254). The metadata services there hand out the machine's own
// credentials to whoever asks, so a provider pointed at them would turn the
// connection test into a probe. Loopback and private addresses stay allowed:
// a store on this machine or the company network is an ordinary set-up.
// A host the user names in the app setting "storage_allowed_endpoint_hosts"
// (names separated by commas or spaces) is let through.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::storage {

inline constexpr std::string_view kAllowedEndpointHostsSetting = "storage_allowed_endpoint_hosts";

// The hosts of the setting's value, each in the form the endpoint's host
// takes (`canonical_endpoint_host`: lower case, an international name in its
// "xn--" form, an IPv6 address compressed), an IPv6 address without its
// brackets. A host is let through when it is one of them in that form.
std::vector<std::string> allowed_endpoint_hosts(std::string_view setting);

// What the screening saw of a host: the numeric addresses its name resolved
// to, every one checked. Requests are then sent to these addresses only, so
// that an answer of the name service that changes between the check and the
// connection cannot lead to a refused address. None when there is nothing to
// pin: the host is an address itself or the setting allows it. Empty when
// the name does not resolve here: no request may go out to it unless a
// proxy that resolves names itself is used for it (only the proxy may know
// it); otherwise whoever connects would ask the name service again and
// connect to an answer nobody checked.
struct ScreenedHost {
  std::optional<std::vector<std::string>> addresses;
};

// `host` is the endpoint's host without port (an IPv6 address in brackets
// as URLs write it). Fails, before any request, with the reason, naming the
// setting that allows it. A name that does not resolve passes with an empty
// list of addresses: the caller decides whether a proxy resolves it.
Result<ScreenedHost> screen_endpoint_host(std::string_view host, const std::vector<std::string>& allowed);

// Tests answer names themselves: `resolver` gives a name's numeric
// addresses (none: it does not resolve); an empty function restores the
// system's resolver.
using EndpointResolver = std::function<std::vector<std::string>(const std::string& name)>;
void resolve_endpoint_names_for_testing(EndpointResolver resolver);

}  // namespace quaverlin::storage
