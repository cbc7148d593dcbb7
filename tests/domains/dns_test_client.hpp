#pragma once
// A small DNS client for the tests: builds a query, sends it over UDP or TCP
// to 127.0.0.1 and parses the answer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domains/dns_message.hpp"

namespace quaverlin::domains::testing {

std::vector<std::uint8_t> make_query(const std::string& name, std::uint16_t type, std::uint16_t id = 0x1234,
                                     std::optional<DnsEdns> edns = std::nullopt);

// The answer, or nothing when none came within the time-out.
std::optional<DnsMessage> ask_udp(std::uint16_t port, const std::vector<std::uint8_t>& query,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
// Sends every query on one connection (each with its length prefix) and reads
// as many answers.
std::vector<DnsMessage> ask_tcp(std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& queries);

}  // namespace quaverlin::domains::testing
