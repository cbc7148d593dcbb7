// The relay's lines and the proxy's on the carrier read back as they were
// written, and no notice is taken for a ports line; the relay's SOCKS5
// opening is the one the proxy reads, and only its admission lets a
// connection through.

#include "sandbox/carrier_lines.hpp"

#include <gtest/gtest.h>

#include "sandbox/proxy_handshake.hpp"
#include "sandbox/sandbox_proxy.hpp"

namespace quaverlin::sandbox {
namespace {

std::string without_newline(std::string line) {
  EXPECT_TRUE(line.ends_with('\n'));
  line.pop_back();
  return line;
}

TEST(CarrierLines, EachLineReadsBackAndNoOtherIsTakenForIt) {
  const std::string token = "0d6f7c1e-8a2b-4c3d-9e4f-5a6b7c8d9e0f";
  EXPECT_EQ(read_carrier_watch_line(without_newline(carrier_watch_line(token))), token);
  for (const std::set<std::uint16_t>& ports : {std::set<std::uint16_t>{}, {45007}, {1, 20000, 65535}}) {
    EXPECT_EQ(read_loopback_ports_line(without_newline(loopback_ports_line(ports))), ports);
  }
  const std::string notice = blocked_notice({"s", "GET", "localhost", 20001, BlockReason::loopback_port, {}, {}});
  for (const std::string& other : {notice, std::string("ports 1"), std::string("\x01ports 0"),
                                   std::string("\x01ports 70000"), std::string("\x01ports  1"),
                                   std::string("\x01ports 1x"), std::string("watc token")}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(read_loopback_ports_line(other).has_value());
    EXPECT_FALSE(read_carrier_watch_line(other).has_value());
  }
}

TEST(CarrierLines, TheRelaysOpeningAsksTheProxyForLocalhostWithTheToken) {
  const std::string token = "0d6f7c1e-8a2b-4c3d-9e4f-5a6b7c8d9e0f";
  const std::string opening = loopback_socks5_opening(token, 20000);
  Socks5Opening reader;
  std::string answer;
  std::size_t at = 0;
  while (reader.stage() != Socks5Opening::Stage::done && reader.stage() != Socks5Opening::Stage::failed) {
    Socks5Opening::Step step;
    if (reader.stage() == Socks5Opening::Stage::token_check) {
      step = reader.token_checked(reader.user() == token);
    } else {
      const std::size_t wanted = reader.wanted();
      ASSERT_LE(at + wanted, opening.size());
      step = reader.take(std::string_view(opening).substr(at, wanted));
      at += wanted;
    }
    ASSERT_FALSE(step.failure.has_value()) << *step.failure;
    answer += step.reply;
  }
  EXPECT_EQ(at, opening.size()) << "the opening is read whole, nothing after it";
  EXPECT_EQ(reader.host(), "localhost");
  EXPECT_EQ(reader.port(), 20000);
  EXPECT_TRUE(loopback_socks5_answer_admits(answer + socks5_reply(0)));
  // Refused (2), unreachable (4), a token nobody holds, or cut short.
  for (const std::string& refused : {answer + socks5_reply(2), answer + socks5_reply(4),
                                     std::string{'\5', '\2', '\1', '\1'} + socks5_reply(0), answer}) {
    EXPECT_FALSE(loopback_socks5_answer_admits(refused));
  }
}

}  // namespace
}  // namespace quaverlin::sandbox
