// The tests' HTTP server on real clients: the trust of several servers in
// one file, connections kept or closed, the requests as they came, plain
// HTTP, the limits, and a stop that ends what is open or held back.

#include "support/http_test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/temp_dir.hpp"

namespace quaverlin::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Response = http::response<http::string_body>;

// One TLS connection to a server on 127.0.0.1, checked against `trust`
// for `name`; it writes bytes as given and reads answers one by one.
class Client {
 public:
  // The stream is built from `io_` and `tls_`, which are declared before it for that reason. The
  // calls used here without an error code throw, so a failed connection or handshake surfaces as
  // an exception from the constructor.
  Client(int port, const std::filesystem::path& trust, const std::string& name = "localhost") : stream_(io_, tls_) {
    tls_.set_verify_mode(asio::ssl::verify_peer);
    tls_.load_verify_file(trust.string());
    stream_.set_verify_callback(asio::ssl::host_name_verification(name));
    // The host name travels in the first handshake message, so it has to be set before the
    // handshake.
    SSL_set_tlsext_host_name(stream_.native_handle(), name.c_str());
    stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    stream_.handshake(asio::ssl::stream_base::client);
  }
  void send(const std::string& bytes) { asio::write(stream_, asio::buffer(bytes)); }
  // The next answer, or none when the server ended the connection.
  std::optional<Response> read(bool head_only_for_continue = false) {
    beast::error_code ec;
    if (head_only_for_continue) {
      // An interim 100 answer has no body and is followed by the real one on the same connection.
      // Just the head is taken, and of it just the status is passed on.
      http::response_parser<http::empty_body> parser;
      http::read_header(stream_, buffer_, parser, ec);
      if (ec) return std::nullopt;
      Response out;
      out.result(parser.get().result());
      return out;
    }
    Response response;
    http::read(stream_, buffer_, response, ec);
    // Every error ends up as no answer, a broken message as well as a closed connection.
    if (ec) return std::nullopt;
    return response;
  }
  // For callers that must configure the parser first, as an answer to HEAD requires.
  template <class Parser>
  bool read_into(Parser& parser) {
    beast::error_code ec;
    http::read(stream_, buffer_, parser, ec);
    return !ec;
  }

 private:
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  // Kept across reads, because one read may fetch bytes that already belong to the next answer.
  beast::flat_buffer buffer_;
};

// Each extra header must bring its own CRLF; the one added at the end is the blank line that
// closes the head.
std::string get(const std::string& target, const std::string& more_headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + more_headers + "\r\n";
}

// Returns method and target, so a test can tell from the body which request was answered.
CannedReply echo(const RecordedRequest& request) { return {200, request.method + " " + request.target}; }

TEST(HttpTestServer, ServersOfTheirOwnAuthoritiesAreTrustedSideBySideFromOneFile) {
  TempDir dir;
  HttpTestServer first(echo);
  HttpTestServer second(echo, {.names = {"localhost", "gitlab.localhost", "127.0.0.1"}});
  HttpTestServer named(echo, {.ca_name = "Artifact Store CA"});
  EXPECT_NE(first.authority().ca_name(), second.authority().ca_name());
  EXPECT_EQ(named.authority().ca_name(), "Artifact Store CA");
  // All three authorities go into one file, which each client then loads.
  const auto bundle = dir / "bundle.pem";
  {
    // The block closes the stream, so the bundle is fully written before a client loads it.
    std::ofstream out(bundle, std::ios::binary);
    for (const auto* server : {&first, &second, &named}) out << server->authority().ca_pem() << "\n";
  }
  for (const auto* server : {&first, &second, &named}) {
    Client client(server->port(), bundle);
    client.send(get("/who"));
    const auto answer = client.read();
    ASSERT_TRUE(answer) << server->authority().ca_name();
    EXPECT_EQ(answer->body(), "GET /who");
  }
  // The second server was given this name in addition to localhost, and here the client asks for
  // it.
  Client by_other_name(second.port(), bundle, "gitlab.localhost");
  by_other_name.send(get("/x"));
  EXPECT_TRUE(by_other_name.read());
  // An address alone cannot stand on the certificate (the authority holds
  // its common name to the host names it permits).
  EXPECT_THROW({ HttpTestServer refused(echo, {.names = {"127.0.0.1"}}); }, std::runtime_error);
}

TEST(HttpTestServer, KeepsAConnectionWhileAskedAndClosesEachWhenNotKeeping) {
  struct Case {
    bool keep_alive;
    std::string second_headers;
    std::vector<int> connections;  // of the three requests
  };
  // The requests are /a, /b and /c, and the last always opens a new client. When connections are
  // kept, /a and /b share number 1 and /c gets 2; otherwise each request has its own number,
  // giving 1, 2, 3.
  const std::vector<Case> cases = {
      {true, "", {1, 1, 2}},
      {true, "Connection: close\r\n", {1, 1, 2}},
      {false, "", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    // A new server per case, so the connection numbers start again at 1.
    HttpTestServer server(echo, {.keep_alive = c.keep_alive});
    {
      // The inner scope destroys this client before the last one connects.
      Client client(server.port(), server.ca_file());
      client.send(get("/a"));
      const auto first = client.read();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->keep_alive(), c.keep_alive);
      if (c.keep_alive) {
        client.send(get("/b", c.second_headers));
        const auto second = client.read();
        ASSERT_TRUE(second);
        // The server must announce in its answer that it will close: with "Connection: close"
        // sent, the second answer is no longer marked as kept.
        EXPECT_EQ(second->keep_alive(), c.second_headers.empty());
        if (!second->keep_alive()) {
          EXPECT_FALSE(client.read()) << "the server ended the connection";
        }
      } else {
        EXPECT_FALSE(client.read()) << "the server ended the connection";
        Client again(server.port(), server.ca_file());
        again.send(get("/b"));
        EXPECT_TRUE(again.read());
      }
    }
    Client last(server.port(), server.ca_file());
    last.send(get("/c"));
    EXPECT_TRUE(last.read());
    std::vector<int> connections;
    for (const auto& request : server.requests()) connections.push_back(request.connection);
    EXPECT_EQ(connections, c.connections) << c.keep_alive << " " << c.second_headers;
  }
}

TEST(HttpTestServer, RecordsEachRequestAsItCameAndAnswersAsTold) {
  HttpTestServer server([](const RecordedRequest& request) {
    // Covers an answer with no body and no content type but with a header of its own.
    if (request.target == "/empty") return CannedReply{204, "", {{"X-Seen", "yes"}}, std::nullopt};
    return CannedReply{201, "[" + request.body + "]", {{"Link", "<a>"}, {"Link", "<b>"}}, "text/plain"};
  });
  Client client(server.port(), server.ca_file());
  // Two chunks of 3 and 2 bytes make the body "abcde". The space after "Secret" is there to be
  // trimmed, while the raw text keeps both the space and the chunk framing.
  const std::string chunked =
      "POST /items?x=1 HTTP/1.1\r\nHost: localhost\r\nX-Token: Secret \r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  client.send(chunked);
  const auto created = client.read();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->result_int(), 201);
  EXPECT_EQ(created->body(), "[abcde]");
  EXPECT_EQ((*created)[http::field::content_type], "text/plain");
  EXPECT_EQ(created->count(http::field::link), 2U) << "a header given twice is sent twice";
  // The handler wraps an empty body in brackets, giving "[]", hence the length 2 below.
  client.send("HEAD /items HTTP/1.1\r\nHost: localhost\r\n\r\n");
  http::response_parser<http::string_body> head_parser;
  head_parser.skip(true);  // a HEAD answer has no body, whatever its length says
  // Without the skip the parser would wait for two bytes that do not come, and the next answer on
  // this connection would be misread.
  ASSERT_TRUE(client.read_into(head_parser));
  EXPECT_EQ(head_parser.get()[http::field::content_length], "2") << "the length of the body a GET would have";
  client.send(get("/empty"));
  const auto empty = client.read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->result_int(), 204);
  EXPECT_EQ((*empty)["X-Seen"], "yes");
  EXPECT_EQ(empty->count(http::field::content_type), 0U) << "no type where none is given";

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/items?x=1");
  EXPECT_EQ(seen[0].headers.at("x-token"), "Secret") << "names in lower case, values trimmed";
  EXPECT_EQ(seen[0].body, "abcde");
  // The raw record equals the bytes sent, chunk sizes included, where the body above is already
  // joined.
  EXPECT_EQ(seen[0].raw, chunked);
  // The last of the three requests on one connection: its raw text starts exactly where the HEAD
  // request ended.
  EXPECT_EQ(seen[2].raw, get("/empty"));
}

TEST(HttpTestServer, ServesPlainHttpWhenToldTo) {
  HttpTestServer server(echo, {.tls = false, .keep_alive = false});
  EXPECT_EQ(server.origin(), "http://127.0.0.1:" + std::to_string(server.port()));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // A bare socket with no TLS layer; the client class above always makes a handshake.
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
  const std::string sent = "DELETE /item/7 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nno";
  asio::write(socket, asio::buffer(sent));
  beast::flat_buffer buffer;
  Response answer;
  http::read(socket, buffer, answer);
  EXPECT_EQ(answer.body(), "DELETE /item/7");
  EXPECT_FALSE(answer.keep_alive());
  beast::error_code ec;
  // This second read finds no message. Beast reports end_of_stream when the peer closes before the
  // first byte of a new one, which sets a closed connection apart from a cut answer.
  http::read(socket, buffer, answer, ec);
  EXPECT_EQ(ec, http::error::end_of_stream) << "the server ended the connection";
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].raw, sent);
  EXPECT_EQ(server.requests()[0].body, "no");
}

TEST(HttpTestServer, LetsAWaitingClientSendItsBodyAndRefusesTooLargeRequests) {
  HttpTestServer server([](const RecordedRequest& request) { return CannedReply{200, request.body}; },
                         {.body_limit = 1000});
  Client client(server.port(), server.ca_file());
  // Announces five bytes but holds them back until the server says to go on.
  client.send("PUT /up HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The full read would take the 100 for a finished answer, so just its head is read here.
  const auto go_on = client.read(true);
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->result_int(), 100);
  client.send("hello");
  const auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "hello");

  // Refused from its head, before any of its body is sent.
  Client big(server.port(), server.ca_file());
  // One byte over the limit of 1000. No body follows, so a server that waited for it would never
  // answer.
  big.send("PUT /big HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1001\r\n\r\n");
  const auto refused = big.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 413);
  EXPECT_FALSE(big.read()) << "the connection ends after the refusal";
  // The count of 1 is the earlier upload.
  EXPECT_EQ(server.requests().size(), 1U) << "a refused request is not recorded";
}

TEST(HttpTestServer, CallsTheHandlerForOneRequestAtATimeWhenAsked) {
  for (const bool one_at_a_time : {true, false}) {
    // `inside` counts the handler calls now running, and `most_inside` keeps the highest count
    // reached.
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    // Set once the server stands; its threads reach it only after (the
    // atomic tells thread checkers so too).
    std::atomic<HttpTestServer*> self{nullptr};
    HttpTestServer server(
        [&](const RecordedRequest& request) {
          const int now = ++inside;
          // Raises the maximum without a lock. A failed exchange loads the current value into
          // `seen`, and the loop ends once `now` is no longer above it.
          for (int seen = most_inside.load(); now > seen && !most_inside.compare_exchange_weak(seen, now);) {
          }
          if (request.target == "/first") {
            // Held until the second request has come in.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // The second request must be recorded while the first still occupies the handler, so
            // recording cannot depend on a turn. The deadline keeps a failure from hanging the
            // test.
            while (self.load()->requests().size() < 2 && std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Without turns, the second answer comes first.
            if (!one_at_a_time) {
              while (inside.load() > 1 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
            }
          }
          --inside;
          return CannedReply{200, request.target};
        },
        {.one_at_a_time = one_at_a_time});
    self = &server;
    // Its answer is held until the second request arrives, so it runs on a thread of its own.
    auto first = std::async(std::launch::async, [&] {
      Client client(server.port(), server.ca_file());
      client.send(get("/first"));
      return client.read().value_or(Response{}).body();
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Fixes the order: the second client does not connect before the first request is recorded.
    while (server.requests().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Client second(server.port(), server.ca_file());
    second.send(get("/second"));
    const auto answer = second.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "/second");
    EXPECT_EQ(first.get(), "/first");
    // With turns the two calls never overlap, so the peak is 1; without them both are inside,
    // which gives 2.
    EXPECT_EQ(most_inside.load(), one_at_a_time ? 1 : 2);
    EXPECT_EQ(server.max_in_flight(), 2) << "both were in flight, the second waiting its turn or not";
  }
}

TEST(HttpTestServer, StopEndsOpenConnectionsAndCutsHeldAnswersShort) {
  // Far longer than the test should take, so a stop that waited for the delay would clearly show.
  constexpr auto kHeld = std::chrono::minutes(10);
  const auto started = std::chrono::steady_clock::now();
  // Declared outside the inner block, so that the promise, the waiting client and the idle one
  // outlive the server, whose destruction at the end of the block is the stop being tested.
  std::promise<void> answering;
  std::future<std::optional<Response>> held;
  std::unique_ptr<Client> idle;
  {
    HttpTestServer server([&](const RecordedRequest& request) {
      // Set by a single request; a second /held would throw here, as a promise takes one value.
      if (request.target == "/held") answering.set_value();
      return CannedReply{200, "late", {}, "text/plain", kHeld};
    });
    idle = std::make_unique<Client>(server.port(), server.ca_file());
    held = std::async(std::launch::async, [&server] {
      Client client(server.port(), server.ca_file());
      client.send(get("/held"));
      return client.read();
    });
    // Once the handler runs, the other thread has sent its request and no longer uses `server`, so
    // the block may end and destroy it.
    answering.get_future().wait();
    // The idle connection has sent no request and does not count.
    EXPECT_EQ(server.max_in_flight(), 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHeld / 2) << "the stop did not wait out the delay";
  // What the held client received is left open; it matters that its read returns at all.
  held.get();
  EXPECT_FALSE(idle->read()) << "the idle connection was ended";
}

}  // namespace
}  // namespace quaverlin::testing
