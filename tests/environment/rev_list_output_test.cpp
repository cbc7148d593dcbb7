/*
 * Pins how strictly the two parsers read rev-list text: one takes a count, the other a list of
 * commit ids. Text that doesn't fit gives nullopt as a whole, never a partial result.
 */
#include "environment/rev_list_output.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quaverlin::environment {
namespace {

TEST(RevListText, CountIsOneNumberWithWhiteSpaceAround) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> count;
  };
  // The largest 64-bit value still parses; one more must be refused, not wrapped to 0.
  const Case cases[] = {{"42\n", 42},         {"  0 \n", 0},   {"18446744073709551615\n", UINT64_MAX},
                        {"18446744073709551616\n", {}}, {"", {}}, {"\n", {}},
                        {"4 2\n", {}},        {"-1\n", {}},    {"+1\n", {}},
                        {"12abc\n", {}},      {"fatal: bad revision\n", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_rev_list_count(c.text), c.count) << c.text;
}

TEST(RevListText, IdsAreFullHexLines) {
  const std::string a(40, 'a'), b = "0123456789abcdef0123456789ABCDEF01234567";
  auto ids = parse_rev_list_ids(a + "\n" + b + "\n");
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ(oid_hex((*ids)[0]), a);
  // Upper-case digits are accepted, and oid_hex writes them in lower case.
  EXPECT_EQ(oid_hex((*ids)[1]), "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(parse_rev_list_ids(a)->size(), 1u);  // the last line may lack its line feed
  EXPECT_TRUE(parse_rev_list_ids("")->empty());
  // One bad line spoils the whole text, as with the blank line after a good id.
  for (const std::string& bad : {a + "\n\n", a.substr(1) + "\n", a + "a\n", std::string(39, 'a') + "g\n",
                                "^" + a.substr(1) + "\n", a + "\r\n", std::string("\0", 1) + a.substr(1)}) {
    EXPECT_EQ(parse_rev_list_ids(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quaverlin::environment
