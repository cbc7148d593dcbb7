// The DNS message parser on any bytes, and the resolver's answer to them:
// it never crashes, a message it reads and writes again reads back the
// same, and every answer the resolver gives is itself a message it reads.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "domains/dns_message.hpp"
#include "domains/dns_routes.hpp"
#include "domains/dns_server.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace quaverlin;
using namespace quaverlin::domains;

// An input that parses and can be encoded again is parsed a second time, and the two messages are
// compared. The comparison goes field by field and not over the bytes, because DNS name
// compression lets one message be encoded in several ways. The order of questions and records
// counts. The raw input then goes to the resolver whether or not it parsed, once for each way of
// treating unrouted names, against one route table kept for the whole process.
bool same_records(const std::vector<DnsRecord>& a, const std::vector<DnsRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].labels != b[i].labels || a[i].type != b[i].type || a[i].klass != b[i].klass || a[i].ttl != b[i].ttl ||
        a[i].data != b[i].data) {
      return false;
    }
  }
  return true;
}

bool same_message(const DnsMessage& a, const DnsMessage& b) {
  if (a.id != b.id || a.response != b.response || a.opcode != b.opcode || a.authoritative != b.authoritative ||
      a.truncated != b.truncated || a.recursion_desired != b.recursion_desired ||
      a.recursion_available != b.recursion_available || a.rcode != b.rcode) {
    return false;
  }
  // Equal counts come first, so that an index into a's questions is valid in b's too.
  if (a.questions.size() != b.questions.size()) return false;
  for (std::size_t i = 0; i < a.questions.size(); ++i) {
    if (a.questions[i].labels != b.questions[i].labels || a.questions[i].type != b.questions[i].type ||
        a.questions[i].klass != b.questions[i].klass) {
      return false;
    }
  }
  // Once presence is known to match, a set a.edns means b.edns can be dereferenced as well.
  if (a.edns.has_value() != b.edns.has_value()) return false;
  if (a.edns && (a.edns->udp_size != b.edns->udp_size || a.edns->version != b.edns->version ||
                 a.edns->dnssec_ok != b.edns->dnssec_ok)) {
    return false;
  }
  return same_records(a.answers, b.answers);
}

// The initialiser of the second static fills the table once, on the first call; callers get it
// const, so one input cannot change the routes for the next.
const DnsRoutes& routes() {
  static DnsRoutes table;
  static const bool filled = [] {
    table.add("feature-x.myproject");
    table.add("*.myproject");
    table.add("@");
    table.add("v6.myproject");
    return true;
  }();
  (void)filled;
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto message = parse_dns_message(bytes)) {
    for (const auto& question : message->questions) (void)question.presentation();
    // A parsed message the encoder refuses is no failure; only written ones must read back.
    if (auto written = encode_dns_message(*message)) {
      auto again = parse_dns_message(*written);
      fuzz::check(again.has_value(), "a written DNS message reads back");
      fuzz::check(same_message(*message, *again), "a written DNS message reads back the same");
    }
  }
  for (auto unrouted : {UnroutedNames::resolve_to_proxy, UnroutedNames::nxdomain}) {
    // No answer is accepted for any input; an answer that is given has to parse.
    if (auto answer = handle_dns_query(bytes, routes(), unrouted)) {
      fuzz::check(parse_dns_message(*answer).has_value(), "the resolver's answer is a DNS message");
    }
  }
  return 0;
}
