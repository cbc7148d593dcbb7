#pragma once
// ClientHellos for the tests of the proxy's server-name check: the first
// flight a real OpenSSL client sends, and hellos built field by field, so
// that a test can give any length a wrong value.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quaverlin::sandbox::hello {

// `value` in `bytes` bytes, most significant first.
inline std::string be(std::size_t value, std::size_t bytes) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) out[bytes - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

inline std::string extension(std::uint16_t type, const std::string& data) {
  return be(type, 2) + be(data.size(), 2) + data;
}

// The server_name extension's list of entries, each a type and a name.
inline std::string name_entry(const std::string& name, std::uint8_t type = 0) {
  return be(type, 1) + be(name.size(), 2) + name;
}
inline std::string server_name(const std::string& name) {
  const std::string entry = name_entry(name);
  return extension(0, be(entry.size(), 2) + entry);
}

// A ClientHello's body: version, random, an empty session id, one cipher
// suite, the null compression, then `extensions` (with its length) unless
// there are none.
inline std::string body(const std::optional<std::string>& extensions) {
  std::string out = "\x03\x03" + std::string(32, '\x5a') + be(0, 1) + be(2, 2) + "\x13\x01" + be(1, 1) + be(0, 1);
  if (extensions) out += be(extensions->size(), 2) + *extensions;
  return out;
}
inline std::string handshake(const std::string& hello_body) { return be(1, 1) + be(hello_body.size(), 3) + hello_body; }
inline std::string record(const std::string& fragment, std::uint8_t type = 22) {
  return be(type, 1) + "\x03\x01" + be(fragment.size(), 2) + fragment;
}
// `handshake_bytes` in records of at most `fragment` bytes each.
inline std::string records(const std::string& handshake_bytes, std::size_t fragment) {
  std::string out;
  for (std::size_t at = 0; at < handshake_bytes.size(); at += fragment) {
    out += record(handshake_bytes.substr(at, fragment));
  }
  return out;
}
// A whole hello in one record, naming `name` when given.
inline std::string built(const std::optional<std::string>& name) {
  const std::string groups = extension(10, be(2, 2) + std::string("\x00\x1d", 2));
  return record(handshake(body(name ? server_name(*name) : groups)));
}

// What an OpenSSL client sends first, its server name set to `name` (none:
// no server_name extension): its ClientHello records.
inline std::string openssl_client_hello(const std::optional<std::string>& name) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (name) SSL_set_tlsext_host_name(ssl, name->c_str());
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);  // waits for the server's answer
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(size > 0 ? size : 0));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

}  // namespace quaverlin::sandbox::hello
