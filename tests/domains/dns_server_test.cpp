/*
 * Tests DNS answers first as a plain function and then over real sockets. handle_dns_query turns
 * the bytes of a query and a route table into the bytes of a reply, so the early tests need no
 * network. The server tests run DnsServer on an I/O thread, mostly on port 0, and read the chosen
 * port back after start. Two of the last tests put another process on the port beforehand; in one
 * of them it is this same program, which a static initializer turns into a port holder before any
 * test runs.
 */
#include "domains/dns_server.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <span>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "domains/dns_message.hpp"
#include "domains/dns_test_client.hpp"
#include "platform/child_process.hpp"
#include "support/idle_connection.hpp"
#include "support/io_thread.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::domains {
namespace {

namespace asio = boost::asio;
using testing::ask_tcp;
using testing::ask_udp;
using testing::make_query;

// Gives "" when there is no such answer and "?" for a record of another type or a wrong length, so
// an odd record is never taken for a missing one. The length checks also guard the copies into the
// fixed-size arrays.
std::string a_record(const DnsMessage& m, std::size_t i = 0) {
  if (m.answers.size() <= i) return "";
  const auto& d = m.answers[i].data;
  if (m.answers[i].type == dns_type_a && d.size() == 4) {
    asio::ip::address_v4::bytes_type b{};
    std::copy(d.begin(), d.end(), b.begin());
    return asio::ip::address_v4(b).to_string();
  }
  if (m.answers[i].type == dns_type_aaaa && d.size() == 16) {
    asio::ip::address_v6::bytes_type b{};
    std::copy(d.begin(), d.end(), b.begin());
    return asio::ip::address_v6(b).to_string();
  }
  return "?";
}

// Parses the reply back from its wire form, so a reply that is not a valid message fails the
// calling test too.
DnsMessage answer(const DnsRoutes& routes, const std::vector<std::uint8_t>& query,
                  UnroutedNames unrouted = UnroutedNames::resolve_to_proxy) {
  auto bytes = handle_dns_query(query, routes, unrouted);
  EXPECT_TRUE(bytes.has_value());
  return parse_dns_message(*bytes).value();
}

struct Lookup;
void PrintTo(const Lookup& l, std::ostream* os);
struct Lookup {
  const char* label;
  const char* name;
  std::uint16_t type;
  std::uint16_t rcode;
  const char* address;  // "" for no record
  // Answered so too where names without a route get NXDOMAIN.
  bool routed = false;
};

// GoogleTest finds this through the argument's namespace and shows the label in place of the
// struct's raw bytes.
void PrintTo(const Lookup& l, std::ostream* os) { *os << l.label; }

class DnsLookup : public ::testing::TestWithParam<Lookup> {};

// Every name of the namespace leads to the proxy; the route table tells only
// which names have a route.
TEST_P(DnsLookup, AnswersWithTheProxysAddress) {
  DnsRoutes routes;
  routes.add("feature-x.myproject");
  routes.add("*.myproject");
  const auto& c = GetParam();
  for (const auto unrouted : {UnroutedNames::resolve_to_proxy, UnroutedNames::nxdomain}) {
    SCOPED_TRACE(unrouted == UnroutedNames::nxdomain ? "unrouted names get NXDOMAIN" : "unrouted names resolve");
    // The row's own expectation changes just for a name without a route in the NXDOMAIN mode. The
    // rows outside the namespace are marked routed for that reason alone: their code 3 holds in
    // both modes.
    const bool refused = unrouted == UnroutedNames::nxdomain && !c.routed;
    auto m = answer(routes, make_query(c.name, c.type, 77), unrouted);
    EXPECT_EQ(m.id, 77);
    EXPECT_TRUE(m.response);
    EXPECT_TRUE(m.authoritative);
    EXPECT_TRUE(m.recursion_desired);
    EXPECT_FALSE(m.recursion_available);
    EXPECT_EQ(m.rcode, refused ? dns_rcode_nxdomain : c.rcode);
    EXPECT_EQ(a_record(m), refused ? "" : c.address);
    if (m.rcode == dns_rcode_noerror) {
      ASSERT_EQ(m.questions.size(), 1u);
      if (!m.answers.empty()) {
        EXPECT_EQ(m.answers[0].ttl, dns_answer_ttl);
        // The owner name keeps the letter case of the question.
        EXPECT_EQ(DnsQuestion{m.answers[0].labels}.presentation(), std::string(c.name) + ".");
      }
    } else {
      // A refusal comes back without the question, unlike an answer with no records, which still
      // repeats it.
      EXPECT_TRUE(m.questions.empty());
    }
  }
}

// A name in the namespace asked for a type it lacks gets code 0 and no record. NXDOMAIN would tell
// a resolver that the name has no records of any type, and the A lookup could then fail as well.
// The wildcard covers one label: "x.myproject" has a route, "y.x.myproject" has none and resolves
// in the first mode only.
INSTANTIATE_TEST_SUITE_P(
    Names, DnsLookup,
    ::testing::Values(Lookup{"route", "feature-x.myproject.zorv", dns_type_a, 0, "127.0.0.1", true},
                      Lookup{"other_case", "Feature-X.MyProject.ZORV", dns_type_a, 0, "127.0.0.1", true},
                      Lookup{"no_route", "feat-x.other.zorv", dns_type_a, 0, "127.0.0.1"},
                      Lookup{"no_route_aaaa", "feat-x.other.zorv", dns_type_aaaa, 0, ""},
                      Lookup{"wildcard", "x.myproject.zorv", dns_type_a, 0, "127.0.0.1", true},
                      Lookup{"wildcard_one_label_only", "y.x.myproject.zorv", dns_type_a, 0, "127.0.0.1"},
                      Lookup{"bare_namespace", "zorv", dns_type_a, 0, "127.0.0.1"},
                      // The proxy listens on IPv4 alone.
                      Lookup{"route_aaaa", "feature-x.myproject.zorv", dns_type_aaaa, 0, "", true},
                      Lookup{"mx", "feature-x.myproject.zorv", dns_type_mx, 0, "", true},
                      Lookup{"outside", "example.com", dns_type_a, 3, "", true},
                      Lookup{"label_merely_ending_in_zorv", "feature-x.xzorv", dns_type_a, 3, "", true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DnsQuery, BareNamespaceIsRoutedByTheAtRoute) {
  DnsRoutes routes;
  // The route "@" stands for the namespace itself. The test needs the NXDOMAIN mode, because in
  // the default one the name resolves with or without a route.
  routes.add("@");
  EXPECT_EQ(a_record(answer(routes, make_query("zorv", dns_type_a), UnroutedNames::nxdomain)), "127.0.0.1");
  routes.remove("@");
  EXPECT_EQ(answer(routes, make_query("zorv", dns_type_a), UnroutedNames::nxdomain).rcode, dns_rcode_nxdomain);
}

TEST(DnsQuery, EdnsVersionAndPayloadSize) {
  DnsRoutes routes;
  // Version 0 is the one in use, so 1 is refused. The code for that is 16, which does not fit the
  // header's four bits, so the reply has to carry its upper part in an OPT record.
  auto bad = answer(routes, make_query("a.zorv", dns_type_a, 1, DnsEdns{.udp_size = 4096, .version = 1}));
  EXPECT_EQ(bad.rcode, dns_rcode_badvers);
  EXPECT_EQ(bad.questions.size(), 1u);
  EXPECT_TRUE(bad.answers.empty());
  auto big = answer(routes, make_query("a.zorv", dns_type_a, 1, DnsEdns{.udp_size = 4096}));
  ASSERT_TRUE(big.edns);
  EXPECT_EQ(big.edns->udp_size, 4096);
  // 512 bytes is the least a client may announce, so 300 is raised to it, while 4096 above is
  // returned as asked.
  auto small = answer(routes, make_query("a.zorv", dns_type_a, 1, DnsEdns{.udp_size = 300}));
  ASSERT_TRUE(small.edns);
  EXPECT_EQ(small.edns->udp_size, 512);
  // A query without EDNS must get a reply without it, as an old client may not understand the
  // extra record.
  EXPECT_FALSE(answer(routes, make_query("a.zorv", dns_type_a)).edns);
}

TEST(DnsQuery, GarbageAndPointerLoopsAreErrors) {
  DnsRoutes routes;
  // Three bytes are less than the 12 of a DNS header.
  EXPECT_FALSE(handle_dns_query(std::vector<std::uint8_t>{1, 2, 3}, routes));
  // One question whose name points at itself.
  std::vector<std::uint8_t> loop{0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  // The name begins right after the 12 bytes of the header, at the offset its own pointer names. A
  // parser that followed pointers without a limit would never return.
  auto r = handle_dns_query(loop, routes);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("Failed to parse DNS query: "), std::string::npos);
}

TEST(DnsServer, AnswersOverUdpAndTcpWhileRoutedAndNxdomainOutside) {
  quaverlin::testing::IoThread io;
  DnsServer server;
  ASSERT_TRUE(server.start(io.io(), 0).has_value());
  const auto port = server.port();
  ASSERT_NE(port, 0);
  // Starting a running server succeeds and changes nothing: it keeps its port.
  EXPECT_TRUE(server.start(io.io(), 0).has_value());
  EXPECT_EQ(server.port(), port);

  server.add_route("feat-x.myproj");
  auto udp = ask_udp(port, make_query("feat-x.myproj.zorv", dns_type_a));
  ASSERT_TRUE(udp);
  EXPECT_EQ(a_record(*udp), "127.0.0.1");

  // Both queries go over one connection, and the ids show that the replies keep their order.
  auto tcp = ask_tcp(port, {make_query("feat-x.myproj.zorv", dns_type_a, 1), make_query("example.com", dns_type_a, 2)});
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[0].id, 1);
  EXPECT_EQ(a_record(tcp[0]), "127.0.0.1");
  EXPECT_EQ(tcp[1].id, 2);
  EXPECT_EQ(tcp[1].rcode, dns_rcode_nxdomain);

  // A datagram longer than 512 bytes is not answered.
  std::string long_name(60, 'a');
  // Both labels stay below the limit of 63 bytes, so the name itself is valid; the zeros added
  // below bring the datagram to 600 bytes, and its size is what is tested.
  long_name.append(".").append(60, 'b').append(".zorv");
  auto long_query = make_query(long_name, dns_type_a);
  long_query.resize(600, 0);
  EXPECT_FALSE(ask_udp(port, long_query, std::chrono::milliseconds(200)));

  server.stop();
  EXPECT_FALSE(server.running());
  // Silence can be shown only by waiting, so the limit is kept to 200 ms.
  EXPECT_FALSE(ask_udp(port, make_query("feat-x.myproj.zorv", dns_type_a), std::chrono::milliseconds(200)));
}

TEST(DnsServer, TcpSkipsEmptyFramesAndAnswersInOrder) {
  quaverlin::testing::IoThread io;
  DnsServer server;
  ASSERT_TRUE(server.start(io.io(), 0).has_value());
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  auto q = make_query("a.zorv", dns_type_a, 9);
  // Over TCP each message follows its length in two bytes, high byte first. The two leading zeros
  // are a frame of length 0, which must neither be answered nor end the connection, so the first
  // reply read below belongs to the query behind it.
  std::vector<std::uint8_t> wire{0, 0, static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
  wire.insert(wire.end(), q.begin(), q.end());
  asio::write(socket, asio::buffer(wire));
  std::uint8_t prefix[2];
  asio::read(socket, asio::buffer(prefix));
  std::vector<std::uint8_t> body(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
  asio::read(socket, asio::buffer(body));
  EXPECT_EQ(parse_dns_message(body).value().id, 9);
}

// One query over a connection kept open: the id of the answer, or -1.
int query_over(const quaverlin::testing::IdleConnection& connection, std::uint16_t id) {
  auto q = make_query("a.zorv", dns_type_a, id);
  std::string wire{static_cast<char>(q.size() >> 8), static_cast<char>(q.size() & 0xFF)};
  wire.append(q.begin(), q.end());
  if (!connection.send_text(wire)) return -1;
  std::string answer;
  char chunk[512];
  // TCP may deliver the reply in pieces. The loop reads until the two length bytes are there and
  // then as many as they announce: a length of 40 means 42 bytes in all. The casts to unsigned
  // char matter because a plain char above 127 may be negative and would spoil the length.
  while (answer.size() < 2 ||
         answer.size() < 2 + ((static_cast<std::size_t>(static_cast<unsigned char>(answer[0])) << 8) |
                              static_cast<unsigned char>(answer[1]))) {
    const auto n = ::recv(connection.fd, chunk, sizeof chunk, 0);
    // Zero means that the server closed the connection, less than zero that the read failed. Both
    // give -1, which no 16-bit id can equal.
    if (n <= 0) return -1;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  auto parsed = parse_dns_message(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()) + 2, answer.size() - 2));
  return parsed ? parsed->id : -1;
}

// Connections over TCP are capped, and past the cap a newcomer takes the
// place of the oldest that never asked anything; a connection quiet for the
// idle time is closed. Neither ever turns a resolver away.
TEST(DnsServer, TcpConnectionsAreCappedAndClosedWhenIdle) {
  using quaverlin::testing::IdleConnection;
  quaverlin::testing::IoThread io;
  // The idle time is long here so that the timer plays no part in the first half, where just the
  // cap should close anything.
  DnsServer server(DnsTcpLimits{.caps = {.max_connections = 4, .max_waiting = 4, .max_waiting_per_address = 4},
                                .idle = std::chrono::seconds(20)});
  ASSERT_TRUE(server.start(io.io(), 0).has_value());
  const auto port = server.port();
  IdleConnection asking("127.0.0.1", port);
  // Having asked once, this connection is no longer among those that can be pushed out, although
  // it is the oldest.
  EXPECT_EQ(query_over(asking, 1), 1);
  std::vector<std::unique_ptr<IdleConnection>> silent;
  // With the one above, these three fill the cap of 4, so the newcomer is the fifth and the first
  // of the three has to go.
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<IdleConnection>("127.0.0.1", port));
  IdleConnection newcomer("127.0.0.1", port);
  EXPECT_EQ(query_over(newcomer, 2), 2);
  EXPECT_TRUE(silent.front()->closed_by_server()) << "the oldest silent connection made room";
  EXPECT_EQ(query_over(asking, 3), 3) << "the one that asked keeps its place";

  DnsServer quick(DnsTcpLimits{.idle = std::chrono::seconds(1)});
  ASSERT_TRUE(quick.start(io.io(), 0).has_value());
  IdleConnection idle("127.0.0.1", quick.port());
  // This connection has asked as well, which protects it from a newcomer but not from the idle
  // timer.
  EXPECT_EQ(query_over(idle, 4), 4);
  EXPECT_TRUE(idle.closed_by_server());
}

// Started again with QUAVERLIN_TEST_HOLD_DNS_PORT set, this program holds a
// port on 127.0.0.1, UDP and TCP, as a leftover copy of the program would:
// it prints the port, never answers a query and holds no instance lock,
// until its standard input closes. Both are its own, so no other test's
// listener can stand on the TCP side of the port the server takes back.
[[maybe_unused]] const bool kHoldingPort = [] {
  // Runs while the program's static objects are set up, before main. Without the variable it
  // returns at once and the tests run as usual; with it, the process ends inside this function and
  // never reaches them.
  if (std::getenv("QUAVERLIN_TEST_HOLD_DNS_PORT") == nullptr) return false;
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  asio::ip::udp::socket held(io);
  asio::ip::tcp::acceptor held_tcp(io);
  // The system picks a free UDP port, but the same number may be taken over TCP. The acceptor is
  // then closed, which keeps the loop going with a new port, at most 100 times.
  for (int tries = 0; tries < 100 && !held_tcp.is_open(); ++tries) {
    held = asio::ip::udp::socket(io, asio::ip::udp::endpoint(loopback, 0));
    boost::system::error_code ec;
    held_tcp.open(asio::ip::tcp::v4());
    held_tcp.bind(asio::ip::tcp::endpoint(loopback, held.local_endpoint().port()), ec);
    if (ec) held_tcp.close();
  }
  // Leaves without printing a line, which start_port_holder reports as a holder that gave no port.
  if (!held_tcp.is_open()) ::_exit(2);
  const std::string line = std::to_string(held.local_endpoint().port()) + "\n";
  (void)!::write(1, line.data(), line.size());
  char c = 0;
  // The read returns 0 once the other end of the pipe is closed, so the holder does not outlive
  // the test that started it.
  while (::read(0, &c, 1) > 0) {
  }
  ::_exit(0);
}();

// Keep this alive for as long as the port should be held: the child owns the pipe to the holder's
// input, and the holder quits when that input ends.
struct PortHolder {
  platform::ChildProcess child;
  std::uint16_t port;
};

PortHolder start_port_holder(const std::string& program, std::vector<std::string> args,
                             std::map<std::string, std::string> env) {
  // The holder's errors go to the test's own error output, so a failed start can be read there.
  auto child = platform::ChildProcess::spawn(
      {.program = program, .args = std::move(args), .env = std::move(env)},
      {.in = platform::Stdio::pipe(), .out = platform::Stdio::pipe(), .err = platform::Stdio::inherit()});
  if (!child) throw std::runtime_error(child.error().display());
  std::string line;
  char c = 0;
  while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  // The loop above waits for the line, which the holder prints after binding, so the port is taken
  // by the time this function returns. An empty line means that the holder ended first.
  if (line.empty()) throw std::runtime_error("the holder printed no port");
  return PortHolder{std::move(*child), static_cast<std::uint16_t>(std::stoi(line))};
}

// A leftover copy of this program that still holds the port (an earlier run
// that hung on its way out) is ended, and the server starts on the port.
TEST(DnsServer, TakesItsPortBackFromALeftoverCopyOfThisProgram) {
  quaverlin::testing::ScopedEnv reaping("QUAVERLIN_DISABLE_PORT_REAP", std::nullopt);
  // Starts the very binary that is running, so the program on the port is the same as the one
  // asking for it. The link under /proc ties this to Linux.
  auto holder = start_port_holder(std::filesystem::read_symlink("/proc/self/exe").string(), {},
                                  {{"QUAVERLIN_TEST_HOLD_DNS_PORT", "1"}});
  quaverlin::testing::IoThread io;
  DnsServer server;
  auto r = server.start(io.io(), holder.port);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(server.port(), holder.port);
  auto ended = holder.child.wait();
  ASSERT_TRUE(ended);
  // Its input is still open here, and left to itself the holder would exit with 0 once that
  // closed. A status other than success therefore shows that the server ended it.
  EXPECT_FALSE(ended->success()) << "the leftover was stopped, not left to end by itself";

  auto reply = ask_udp(server.port(), make_query("web.zorv", dns_type_a));
  ASSERT_TRUE(reply);
  EXPECT_EQ(a_record(*reply), "127.0.0.1");
}

// Any other program holding the port is left running and named to the user.
TEST(DnsServer, NamesAnotherProgramHoldingItsPortAndLeavesItRunning) {
  quaverlin::testing::ScopedEnv reaping("QUAVERLIN_DISABLE_PORT_REAP", std::nullopt);
  // The script has to flush because Python buffers what it writes to a pipe, and the reader would
  // otherwise wait for the port forever. It then blocks on its input, like the other holder.
  auto holder = start_port_holder("python3",
                                  {"-c",
                                   "import socket,sys\n"
                                   "s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1',0))\n"
                                   "print(s.getsockname()[1], flush=True); sys.stdin.read()"},
                                  {});
  quaverlin::testing::IoThread io;
  DnsServer server;
  auto r = server.start(io.io(), holder.port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), error::ErrorCode::environmental);
  EXPECT_EQ(r.error().text(), "The Quaverlin DNS server could not start because port " + std::to_string(holder.port) +
                                  " is already in use by \"python3\" (process " + std::to_string(holder.child.pid()) +
                                  "). Quit that program, then restart Quaverlin.");
  EXPECT_FALSE(server.running());
  auto status = holder.child.try_wait();
  // The outer value says that the process could be asked about, the inner one holds an exit status
  // if it has ended; an empty inner one means that it still runs.
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value()) << "the other program still runs";
}

TEST(DnsServer, PortHeldByAnotherProgramIsAnEnvironmentalError) {
  asio::io_context other;
  // The socket belongs to the test's own process, so the server meets a port held by the process
  // it runs in. It must report the port as taken and not try to end the holder.
  asio::ip::udp::socket holder(other, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  quaverlin::testing::IoThread io;
  DnsServer server;
  auto r = server.start(io.io(), holder.local_endpoint().port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), error::ErrorCode::environmental);
  EXPECT_NE(r.error().text().find("The Quaverlin DNS server"), std::string::npos);
  EXPECT_FALSE(server.running());
}

}  // namespace
}  // namespace quaverlin::domains
