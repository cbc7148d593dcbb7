#include "storage/endpoint_screening.hpp"

#include "storage/s3_endpoint.hpp"
#include "text/ascii_case.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace quaverlin::storage {
namespace {

std::optional<std::string_view> v4_kind(const std::array<unsigned char, 4>& b) {
  if ((b == std::array<unsigned char, 4>{169, 254, 169, 254}) || (b == std::array<unsigned char, 4>{100, 100, 100, 200})) {
    return "a cloud metadata address";
  }
  if (b[0] == 169 && b[1] == 254) return "a link-local address, where cloud metadata services answer";
  return std::nullopt;
}

std::optional<std::string_view> v6_kind(const in6_addr& address) {
  const auto* b = address.s6_addr;
  static const std::array<unsigned char, 16> kMetadata{0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  if (std::equal(kMetadata.begin(), kMetadata.end(), b)) return "a cloud metadata address";
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "a link-local address, where cloud metadata services answer";
  // IPv4 carried in IPv6: mapped (::ffff:a.b.c.d), the old compatible form
  // (::a.b.c.d) and the NAT64 prefix (64:ff9b::a.b.c.d).
  static const std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const std::array<unsigned char, 12> kCompatible{};
  static const std::array<unsigned char, 12> kNat64{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& prefix : {kMapped, kCompatible, kNat64}) {
    if (std::equal(prefix.begin(), prefix.end(), b)) return v4_kind({b[12], b[13], b[14], b[15]});
  }
  return std::nullopt;
}

// The kind of refused address `text` is, when it is a numeric address.
std::optional<std::string_view> address_kind(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::array<unsigned char, 4> b{};
    std::memcpy(b.data(), &v4, 4);
    return v4_kind(b);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return v6_kind(v6);
  return std::nullopt;
}

bool is_numeric_address(const std::string& text) {
  in6_addr any{};
  return ::inet_pton(AF_INET, text.c_str(), &any) == 1 || ::inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

std::mutex resolver_mutex;
EndpointResolver test_resolver;

// The name's addresses in numeric form, in the resolver's order, each once.
std::vector<std::string> resolve_name(const std::string& name) {
  {
    std::lock_guard lock(resolver_mutex);
    if (test_resolver) return test_resolver(name);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    // A scoped address ("fe80::1%eth0") is judged by its address part.
    std::string address(text);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
  }
  ::freeaddrinfo(found);
  return out;
}

std::string without_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// A host as the allowed list holds it: in the endpoint's form, an IPv6
// address without its brackets, whether it was written with them or not.
// A name that has no ASCII form is kept lower-cased (no endpoint has it).
std::string allowed_form(std::string_view host) {
  const std::string bare = without_brackets(std::string(host));
  const bool v6 = bare.find(':') != std::string::npos;
  const auto canonical = canonical_endpoint_host(v6 ? "[" + bare + "]" : bare);
  return without_brackets(canonical ? *canonical : text::ascii_lowercase(bare));
}

}  // namespace

std::vector<std::string> allowed_endpoint_hosts(std::string_view setting) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < setting.size()) {
    const std::size_t end = std::min(setting.find_first_of(", \t\n", start), setting.size());
    if (end > start) out.push_back(allowed_form(setting.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

Result<ScreenedHost> screen_endpoint_host(std::string_view host, const std::vector<std::string>& allowed) {
  const std::string name = without_brackets(std::string(host));
  if (std::find(allowed.begin(), allowed.end(), allowed_form(host)) != allowed.end()) return ScreenedHost{};
  const bool literal = is_numeric_address(name);
  const auto addresses = literal ? std::vector<std::string>{name} : resolve_name(name);
  for (const auto& address : addresses) {
    const auto refused = address_kind(address.substr(0, address.find('%')));
    if (!refused) continue;
    return fail(AppError::invalid_operation(
        fmt::format("the endpoint's host is {}; name the host in the app setting \"{}\" to allow it",
                    *refused, kAllowedEndpointHostsSetting)));
  }
  if (literal) return ScreenedHost{};
  // A name without addresses keeps its empty list: nothing was checked, so
  // nothing may be connected to (see ScreenedHost).
  return ScreenedHost{addresses};
}

void resolve_endpoint_names_for_testing(EndpointResolver resolver) {
  std::lock_guard lock(resolver_mutex);
  test_resolver = std::move(resolver);
}

}  // namespace quaverlin::storage
