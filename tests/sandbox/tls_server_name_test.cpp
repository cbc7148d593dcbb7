/*
 * Checks how a server name is read from the first bytes a TLS client sends. Inputs come from the
 * `hello` helpers or are written out by hand, and they pass through `read_exactly`, whose result
 * carries a status, an optional name and a problem text. The tests tell four outcomes apart:
 * complete, incomplete (more bytes may still finish it), not_tls and malformed. A complete hello
 * may carry no name, so status and name are checked separately.
 */
#include "sandbox/tls_server_name.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "sandbox/client_hello.hpp"

namespace quaverlin::sandbox {
namespace {

using Status = ClientHelloName::Status;

// Read from a buffer of exactly the input's size, so that a read past its
// end is one past the allocation (which a sanitizer build catches).
ClientHelloName read_exactly(const std::string& bytes) {
  // The copy is freed on return while callers go on using the result, so neither the name nor the
  // problem in it may point into the input.
  const auto copy = std::make_unique<char[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return read_client_hello_name(std::string_view(copy.get(), bytes.size()));
}

TEST(TlsServerName, ARealClientsHelloGivesTheNameItAsksFor) {
  const auto named = read_exactly(hello::openssl_client_hello("registry.example"));
  EXPECT_EQ(named.status, Status::complete) << named.problem;
  EXPECT_EQ(named.server_name, "registry.example");
  const auto unnamed = read_exactly(hello::openssl_client_hello(std::nullopt));
  EXPECT_EQ(unnamed.status, Status::complete) << unnamed.problem;
  EXPECT_EQ(unnamed.server_name, std::nullopt);
  // A hello without any extension names nothing either.
  const auto bare = read_exactly(hello::record(hello::handshake(hello::body(std::nullopt))));
  EXPECT_EQ(bare.status, Status::complete) << bare.problem;
  EXPECT_EQ(bare.server_name, std::nullopt);
}

// However the client's bytes arrive, the hello is read whole: every part
// of it short of its end asks for more, and the hello cut into records of
// any size gives the same name.
TEST(TlsServerName, AHelloIsReadWholeHoweverItIsCut) {
  const std::string real = hello::openssl_client_hello("registry.example");
  // Size 0 counts too: no bytes at all is incomplete, not not_tls, since nothing yet rules out a
  // handshake record.
  for (std::size_t size = 0; size < real.size(); ++size) {
    ASSERT_EQ(read_exactly(real.substr(0, size)).status, Status::incomplete) << size;
  }
  // The records that follow it (early data) are not looked at.
  const auto followed = read_exactly(real + hello::record("early", 23));
  EXPECT_EQ(followed.status, Status::complete) << followed.problem;
  EXPECT_EQ(followed.server_name, "registry.example");

  const std::string handshake = real.substr(5);
  // Fragments of 1 and 3 split even the four-byte handshake header, so the hello's length cannot
  // be read from the first record alone; with size() - 1 the last record holds a single byte.
  for (const std::size_t fragment : {std::size_t{1}, std::size_t{3}, std::size_t{100}, handshake.size() - 1}) {
    SCOPED_TRACE(fragment);
    const std::string cut = hello::records(handshake, fragment);
    // A step of 7 still reaches different places within a record: one-byte fragments make six-byte
    // records, so the cuts at 0, 7 and 14 fall 0, 1 and 2 bytes into one.
    for (std::size_t size = 0; size < cut.size(); size += 7) {
      ASSERT_EQ(read_exactly(cut.substr(0, size)).status, Status::incomplete) << size;
    }
    const auto whole = read_exactly(cut);
    EXPECT_EQ(whole.status, Status::complete) << whole.problem;
    EXPECT_EQ(whole.server_name, "registry.example");
  }
}

TEST(TlsServerName, BytesThatBeginNoHandshakeRecordAreNoTls) {
  // The last input has a proper record header but type 23, where a handshake has 22. As the first
  // record that is not_tls; after a hello has begun, the same type is malformed, as a case in the
  // next test shows.
  const std::string inputs[] = {"GET / HTTP/1.1\r\n", "SSH-2.0-OpenSSH_9.6\r\n", std::string("\x80\x2e\x01", 3),
                                hello::record("x", 23)};
  for (const auto& bytes : inputs) EXPECT_EQ(read_exactly(bytes).status, Status::not_tls) << bytes;
}

// Every length is checked against the bytes that hold it, and a hello that
// leaves the name in doubt is refused rather than read one way.
TEST(TlsServerName, MalformedHellosAreRefusedWithinTheirBytes) {
  using namespace hello;
  // The whole extension, not just the host: its first four bytes are type and length, which is why
  // one case puts another header before name.substr(4).
  const std::string name = server_name("registry.example");
  const std::string key_share = extension(51, be(0, 2));
  const std::string good_body = body(name);
  const auto list = [](const std::string& entries) { return be(entries.size(), 2) + entries; };
  const std::string nul(1, '\0');
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Cases cut good_body at fixed offsets: 2 bytes of version and 32 of random put the session id
  // length at 34; that id is empty, so the cipher suites length is at 35; one suite puts the
  // compression methods at 39 and the extensions length at 41. A change to these fields in `body`
  // moves every later offset.
  const Case cases[] = {
      {"record length zero", record("")},
      {"record longer than a record may be", be(22, 1) + "\x03\x01" + be((1 << 14) + 1, 2) + handshake(good_body)},
      {"record version", be(22, 1) + be(0x0200, 2) + be(4, 2)},
      {"another record before the hello ends",
       record(handshake(good_body).substr(0, 20)) + record(handshake(good_body).substr(20), 23)},
      {"a message other than a ClientHello", record(be(2, 1) + be(good_body.size(), 3) + good_body)},
      {"a hello longer than is read", record(be(1, 1) + be(1 << 20, 3) + good_body)},
      {"hello length past its record", record(be(1, 1) + be(good_body.size() + 10, 3) + good_body) + record("", 21)},
      {"bytes after the hello in its record", record(handshake(good_body) + "\x01")},
      {"a hello shorter than its fields", record(handshake(good_body.substr(0, 30)))},
      {"hello version", record(handshake(be(0x0200, 2) + good_body.substr(2)))},
      {"session id longer than 32",
       record(handshake(good_body.substr(0, 34) + be(33, 1) + std::string(33, 'i') + good_body.substr(35)))},
      {"session id past the hello", record(handshake(good_body.substr(0, 34) + be(200, 1)))},
      {"odd cipher suites length", record(handshake(good_body.substr(0, 35) + be(3, 2) + "\x13\x01\x13" +
                                                    good_body.substr(39)))},
      {"no cipher suite", record(handshake(good_body.substr(0, 35) + be(0, 2) + good_body.substr(39)))},
      {"no compression method", record(handshake(good_body.substr(0, 39) + be(0, 1) + good_body.substr(41)))},
      {"extensions length past the hello", record(handshake(good_body.substr(0, 41) + be(name.size() + 1, 2) + name))},
      {"extensions length short of the hello",
       record(handshake(good_body.substr(0, 41) + be(name.size() - 1, 2) + name))},
      {"truncated extension header", record(handshake(body(name + be(10, 2) + nul)))},
      {"extension length past the extensions", record(handshake(body(be(0, 2) + be(200, 2) + name.substr(4))))},
      {"server_name list length past the extension",
       record(handshake(body(extension(0, be(100, 2) + name_entry("registry.example")))))},
      {"server_name list length short of the extension",
       record(handshake(body(extension(0, be(3, 2) + name_entry("registry.example")))))},
      {"host name length past the list",
       record(handshake(body(extension(0, be(5, 2) + be(0, 1) + be(40, 2) + "ab"))))},
      {"truncated server_name entry", record(handshake(body(extension(0, list(nul + nul)))))},
      {"empty server_name extension", record(handshake(body(extension(0, ""))))},
      {"empty server_name list", record(handshake(body(extension(0, be(0, 2)))))},
      {"empty host name", record(handshake(body(extension(0, list(name_entry(""))))))},
      {"a name of an unknown type",
       record(handshake(body(extension(0, list(name_entry("other", 1) + name_entry("registry.example"))))))},
      {"two host names",
       record(handshake(body(extension(0, list(name_entry("a.example") + name_entry("b.example"))))))},
      {"two server_name extensions", record(handshake(body(name + key_share + server_name("other.example"))))},
      {"an extension given twice", record(handshake(body(key_share + name + key_share)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = read_exactly(c.bytes);
    // Malformed rather than incomplete, even where the announced bytes are not there: a record
    // claiming 16385 bytes, one over the 16384 allowed, is refused on the number alone instead of
    // being waited for.
    EXPECT_EQ(read.status, Status::malformed);
    EXPECT_FALSE(read.problem.empty());
    EXPECT_EQ(read.server_name, std::nullopt);
    // No part of it reads as a whole hello either.
    for (std::size_t size = 1; size < c.bytes.size(); ++size) {
      // A part may be incomplete or malformed. The case with a byte after the hello, cut by one,
      // holds a full hello, but its record announces one byte more, so it must not pass as
      // complete.
      ASSERT_NE(read_exactly(c.bytes.substr(0, size)).status, Status::complete) << size;
    }
  }
  // The well-formed hello these are made from reads.
  const auto good = read_exactly(record(handshake(good_body)));
  EXPECT_EQ(good.status, Status::complete) << good.problem;
  EXPECT_EQ(good.server_name, "registry.example");
}

}  // namespace
}  // namespace quaverlin::sandbox
