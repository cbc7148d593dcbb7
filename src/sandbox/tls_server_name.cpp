#include "sandbox/tls_server_name.hpp"

#include <cstdint>
#include <set>

namespace quaverlin::sandbox {
namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kHandshakeHeader = 4;
// The largest fragment a record may carry.
constexpr std::size_t kMaxFragment = 1 << 14;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostName = 0;

// A cursor over bytes that never moves past their end: a read that does not
// fit fails and leaves the cursor where it was.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t left() const { return bytes_.size(); }
  [[nodiscard]] bool empty() const { return bytes_.empty(); }

  bool take(std::size_t n, std::string_view& out) {
    if (n > bytes_.size()) return false;
    out = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return true;
  }
  bool skip(std::size_t n) {
    std::string_view ignored;
    return take(n, ignored);
  }
  bool u8(std::size_t& out) { return number(1, out); }
  bool u16(std::size_t& out) { return number(2, out); }
  bool u24(std::size_t& out) { return number(3, out); }
  // A field of `length_bytes` length bytes followed by that many bytes.
  bool vector(std::size_t length_bytes, std::string_view& out) {
    const std::string_view before = bytes_;
    std::size_t n = 0;
    if (number(length_bytes, n) && take(n, out)) return true;
    bytes_ = before;
    return false;
  }

 private:
  bool number(std::size_t size, std::size_t& out) {
    if (size > bytes_.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < size; ++i) out = (out << 8) | static_cast<std::uint8_t>(bytes_[i]);
    bytes_.remove_prefix(size);
    return true;
  }

  std::string_view bytes_;
};

ClientHelloName malformed(std::string_view problem) {
  return {ClientHelloName::Status::malformed, std::nullopt, problem};
}

// The server_name extension's body: a list holding one host name.
ClientHelloName read_server_name(std::string_view body) {
  Cursor extension(body);
  std::string_view list;
  if (!extension.vector(2, list) || !extension.empty()) return malformed("server_name list length");
  if (list.empty()) return malformed("empty server_name list");
  Cursor names(list);
  std::optional<std::string> host;
  while (!names.empty()) {
    std::size_t type = 0;
    std::string_view name;
    if (!names.u8(type) || !names.vector(2, name)) return malformed("server_name entry length");
    // No other name type is defined, and its form is unknown.
    if (type != kHostName) return malformed("server_name entry of an unknown type");
    if (name.empty()) return malformed("empty host name");
    if (host) return malformed("two host names");
    host = std::string(name);
  }
  return {ClientHelloName::Status::complete, std::move(host), {}};
}

// The ClientHello's body, the handshake header aside.
ClientHelloName read_hello_body(std::string_view body) {
  Cursor hello(body);
  std::size_t version = 0;
  std::string_view field;
  if (!hello.u16(version) || (version >> 8) != 3) return malformed("hello version");
  if (!hello.skip(32)) return malformed("random");
  if (!hello.vector(1, field) || field.size() > 32) return malformed("session id");
  if (!hello.vector(2, field) || field.empty() || field.size() % 2 != 0) return malformed("cipher suites");
  if (!hello.vector(1, field) || field.empty()) return malformed("compression methods");
  // A hello may end here, without extensions and so without a name.
  if (hello.empty()) return {ClientHelloName::Status::complete, std::nullopt, {}};
  std::string_view extensions_bytes;
  if (!hello.vector(2, extensions_bytes) || !hello.empty()) return malformed("extensions length");
  Cursor extensions(extensions_bytes);
  std::set<std::size_t> seen;
  ClientHelloName out{ClientHelloName::Status::complete, std::nullopt, {}};
  while (!extensions.empty()) {
    std::size_t type = 0;
    std::string_view data;
    if (!extensions.u16(type) || !extensions.vector(2, data)) return malformed("extension length");
    if (!seen.insert(type).second) return malformed("an extension given twice");
    if (type != kServerNameExtension) continue;
    out = read_server_name(data);
    if (out.status != ClientHelloName::Status::complete) return out;
  }
  return out;
}

}  // namespace

ClientHelloName read_client_hello_name(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (static_cast<std::uint8_t>(bytes[0]) != kHandshakeRecord) {
    return {ClientHelloName::Status::not_tls, std::nullopt, {}};
  }
  // The hello's bytes, joined from the fragments of its records.
  std::string hello;
  Cursor records(bytes);
  for (;;) {
    // What there is of the next record's header is checked at once, so that
    // bytes that are no hello are refused before the rest of them comes.
    std::string_view header;
    if (!records.take(kRecordHeader, header)) {
      header = bytes.substr(bytes.size() - records.left());
      if (!header.empty() && static_cast<std::uint8_t>(header[0]) != kHandshakeRecord) {
        return malformed("a record other than a handshake one before the hello ends");
      }
      if (header.size() > 1 && header[1] != 3) return malformed("record version");
      return {};
    }
    if (static_cast<std::uint8_t>(header[0]) != kHandshakeRecord) {
      return malformed("a record other than a handshake one before the hello ends");
    }
    if (header[1] != 3) return malformed("record version");
    Cursor length(header.substr(3));
    std::size_t fragment_size = 0;
    length.u16(fragment_size);
    if (fragment_size == 0 || fragment_size > kMaxFragment) return malformed("record length");
    std::string_view fragment;
    const bool whole = records.take(fragment_size, fragment);
    if (!whole) fragment = bytes.substr(bytes.size() - records.left());
    hello.append(fragment);

    // The hello so far: more of it follows in this record once it has all
    // come, else in the next record.
    Cursor handshake(hello);
    std::size_t type = 0;
    std::size_t size = 0;
    const bool typed = handshake.u8(type);
    if (typed && type != kClientHello) return malformed("a handshake message other than a ClientHello");
    const bool sized = typed && handshake.u24(size);
    if (sized && size > kClientHelloReadLimit - kRecordHeader - kHandshakeHeader) {
      return malformed("hello longer than read");
    }
    if (!sized || handshake.left() < size) {
      if (!whole) return {};
      continue;
    }
    // The hello ends in this record, which holds nothing after it: a client
    // sends nothing else before the server answers.
    if (handshake.left() > size || !whole) return malformed("bytes after the hello in its record");
    return read_hello_body(std::string_view(hello).substr(kHandshakeHeader));
  }
}

}  // namespace quaverlin::sandbox
