#include "domains/dns_test_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

namespace quaverlin::domains::testing {

namespace asio = boost::asio;

std::vector<std::uint8_t> make_query(const std::string& name, std::uint16_t type, std::uint16_t id,
                                     std::optional<DnsEdns> edns) {
  DnsMessage m;
  m.id = id;
  m.recursion_desired = true;
  DnsQuestion q;
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) q.labels.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  q.type = type;
  m.questions.push_back(q);
  m.edns = edns;
  return encode_dns_message(m).value();
}

std::optional<DnsMessage> ask_udp(std::uint16_t port, const std::vector<std::uint8_t>& query,
                                  std::chrono::milliseconds timeout) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  socket.send_to(asio::buffer(query), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  pollfd pfd{socket.native_handle(), POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  std::vector<std::uint8_t> buffer(65536);
  asio::ip::udp::endpoint from;
  boost::system::error_code ec;
  std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
  if (ec) return std::nullopt;
  auto parsed = parse_dns_message(std::span<const std::uint8_t>(buffer.data(), n));
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::vector<DnsMessage> ask_tcp(std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& queries) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::vector<std::uint8_t> wire;
  for (const auto& q : queries) {
    wire.push_back(static_cast<std::uint8_t>(q.size() >> 8));
    wire.push_back(static_cast<std::uint8_t>(q.size() & 0xFF));
    wire.insert(wire.end(), q.begin(), q.end());
  }
  asio::write(socket, asio::buffer(wire));
  std::vector<DnsMessage> out;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    std::uint8_t prefix[2];
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(prefix), ec);
    if (ec) break;
    std::vector<std::uint8_t> body(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
    asio::read(socket, asio::buffer(body), ec);
    if (ec) break;
    out.push_back(parse_dns_message(body).value());
  }
  return out;
}

}  // namespace quaverlin::domains::testing
