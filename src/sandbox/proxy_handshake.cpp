/*
 * Parses what a client sends ahead of relayed data, and the start of an upstream's answer to a
 * protocol switch. read_proxy_request_head turns a head into a destination, a token and the header
 * lines to forward, or a refusal; a RequestBodyFraming built from that result then counts off the
 * body. Socks5Opening is a state machine: each step checks one field and sets the stage and byte
 * count of the next, stopping at token_check until token_checked is called. Both paths put a
 * client's host name through host_is_well_formed before handing it out.
 */
#include "sandbox/proxy_handshake.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "platform/authority.hpp"
#include "sandbox/proxy_policy.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"

namespace quaverlin::sandbox {

namespace {

// The casts matter: isspace is undefined for a negative char, which a byte above 127 may be.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::uint8_t byte_at(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

std::optional<std::uint64_t> decimal(std::string_view text) {
  // Eighteen digits stay below 10^18, so the multiplication below cannot overflow 64 bits. Signs,
  // spaces and lists such as "5, 5" are refused too.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// A chunk's size line ("1a;ext=1"); nothing when it is not one.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
  // Without a ';' find gives npos and the whole line is taken as digits.
  const std::string digits = trim(line.substr(0, line.find(';')));
  // Fifteen hex digits are 60 bits, so the value cannot overflow.
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : std::isxdigit(static_cast<unsigned char>(c))
                          ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                          : -1;
    if (digit < 0) return std::nullopt;
    // "1a" gives 1, then 1 * 16 + 10 = 26.
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// The longest size or trailer line of a chunked body.
constexpr std::size_t chunk_line_limit = 8192;

// A header line without its line end (LF, or CR LF).
std::string_view line_content(std::string_view raw) {
  // The LF goes first, then a single CR: "a\r\r\n" leaves "a\r", so the header check still finds
  // the stray CR.
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  return raw;
}

// The request-target's host as a Host field value: the port only where it
// is not the scheme's.
std::string host_header(std::string_view host, std::uint16_t port, std::uint16_t default_port) {
  return platform::format_authority(host, port == default_port ? std::nullopt : std::optional(port));
}

}  // namespace

std::expected<ProxyRequestHead, ProxyHeadRefusal> read_proxy_request_head(std::string_view head) {
  // The one refusal without a 400; the others in this function set bad_request.
  if (!text::is_valid_utf8(head)) return std::unexpected(ProxyHeadRefusal{"request head is not UTF-8 text", false});
  const auto line_end = head.find('\n');
  const std::string request_line = trim(head.substr(0, line_end));
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < request_line.size();) {
    while (i < request_line.size() && std::isspace(static_cast<unsigned char>(request_line[i]))) ++i;
    std::size_t j = i;
    while (j < request_line.size() && !std::isspace(static_cast<unsigned char>(request_line[j]))) ++j;
    if (j > i) pieces.push_back(request_line.substr(i, j - i));
    i = j;
  }
  if (pieces.size() < 3) return std::unexpected(ProxyHeadRefusal{"Malformed HTTP request line", true});
  ProxyRequestHead out;
  out.method = pieces[0];
  out.target = pieces[1];
  out.version = pieces[2];
  // Case is ignored here, so "Connect" opens a tunnel too, while out.method keeps the client's
  // spelling.
  out.tunnel = text::lowercase_unicode(out.method) == "connect";
  if (out.tunnel) {
    out.authority = out.target;
  } else {
    auto [authority, path] = split_proxy_uri(out.target);
    out.authority = std::move(authority);
    out.origin_target = std::move(path);
  }
  const std::uint16_t default_port = out.tunnel || out.target.starts_with("https://") ? 443 : 80;
  const auto destination = platform::parse_authority(out.authority, {.empty_port = true});
  if (!destination) {
    return std::unexpected(ProxyHeadRefusal{"Malformed destination: the authority " + destination.error(), true});
  }
  out.host = destination->host;
  out.port = destination->port.value_or(default_port);
  if (!host_is_well_formed(out.host)) return std::unexpected(ProxyHeadRefusal{"Malformed host name", true});
  // The server behind the destination hears of no other host than the one
  // checked and dialled: a received Host (a site sharing the allowed host's
  // front end) is dropped for this one.
  if (!out.tunnel) out.header_lines = fmt::format("Host: {}\r\n", host_header(out.host, out.port, default_port));

  // A head without any LF has no header lines, and the loop does not run.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 1;
  // The bound also means that raw holds at least one byte, so raw.front() is valid.
  while (pos < head.size()) {
    const auto next = head.find('\n', pos);
    const std::string_view raw =
        head.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos + 1);
    pos = next == std::string_view::npos ? head.size() : next + 1;
    // A line folded onto the one before, or split by a lone CR, could be
    // read by the server as a header the proxy did not see (a second Host).
    if (!out.tunnel &&
        (raw.front() == ' ' || raw.front() == '\t' || line_content(raw).find('\r') != std::string_view::npos)) {
      return std::unexpected(ProxyHeadRefusal{"Malformed header line", true});
    }
    const std::string line = trim(raw);
    // The blank line ends the headers; nothing after it in `head` is read.
    if (line.empty()) break;
    std::string lower = line;
    // Changed byte by byte, lower keeps the length of line, so an offset found in one holds in the
    // other.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto colon = lower.find(':');
    const std::string name =
        colon == std::string::npos ? std::string() : trim(std::string_view(lower).substr(0, colon));
    if (name == "host") continue;
    if (lower.starts_with("proxy-authorization:")) {
      // "proxy-authorization:" is 20 characters. The value comes from line, not lower, because
      // base64 depends on letter case.
      const std::string value = trim(std::string_view(line).substr(20));
      if (value.size() > 6 && text::lowercase_unicode(value.substr(0, 6)) == "basic ") {
        if (auto decoded = text::decode_base64(trim(value.substr(6))); decoded && text::is_valid_utf8(*decoded)) {
          // Credentials "tok:x" give the token "tok"; without a colon the whole text is the token.
          // Credentials that cannot be decoded leave the token as it was, and the header is
          // dropped either way.
          out.token = decoded->substr(0, decoded->find(':'));
        }
      }
      continue;
    }
    if (lower.starts_with("proxy-connection:")) continue;
    // A tunnel needs nothing but the token from its headers, so its header_lines and framing
    // fields stay unset.
    if (out.tunnel) continue;
    // raw still has its line end, so the line goes on byte for byte.
    out.header_lines.append(raw);
    if (colon == std::string::npos) continue;
    const std::string value = trim(std::string_view(lower).substr(colon + 1));
    if (name == "content-length") {
      // Two different lengths (or one that is no number) would let the
      // proxy and the server see different requests in the same bytes.
      const auto length = decimal(value);
      // A repeated equal length passes: 5 and 5 is accepted, 5 and 6 is refused.
      if (!length || (out.content_length && *out.content_length != *length)) {
        return std::unexpected(ProxyHeadRefusal{"Invalid Content-Length", true});
      }
      out.content_length = length;
    } else if (name == "transfer-encoding") {
      // Only the last coding counts, since chunks mark the body's end only when applied last:
      // "gzip, chunked" passes, "chunked, gzip" does not.
      const auto last = value.rfind(',');
      if (trim(last == std::string::npos ? std::string_view(value) : std::string_view(value).substr(last + 1)) !=
          "chunked") {
        return std::unexpected(ProxyHeadRefusal{"Unsupported Transfer-Encoding", true});
      }
      out.chunked = true;
    } else if (name == "upgrade") {
      out.upgrade = true;
    }
  }
  // Checked after the loop because the two headers may come in either order. Each would put the
  // end of the body in a different place.
  if (out.chunked && out.content_length) {
    return std::unexpected(ProxyHeadRefusal{"Both Content-Length and Transfer-Encoding", true});
  }
  return out;
}

// Starts from the first byte on each call and keeps nothing between calls, so the caller passes
// everything received so far, not just the newest bytes.
SwitchAnswer read_switch_answer(std::string_view answer) {
  const auto undecided = [&] {
    return answer.size() > kProxyHeadLimit ? SwitchAnswer::refused : SwitchAnswer::undecided;
  };
  std::size_t pos = 0;
  for (;;) {
    auto end = answer.find('\n', pos);
    if (end == std::string_view::npos) return undecided();
    // "HTTP/1.1 101 Switching Protocols"
    const std::string_view status = line_content(answer.substr(pos, end - pos + 1));
    // "HTTP/1.1 101" is exactly 12 characters, so the reason phrase may be absent. The length test
    // comes first because the others index into the line.
    if (status.size() < 12 || !status.starts_with("HTTP/1.") ||
        !std::isdigit(static_cast<unsigned char>(status[7])) || status[8] != ' ' ||
        (status.size() > 12 && status[12] != ' ')) {
      return SwitchAnswer::refused;
    }
    const auto code = decimal(status.substr(9, 3));
    if (!code) return SwitchAnswer::refused;
    // Tested before the range below, which 101 also falls in.
    if (*code == 101) return SwitchAnswer::switched;
    if (*code < 100 || *code > 199) return SwitchAnswer::refused;
    // An interim answer, which has no body: the one after it decides.
    do {
      // The first round steps past the status line, the next ones past header lines. After
      // "HTTP/1.1 100 Continue" and a blank line, pos lands on the next status line.
      pos = end + 1;
      end = answer.find('\n', pos);
      if (end == std::string_view::npos) return undecided();
    } while (!line_content(answer.substr(pos, end - pos + 1)).empty());
    pos = end + 1;
  }
}

RequestBodyFraming::RequestBodyFraming(const ProxyRequestHead& head) {
  // With neither chunks nor a positive length the stage stays done, and take returns 0 at once.
  if (head.chunked) {
    stage_ = Stage::size_line;
  } else if (head.content_length && *head.content_length > 0) {
    stage_ = Stage::length;
    remaining_ = *head.content_length;
  }
}

// State is kept between calls, so a body may arrive cut at any byte. "4\r\nabcd\r\n0\r\n\r\n"
// takes 3 + 4 + 2 + 3 + 2 = 14 bytes; what follows them is left for the next request.
std::size_t RequestBodyFraming::take(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && stage_ != Stage::done && stage_ != Stage::failed) {
    const std::string_view rest = bytes.substr(used);
    if (stage_ == Stage::length || stage_ == Stage::data) {
      // The minimum is taken in 64 bits and never exceeds rest.size(), so the cast loses nothing.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
      used += n;
      remaining_ -= n;
      // A chunk's data is still followed by a line end of its own, which data_end reads.
      if (remaining_ == 0) stage_ = stage_ == Stage::length ? Stage::done : Stage::data_end;
      continue;
    }
    // The line-shaped parts: a size line, the end of a chunk's data, a trailer.
    const auto end = rest.find('\n');
    const std::size_t n = end == std::string_view::npos ? rest.size() : end + 1;
    line_.append(rest.substr(0, n));
    used += n;
    // Checked before the line is known to be complete, so a line that never ends cannot grow line_
    // without bound.
    if (line_.size() > chunk_line_limit) {
      stage_ = Stage::failed;
      break;
    }
    // These bytes count as taken; line_ holds them until a later call brings the LF.
    if (end == std::string_view::npos) break;
    const std::string line = trim(line_);
    line_.clear();
    if (stage_ == Stage::size_line) {
      const auto size = chunk_size(line);
      if (!size) {
        stage_ = Stage::failed;
      } else if (*size == 0) {
        // Size 0 is the last chunk: it has no data, and trailer lines are passed over until a
        // blank one.
        stage_ = Stage::trailer;
      } else {
        stage_ = Stage::data;
        remaining_ = *size;
      }
    } else if (stage_ == Stage::data_end) {
      // Anything but a blank line means the data did not end where the size said.
      stage_ = line.empty() ? Stage::size_line : Stage::failed;
    } else if (line.empty()) {  // the blank line after the trailers
      stage_ = Stage::done;
    }
  }
  return used;
}

// Ten bytes: version, code, reserved, address type 1 (IPv4), four of address and two of port. The
// braced list keeps the zero bytes.
std::string socks5_reply(std::uint8_t code) { return std::string{'\5', static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0}; }

Socks5Opening::Step Socks5Opening::fail(std::string reason, std::string reply) {
  // Final: no stage leads out of failed, and further calls fail again.
  stage_ = Stage::failed;
  wanted_ = 0;
  return Step{std::move(reply), std::move(reason)};
}

void Socks5Opening::expect(Stage stage, std::size_t bytes) {
  stage_ = stage;
  wanted_ = bytes;
}

Socks5Opening::Step Socks5Opening::take(std::string_view bytes) {
  // Tested before the size, since these stages want 0 bytes and an empty take would otherwise
  // match.
  if (stage_ == Stage::done || stage_ == Stage::failed || stage_ == Stage::token_check) {
    return fail("SOCKS5 opening read out of turn");
  }
  // Every byte_at index below relies on this check.
  if (bytes.size() != wanted_) return fail("SOCKS5 opening cut short");
  const std::string raw_ip_refused = "Raw IP connections not allowed; use domain names";
  switch (stage_) {
    case Stage::greeting:
      if (byte_at(bytes, 0) != 5) return fail("Not SOCKS5");
      // The second byte counts the methods offered. With 0 the next take is empty and finds no
      // method.
      expect(Stage::methods, byte_at(bytes, 1));
      return {};
    case Stage::methods:
      // Method 2 is username/password; the answer 0xFF says that no offered method is acceptable.
      if (bytes.find('\x02') == std::string_view::npos) {
        return fail("Client doesn't support username/password auth", std::string{'\5', '\xFF'});
      }
      expect(Stage::auth_version, 1);
      return Step{std::string{'\5', '\2'}, std::nullopt};
    case Stage::auth_version:
      if (byte_at(bytes, 0) != 1) return fail("Bad auth version");
      expect(Stage::user_length, 1);
      return {};
    case Stage::user_length:
      // A length of 0 still needs the next take, with empty bytes, to move on.
      expect(Stage::user, byte_at(bytes, 0));
      return {};
    case Stage::user:
      user_.assign(bytes);
      expect(Stage::password_length, 1);
      return {};
    case Stage::password_length:
      expect(Stage::password, byte_at(bytes, 0));
      return {};
    case Stage::password:
      // Never checked: the token is the credential.
      expect(Stage::token_check, 0);
      // No reply yet: token_checked sends the result of the authentication.
      return {};
    case Stage::request: {
      if (byte_at(bytes, 0) != 5 || byte_at(bytes, 1) != 1) {
        return fail("Only CONNECT command supported", socks5_reply(1));
      }
      // Kept in a member because the address arrives in a later call, which must know how to read
      // it.
      address_type_ = byte_at(bytes, 3);
      if (address_type_ == 1) {
        expect(Stage::address, 4);
      } else if (address_type_ == 4) {
        expect(Stage::address, 16);
      } else if (address_type_ == 3) {
        expect(Stage::name_length, 1);
      } else {
        return fail(fmt::format("Unknown address type: {}", address_type_), socks5_reply(8));
      }
      return {};
    }
    case Stage::name_length:
      expect(Stage::address, byte_at(bytes, 0));
      return {};
    case Stage::address:
      if (address_type_ == 1) {
        // The whole 127 block passes, and host_ keeps the exact address given.
        if (byte_at(bytes, 0) != 127) return fail(raw_ip_refused, socks5_reply(8));
        host_ = fmt::format("{}.{}.{}.{}", byte_at(bytes, 0), byte_at(bytes, 1), byte_at(bytes, 2), byte_at(bytes, 3));
      } else if (address_type_ == 4) {
        // Only ::1 itself.
        if (bytes.substr(0, 15) != std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 15) || byte_at(bytes, 15) != 1) {
          return fail(raw_ip_refused, socks5_reply(8));
        }
        host_ = "::1";
      } else {
        if (!host_is_well_formed(bytes)) return fail("Malformed host name", socks5_reply(2));
        host_.assign(bytes);
      }
      expect(Stage::port, 2);
      return {};
    case Stage::port:
      // High byte first: 0x01 0xBB is 256 + 187 = 443.
      port_ = static_cast<std::uint16_t>((byte_at(bytes, 0) << 8) | byte_at(bytes, 1));
      // The request is still unanswered at this point; the caller replies to it.
      expect(Stage::done, 0);
      return {};
    default:
      return fail("SOCKS5 opening read out of turn");
  }
}

Socks5Opening::Step Socks5Opening::token_checked(bool known) {
  if (stage_ != Stage::token_check) return fail("SOCKS5 token checked out of turn");
  // In this sub-negotiation the second byte is the status: 0 is success, any other value failure.
  if (!known) return fail("Invalid auth token", std::string{'\1', '\1'});
  // Version, command, reserved byte and address type; how much follows depends on the type.
  expect(Stage::request, 4);
  return Step{std::string{'\1', '\0'}, std::nullopt};
}

}  // namespace quaverlin::sandbox
