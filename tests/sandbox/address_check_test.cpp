/*
 * Checks which addresses are refused, and with what wording, and how a blocked attempt is shown to
 * the user. A table of addresses runs through one parameterised test, which compares the kind
 * returned for each with the expected text, or with nothing where the address may be dialled. Two
 * separate tests look at the list of this host's own addresses and at the notice's handling of a
 * hostile or overlong host.
 */
#include "sandbox/address_check.hpp"

#include <gtest/gtest.h>

#include "sandbox/sandbox_proxy.hpp"

namespace quaverlin::sandbox {
namespace {

namespace ip = boost::asio::ip;

struct AddressCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  const char* address;
  const char* kind;  // empty: dialled
};

class RefusedAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(RefusedAddresses, AreJudgedBeforeAnyIsDialled) {
  // The host's own addresses are passed in, so the result does not depend on the machine's
  // interfaces. The IPv4 entry must also match its mapped form, ::ffff:203.0.113.7.
  const std::vector<ip::address> own{ip::make_address("203.0.113.7"), ip::make_address("2001:db8::7")};
  const auto kind = refused_address_kind(ip::make_address(GetParam().address), own);
  // No kind at all reads as the empty string, which is how the table marks an address that may be
  // dialled.
  EXPECT_EQ(std::string(kind.value_or("")), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, RefusedAddresses,
    ::testing::Values(AddressCase{"Loopback", "127.0.0.1", "a loopback address"},
                      AddressCase{"LoopbackRange", "127.8.9.10", "a loopback address"},
                      AddressCase{"LoopbackSix", "::1", "a loopback address"},
                      AddressCase{"MappedLoopback", "::ffff:127.0.0.1", "a loopback address"},
                      AddressCase{"CompatibleLoopback", "::127.0.0.1", "a loopback address"},
                      AddressCase{"Nat64Loopback", "64:ff9b::7f00:1", "a loopback address"},
                      AddressCase{"Metadata", "169.254.169.254", "a cloud metadata address"},
                      AddressCase{"MappedMetadata", "::ffff:169.254.169.254", "a cloud metadata address"},
                      AddressCase{"MetadataSix", "fd00:ec2::254", "a cloud metadata address"},
                      AddressCase{"AlibabaMetadata", "100.100.100.200", "a cloud metadata address"},
                      AddressCase{"LinkLocal", "169.254.1.2", "a link-local address"},
                      AddressCase{"LinkLocalSix", "fe80::1", "a link-local address"},
                      AddressCase{"ThisNetwork", "0.0.0.0", "an unspecified address"},
                      AddressCase{"UnspecifiedSix", "::", "an unspecified address"},
                      AddressCase{"Multicast", "224.0.0.251", "a multicast or broadcast address"},
                      AddressCase{"Broadcast", "255.255.255.255", "a multicast or broadcast address"},
                      AddressCase{"MulticastSix", "ff02::1", "a multicast or broadcast address"},
                      AddressCase{"OwnAddress", "203.0.113.7", "an address of this host"},
                      AddressCase{"MappedOwnAddress", "::ffff:203.0.113.7", "an address of this host"},
                      AddressCase{"OwnAddressSix", "2001:db8::7", "an address of this host"},
                      AddressCase{"Public", "93.184.216.34", ""},
                      AddressCase{"PublicSix", "2606:2800:220:1::1", ""},
                      AddressCase{"PrivateRange", "10.1.2.3", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThisHostAddresses, HoldTheLoopbackInterface) {
  const auto own = this_host_addresses();
  EXPECT_NE(std::find(own.begin(), own.end(), ip::make_address("127.0.0.1")), own.end());
}

// The host as a client sent it is printed on a terminal: control characters
// (an escape sequence, a C1 control) become '?', and it is cut short.
TEST(BlockedNotice, MakesTheHostPrintable) {
  BlockedAttempt attempt{"s1", "CONNECT", "evil\x1b]0;owned\x07.example\xc2\x9b", 443};
  const auto notice = blocked_notice(attempt);
  EXPECT_EQ(notice.find('\x1b'), std::string::npos);
  EXPECT_EQ(notice.find('\x07'), std::string::npos);
  // The bytes c2 9b are one character in UTF-8, U+009B, so a single '?' replaces both.
  EXPECT_EQ(notice.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(notice.find("evil?]0;owned?.example?:443"), std::string::npos) << notice;
  attempt.host = std::string(1000, 'a');
  const auto long_notice = blocked_notice(attempt);
  // Together these two pin the cut exactly: 253 characters of the host are kept, and a 254th is
  // not.
  EXPECT_NE(long_notice.find(std::string(253, 'a')), std::string::npos);
  EXPECT_EQ(long_notice.find(std::string(254, 'a')), std::string::npos);
}

}  // namespace
}  // namespace quaverlin::sandbox
