/*
 * Compares, encodes and reduces addresses by walking their characters, with no URL parser and no
 * state kept between calls. The credential check judges the origin that url_origin returns rather
 * than the raw text, so an address refused there is refused for credentials too.
 */
#include "http_fetch/url_parts.hpp"

#include <cctype>

namespace quaverlin::http_fetch {

bool same_host(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string path_segment(std::string_view text) {
  // Dots pass through percent_encode unchanged, so these two names are spelled out here: ".."
  // becomes "%2E%2E".
  if (text == "." || text == "..") {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
    return out;
  }
  return percent_encode(text);
}

std::optional<std::string> url_origin(std::string_view url) {
  std::string scheme;
  if (url.starts_with("https://")) {
    scheme = "https";
  } else if (url.starts_with("http://")) {
    scheme = "http";
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme.size() + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  std::string out = scheme + "://";
  for (const char c : authority) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::string default_port = scheme == "https" ? ":443" : ":80";
  if (out.ends_with(default_port)) out.resize(out.size() - default_port.size());
  return out;
}

bool is_credential_safe_url(std::string_view url) {
  const auto origin = url_origin(url);
  if (!origin) return false;
  return origin->starts_with("https://") || *origin == "http://127.0.0.1" || origin->starts_with("http://127.0.0.1:");
}

}  // namespace quaverlin::http_fetch
