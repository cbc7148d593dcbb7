/*
 * Checks that a TLS client reaching the proxy by name gets a certificate it can verify. One test
 * maps names to the group whose certificate serves them. The other runs the whole path: a
 * temporary CA feeds the proxy, a route points at an echo backend, and a Beast client that trusts
 * that CA alone shakes hands and sends a request. The proxy has to be started before its port is
 * read, and the route added before the first handshake.
 */
#include "domains/cert_resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "domains/certificate_manager.hpp"
#include "domains/echo_backend.hpp"
#include "domains/reverse_proxy.hpp"
#include "support/io_thread.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::domains {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

TEST(CertResolver, GroupsNamesByTheCertificateThatServesThem) {
  // One final dot and the namespace are cut off, then the first label goes if others follow it:
  // "a.b.c.zorv." becomes "a.b.c" and gives "b.c", while "myapp" stands alone and is kept. A
  // second final dot leaves no valid name, so there is no group.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"myapp.zorv", "myapp"},   {"myapp.zorv.", "myapp"}, {"web.myapp.zorv", "myapp"}, {"a.b.c.zorv.", "b.c"},
      {"zorv", std::nullopt},    {".zorv", std::nullopt},  {"myapp.zorv..", std::nullopt},
      {"myapp.example", std::nullopt},
  };
  for (const auto& [name, group] : cases) EXPECT_EQ(DynamicCertResolver::certificate_group(name), group) << name;
}

// A route of one label is accepted and resolves by name: its handshake must
// find a certificate too, whether or not the client ends the name with a dot.
TEST(CertResolver, AOneLabelRouteIsServedOverTls) {
  quaverlin::testing::TempDir dir;
  auto manager = CertificateManager::load_or_create(dir.path());
  ASSERT_TRUE(manager.has_value());
  quaverlin::testing::IoThread io;
  auto proxy = ReverseProxy::make_tls(manager->read_ca_cert().value(), manager->read_ca_key().value());
  ASSERT_TRUE(proxy.has_value()) << proxy.error().display();
  ASSERT_TRUE((*proxy)->start(io.io(), {0}).has_value());
  testing::EchoBackend backend;
  (*proxy)->add_route("myapp", "127.0.0.1", backend.port());

  for (const char* server_name : {"myapp.zorv", "myapp.zorv."}) {
    asio::io_context client_io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(manager->ca_cert_path().string());
    tls.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(client_io, tls);
    SSL_set_tlsext_host_name(stream.native_handle(), server_name);
    // The name checked has no final dot even when the one sent has, since certificates list names
    // without it.
    stream.set_verify_callback(asio::ssl::host_name_verification("myapp.zorv"));
    beast::get_lowest_layer(stream).connect({asio::ip::make_address("127.0.0.1"), (*proxy)->port()});
    beast::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    ASSERT_FALSE(ec) << server_name << ": " << ec.message();

    http::request<http::empty_body> request{http::verb::get, "/", 11};
    request.set(http::field::host, "myapp.zorv");
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), 200) << server_name << ": " << response.body();
  }
  // The subdomains of the route share its certificate.
  auto resolver = (*proxy)->resolver();
  // Two handshakes, with and without the dot, must share one entry; a second would mean the dot
  // had made a group of its own.
  EXPECT_EQ(resolver->cached_certs(), 1u);
  EXPECT_EQ(resolver->resolve("web.myapp.zorv")->cert, resolver->resolve("myapp.zorv")->cert);
}

}  // namespace
}  // namespace quaverlin::domains
