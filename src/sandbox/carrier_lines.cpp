/*
 * Builds and parses what travels between relay and proxy: a descriptor sent as ancillary data, the
 * watch and ports lines, and the bytes of a SOCKS5 exchange. Each writer has a reader that must
 * change with it. The line writers append '\n', while the readers expect it already removed.
 */
#include "sandbox/carrier_lines.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace quaverlin::sandbox {

bool send_carrier_descriptor(int carrier, int fd) {
  char byte = 'c';
  // A stream socket carries ancillary data only along with at least one byte of ordinary data.
  iovec data{&byte, 1};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  for (;;) {
    if (::sendmsg(carrier, &message, MSG_NOSIGNAL) == 1) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd wait{carrier, POLLOUT, 0};
    if (::poll(&wait, 1, 5000) <= 0) return false;
  }
}

namespace {

constexpr std::string_view kWatch = "watch ";
constexpr std::string_view kPorts = "\x01ports";

}  // namespace

std::string carrier_watch_line(std::string_view token) { return fmt::format("{}{}\n", kWatch, token); }

std::optional<std::string> read_carrier_watch_line(std::string_view line) {
  if (!line.starts_with(kWatch)) return std::nullopt;
  return std::string(line.substr(kWatch.size()));
}

std::string loopback_ports_line(const std::set<std::uint16_t>& ports) {
  std::string line(kPorts);
  for (const auto port : ports) line += fmt::format(" {}", port);
  line.push_back('\n');
  return line;
}

// One bad entry rejects the whole line: a missing space, a port of 0, or one above 65535, which
// from_chars reports as out of range. " 80 443" after the prefix gives {80, 443}; the prefix alone
// gives an empty set, which is not the same as none.
std::optional<std::set<std::uint16_t>> read_loopback_ports_line(std::string_view line) {
  if (!line.starts_with(kPorts)) return std::nullopt;
  line.remove_prefix(kPorts.size());
  std::set<std::uint16_t> ports;
  while (!line.empty()) {
    if (line.front() != ' ') return std::nullopt;
    line.remove_prefix(1);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), port);
    if (ec != std::errc{} || port == 0) return std::nullopt;
    ports.insert(port);
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  }
  return ports;
}

std::string loopback_socks5_opening(std::string_view token, std::uint16_t port) {
  constexpr std::string_view host = "localhost";
  // A token longer than a SOCKS5 user name can be is cut: the proxy then
  // refuses it as unknown.
  const std::string_view user = token.substr(0, 255);
  std::string out{'\5', '\1', '\2', '\1', static_cast<char>(user.size())};
  out += user;
  // The password is a single 'x', as the token travels in the user name. The initializer list
  // keeps the '\0' that a plain string literal would end at.
  out += {'\1', 'x', '\5', '\1', '\0', '\3', static_cast<char>(host.size())};
  out += host;
  // High byte first: port 8080 (0x1f90) goes out as 0x1f, 0x90.
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

bool loopback_socks5_answer_admits(std::string_view answer) {
  // Method 2 chosen, login accepted, CONNECT succeeded; the last 8 bytes are ignored. The explicit
  // length 6 is needed because the literal holds zero bytes.
  return answer.size() == kLoopbackSocks5AnswerSize && answer.substr(0, 6) == std::string_view("\5\2\1\0\5\0", 6);
}

}  // namespace quaverlin::sandbox
