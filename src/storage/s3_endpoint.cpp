/*
 * Turns endpoint text into the fields that requests are addressed and signed with.
 * parse_s3_endpoint trims and completes the text, lets curl's URL parser split it, then checks the
 * scheme, the forbidden parts and the host in turn and stops at the first failure. The host goes
 * through canonical_endpoint_host, which converts it to ASCII before browser_host settles case and
 * IPv6 spelling; the path goes through resolved_path.
 */
#include "storage/s3_endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "text/host_name.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::storage {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The part, or nothing when the address has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  // curl allocates the text, so it is copied into a string and released with curl_free. An error
  // of any kind comes back as nothing, just like an absent part.
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

// A segment's dots as a server decodes them: "%2e" and "%2E" are ".".
std::string decoded_dots(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
        (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      out.push_back('.');
      i += 2;
    } else {
      out.push_back(segment[i]);
    }
  }
  return out;
}

// "/a/./b/../c" -> "/a/c"; nothing when ".." climbs above the root.
std::optional<std::string> resolved_path(std::string_view path) {
  std::vector<std::string_view> kept;
  // The path starts with "/": its first segment is the one after it.
  std::size_t start = path.starts_with('/') ? 1 : 0;
  // `start` may equal the size: a path ending in "/" then gives a last, empty segment, which is
  // dropped after the walk. Empty segments in the middle stay, so "/a//b" is unchanged, while
  // "/a/b/" becomes "/a/b" and "/" becomes an empty string.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    const std::string plain = decoded_dots(segment);
    if (plain == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    } else if (plain != ".") {
      // The segment is kept as written. The decoded copy serves only the comparison, so "%2e%2e"
      // steps up while "a%2eb" keeps its encoding.
      kept.push_back(segment);
    }
    start = end + 1;
  }
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  std::string out;
  for (auto segment : kept) out.append("/").append(segment);
  return out;
}

// ASCII letters lower-cased; an IPv6 address in its one written form, the
// longest run of two or more zero groups (the first of equal runs) as "::"
// and no dotted IPv4 tail (which inet_ntop would write).
std::string browser_host(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), text::ascii_lower);
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return host;
  in6_addr address{};
  // Bracketed text that inet_pton does not accept goes back merely lower-cased.
  if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) != 1) return host;
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = static_cast<unsigned>(address.s6_addr[2 * i]) << 8U | address.s6_addr[2 * i + 1];
  }
  std::size_t run_start = groups.size();
  // Starting at 1, with the strict comparison below, leaves a single zero group written out and
  // lets the first of equal runs win. For 2001:db8:0:0:1:0:0:1 the run is groups 2 and 3, which
  // gives [2001:db8::1:0:0:1]. Without a run, `run_start` stays 8 and no index matches it.
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    if (end - i > run_length) {
      run_start = i;
      run_length = end - i;
    }
    i = std::max(end, i + 1);
  }
  std::string out = "[";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == run_start) {
      out += "::";
      i += run_length - 1;
      continue;
    }
    // No colon goes right after the bracket or after "::", which already separates its neighbours.
    if (out.size() > 1 && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> canonical_endpoint_host(std::string_view host) {
  auto ascii = text::host_in_ascii(host);
  if (!ascii) return std::nullopt;
  return browser_host(std::move(*ascii));
}

Result<S3Endpoint> parse_s3_endpoint(std::string_view endpoint) {
  std::string address(endpoint);
  while (!address.empty() && (address.back() == ' ' || address.back() == '/')) address.pop_back();
  while (!address.empty() && address.front() == ' ') address.erase(0, 1);
  if (address.empty()) return fail(AppError::invalid_operation("the endpoint is empty"));
  if (address.find("://") == std::string::npos) address = "https://" + address;
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return fail(AppError::internal("out of memory"));
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return fail(AppError::invalid_operation("the endpoint is not a valid URL"));
  }
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return fail(AppError::invalid_operation("the endpoint must be an http or https URL"));
  }
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_QUERY) ||
      url_part(url.get(), CURLUPART_FRAGMENT)) {
    return fail(AppError::invalid_operation("the endpoint may hold no user, query or fragment"));
  }
  // An international name in its ASCII form: what the name service knows,
  // what the request's Host header and its signature carry, and what the
  // screening checks and pins.
  const auto given = url_part(url.get(), CURLUPART_HOST);
  if (!given) return fail(AppError::invalid_operation("the endpoint has no host"));
  const auto host = canonical_endpoint_host(*given);
  if (!host) {
    return fail(AppError::invalid_operation(
        "the endpoint's host could not be turned into its ASCII (\"xn--\") form; write it in that form"));
  }
  if (host->empty()) return fail(AppError::invalid_operation("the endpoint has no host"));
  S3Endpoint out;
  out.name = *host;
  out.host = out.name;
  out.port = *scheme == "https" ? 443 : 80;
  if (const auto port = url_part(url.get(), CURLUPART_PORT)) {
    // curl accepts no port above 65535, so the narrowing loses nothing.
    out.port = static_cast<std::uint16_t>(std::stoul(*port));
    const bool scheme_port = (*scheme == "http" && *port == "80") || (*scheme == "https" && *port == "443");
    if (!scheme_port) out.host += ":" + *port;
  }
  out.origin = *scheme + "://" + out.host;
  auto path = resolved_path(url_part(url.get(), CURLUPART_PATH).value_or(""));
  if (!path) return fail(AppError::invalid_operation("the endpoint's path climbs above its root"));
  out.base_path = std::move(*path);
  return out;
}

}  // namespace quaverlin::storage
