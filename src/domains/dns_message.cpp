/*
 * Converts between DNS messages in wire format and the DnsMessage struct, and renders a question's
 * name as text. Parsing moves one Reader from the header over the questions to the records and
 * stops at the first error; encoding appends to one byte vector in the same order. Only questions,
 * answers and the EDNS fields of the OPT record are kept, so a message parsed and encoded again
 * loses its authority section and other additional records.
 */
#include "domains/dns_message.hpp"

#include <fmt/format.h>

namespace quaverlin::domains {
namespace {

using error::AppError;

// Counted as on the wire, with one length byte per label and the closing zero byte: "app.zorv"
// takes 4 + 5 + 1 = 10.
constexpr std::size_t max_name_length = 255;
constexpr int max_pointer_jumps = 32;

// A cursor over bytes it does not own, so the buffer must outlive it. A failed 16-bit read leaves
// the position alone, so the next one fails too; parse_dns_message relies on this when it tests
// only the last of several reads.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<std::uint8_t> u8() {
    if (pos_ + 1 > bytes_.size()) return std::unexpected(AppError::serialization("unexpected end of message"));
    return bytes_[pos_++];
  }
  Result<std::uint16_t> u16() {
    if (pos_ + 2 > bytes_.size()) return std::unexpected(AppError::serialization("unexpected end of message"));
    std::uint16_t v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t> u32() {
    auto hi = u16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = u16();
    if (!lo) return std::unexpected(lo.error());
    return (static_cast<std::uint32_t>(*hi) << 16) | *lo;
  }
  Result<std::string> take(std::size_t n) {
    if (pos_ + n > bytes_.size()) return std::unexpected(AppError::serialization("unexpected end of message"));
    std::string out(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return out;
  }

  // pos walks the name and follows its pointers, while pos_ is set once, to just after the closing
  // zero byte or the first pointer, where the next field begins. An empty list is the root name.
  Result<std::vector<std::string>> name() {
    std::vector<std::string> labels;
    std::size_t total = 1;
    std::size_t pos = pos_;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
      if (pos >= bytes_.size()) return std::unexpected(AppError::serialization("name runs past the message"));
      std::uint8_t len = bytes_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= bytes_.size()) return std::unexpected(AppError::serialization("truncated name pointer"));
        if (++jumps > max_pointer_jumps) return std::unexpected(AppError::serialization("name pointer loop"));
        // The low 14 bits are an offset from the start of the message: C0 0C points to byte 12,
        // the first after the header.
        std::size_t target = static_cast<std::size_t>(((len & 0x3F) << 8) | bytes_[pos + 1]);
        if (!jumped) pos_ = pos + 2;
        jumped = true;
        // Pointing back does not rule out a loop: with the label "a" at byte 12 and a pointer to
        // 12 at byte 14, the walk repeats until the 33rd jump is refused.
        if (target >= pos) return std::unexpected(AppError::serialization("name pointer does not point back"));
        pos = target;
        continue;
      }
      if ((len & 0xC0) != 0) return std::unexpected(AppError::serialization("unsupported label type"));
      if (len == 0) {
        if (!jumped) pos_ = pos + 1;
        return labels;
      }
      if (pos + 1 + len > bytes_.size()) return std::unexpected(AppError::serialization("label runs past the message"));
      total += static_cast<std::size_t>(len) + 1;
      if (total > max_name_length) return std::unexpected(AppError::serialization("name longer than 255 bytes"));
      labels.emplace_back(reinterpret_cast<const char*>(bytes_.data() + pos + 1), len);
      pos += 1 + len;
    }
  }

  [[nodiscard]] bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// Writes the labels in full, without pointers. An empty label is refused because its zero length
// byte would end the name early, and 63 is the largest length that leaves the top two bits clear.
// After an error out holds a partial name, so the caller must drop it.
Result<void> put_name(std::vector<std::uint8_t>& out, const std::vector<std::string>& labels) {
  std::size_t total = 1;
  for (const auto& label : labels) {
    if (label.empty() || label.size() > 63) return std::unexpected(AppError::serialization("invalid label length"));
    total += label.size() + 1;
    if (total > max_name_length) return std::unexpected(AppError::serialization("name longer than 255 bytes"));
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return {};
}

}  // namespace

std::string DnsQuestion::presentation() const {
  std::string out;
  for (const auto& label : labels) {
    // A label may hold any byte, so a dot inside one is escaped to tell it from a separator: the
    // labels "a.b" and "zorv" give "a\.b.zorv.", and a space becomes "\032".
    for (unsigned char c : label) {
      if (c == '.' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c <= 0x20 || c >= 0x7F) {
        fmt::format_to(std::back_inserter(out), "\\{:03}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('.');
  }
  if (labels.empty()) return std::string(1, '.');
  return out;
}

Result<DnsMessage> parse_dns_message(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  DnsMessage m;
  auto id = r.u16();
  auto flags = r.u16();
  auto qd = r.u16();
  auto an = r.u16();
  auto ns = r.u16();
  auto ar = r.u16();
  if (!ar) return std::unexpected(AppError::serialization("message shorter than its header"));
  m.id = *id;
  m.response = (*flags & 0x8000) != 0;
  m.opcode = static_cast<std::uint8_t>((*flags >> 11) & 0x0F);
  m.authoritative = (*flags & 0x0400) != 0;
  m.truncated = (*flags & 0x0200) != 0;
  m.recursion_desired = (*flags & 0x0100) != 0;
  m.recursion_available = (*flags & 0x0080) != 0;
  m.rcode = static_cast<std::uint16_t>(*flags & 0x0F);
  for (std::uint16_t i = 0; i < *qd; ++i) {
    DnsQuestion q;
    auto labels = r.name();
    if (!labels) return std::unexpected(labels.error());
    q.labels = std::move(*labels);
    auto type = r.u16();
    auto klass = r.u16();
    if (!klass) return std::unexpected(klass.error());
    q.type = *type;
    q.klass = *klass;
    m.questions.push_back(std::move(q));
  }
  const unsigned records = static_cast<unsigned>(*an) + *ns + *ar;
  // Records that are not kept are still read in full, since their lengths tell where the next one
  // starts.
  for (unsigned i = 0; i < records; ++i) {
    DnsRecord rec;
    auto labels = r.name();
    if (!labels) return std::unexpected(labels.error());
    auto type = r.u16();
    auto klass = r.u16();
    auto ttl = r.u32();
    auto len = r.u16();
    if (!len) return std::unexpected(len.error());
    auto data = r.take(*len);
    if (!data) return std::unexpected(data.error());
    const bool additional = i >= static_cast<unsigned>(*an) + *ns;
    if (*type == dns_type_opt) {
      if (!additional || !labels->empty()) return std::unexpected(AppError::serialization("misplaced OPT record"));
      if (m.edns) return std::unexpected(AppError::serialization("more than one OPT record"));
      DnsEdns e;
      // An OPT record reuses the fixed fields: the class is the UDP size, and the TTL holds the
      // upper eight bits of the response code, the version and the DNSSEC flag. An upper part of 1
      // with 0 in the header gives code 16.
      e.udp_size = *klass;
      m.rcode = static_cast<std::uint16_t>(m.rcode | (((*ttl >> 24) & 0xFF) << 4));
      e.version = static_cast<std::uint8_t>((*ttl >> 16) & 0xFF);
      e.dnssec_ok = (*ttl & 0x8000) != 0;
      m.edns = e;
      continue;
    }
    if (i < *an) {
      rec.labels = std::move(*labels);
      rec.type = *type;
      rec.klass = *klass;
      rec.ttl = *ttl;
      rec.data = std::move(*data);
      m.answers.push_back(std::move(rec));
    }
  }
  if (!r.at_end()) return std::unexpected(AppError::serialization("trailing bytes after the message"));
  return m;
}

Result<std::vector<std::uint8_t>> encode_dns_message(const DnsMessage& m) {
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF) {
    return std::unexpected(AppError::serialization("too many records"));
  }
  // The header has room for four bits of the response code; the rest travels in the OPT record.
  if (m.rcode > 0x0F && !m.edns) return std::unexpected(AppError::serialization("extended response code needs an OPT record"));
  std::vector<std::uint8_t> out;
  out.reserve(128);
  put16(out, m.id);
  std::uint16_t flags = 0;
  if (m.response) flags |= 0x8000;
  flags |= static_cast<std::uint16_t>((m.opcode & 0x0F) << 11);
  if (m.authoritative) flags |= 0x0400;
  if (m.truncated) flags |= 0x0200;
  if (m.recursion_desired) flags |= 0x0100;
  if (m.recursion_available) flags |= 0x0080;
  flags |= static_cast<std::uint16_t>(m.rcode & 0x0F);
  put16(out, flags);
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  // No authority records are written, and the OPT record is the only additional one.
  put16(out, 0);
  put16(out, m.edns ? 1 : 0);
  for (const auto& q : m.questions) {
    if (auto r = put_name(out, q.labels); !r) return std::unexpected(r.error());
    put16(out, q.type);
    put16(out, q.klass);
  }
  for (const auto& a : m.answers) {
    if (auto r = put_name(out, a.labels); !r) return std::unexpected(r.error());
    if (a.data.size() > 0xFFFF) return std::unexpected(AppError::serialization("record data too long"));
    put16(out, a.type);
    put16(out, a.klass);
    put32(out, a.ttl);
    put16(out, static_cast<std::uint16_t>(a.data.size()));
    out.insert(out.end(), a.data.begin(), a.data.end());
  }
  if (m.edns) {
    out.push_back(0);
    put16(out, dns_type_opt);
    put16(out, m.edns->udp_size);
    // The reverse of the split in parse_dns_message: code 16 leaves 0 in the header and puts 1 in
    // the top byte here.
    std::uint32_t ttl = (static_cast<std::uint32_t>((m.rcode >> 4) & 0xFF) << 24) |
                        (static_cast<std::uint32_t>(m.edns->version) << 16) | (m.edns->dnssec_ok ? 0x8000u : 0u);
    put32(out, ttl);
    put16(out, 0);
  }
  return out;
}

}  // namespace quaverlin::domains
