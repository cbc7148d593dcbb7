#pragma once
// The DNS message codec of the local resolver: enough of RFC 1035 and of
// EDNS(0) (RFC 6891) to read a query and write an authoritative answer.
// Names keep the letter case they were sent in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::domains {

inline constexpr std::uint16_t dns_type_a = 1;
inline constexpr std::uint16_t dns_type_mx = 15;
inline constexpr std::uint16_t dns_type_aaaa = 28;
inline constexpr std::uint16_t dns_type_opt = 41;
inline constexpr std::uint16_t dns_class_in = 1;

inline constexpr std::uint8_t dns_rcode_noerror = 0;
inline constexpr std::uint8_t dns_rcode_nxdomain = 3;
// BADVERS is 16: 0 in the header and 1 in the OPT record's extended bits.
inline constexpr std::uint16_t dns_rcode_badvers = 16;

struct DnsQuestion {
  // Labels as sent, without the root; the presentation form is joined by dots.
  std::vector<std::string> labels;
  std::uint16_t type = 0;
  std::uint16_t klass = dns_class_in;

  // "a.b.zorv." (fully qualified); special bytes escaped as \DDD or \. .
  [[nodiscard]] std::string presentation() const;
};

struct DnsRecord {
  std::vector<std::string> labels;
  std::uint16_t type = 0;
  std::uint16_t klass = dns_class_in;
  std::uint32_t ttl = 0;
  std::string data;
};

struct DnsEdns {
  std::uint16_t udp_size = 512;
  std::uint8_t version = 0;
  bool dnssec_ok = false;
};

struct DnsMessage {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  // The full response code; the low four bits go in the header, the rest in
  // the OPT record.
  std::uint16_t rcode = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::optional<DnsEdns> edns;
};

// Parses one message. Name compression is followed with a bound on the jumps;
// records other than the OPT record in the additional section are skipped.
Result<DnsMessage> parse_dns_message(std::span<const std::uint8_t> bytes);

// Writes one message without name compression.
Result<std::vector<std::uint8_t>> encode_dns_message(const DnsMessage& message);

}  // namespace quaverlin::domains
