/*
 * Checks three text routines by exact output, with no shared fixture. The masking cases fix which
 * bytes of a secret stay readable, the merging cases fix where live text is joined to stored text,
 * and the header cases fix which values count as asking for an upgrade.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/connection_header.hpp"
#include "text/scrollback_merge.hpp"
#include "text/secret_mask.hpp"

namespace quaverlin::text {
namespace {

TEST(MaskSecret, ShowsAtMostFourBytesAtEachEnd) {
  EXPECT_EQ(mask_secret(""), "");
  EXPECT_EQ(mask_secret("12345678"), "********");
  EXPECT_EQ(mask_secret("123456789"), "1234*6789");
  const std::string forty(40, 'k');
  // 40 bytes give 16: four shown, eight stars, four shown, so the number of stars stops following
  // the length.
  EXPECT_EQ(mask_secret("AKIA" + std::string(32, 'x') + "WXYZ"), "AKIA********WXYZ");
  EXPECT_EQ(mask_secret(forty).size(), 16u);
  // "é" is two bytes: a cut inside it moves to its edge instead of splitting it.
  EXPECT_EQ(mask_secret("abc\xc3\xa9" "defgh\xc3\xa9z"), "abc*****h\xc3\xa9z");
}

TEST(MergeOptionalStrings, JoinsAtTheLongestOverlap) {
  EXPECT_EQ(merge_optional_strings(std::string("abcdef"), "defgh"), "abcdefgh");
  EXPECT_EQ(merge_optional_strings(std::string("abc"), "xyz"), "abcxyz");
  EXPECT_EQ(merge_optional_strings(std::nullopt, "x"), "x");
  // A stored string that is present but empty stays empty, whereas nullopt above takes the live
  // text.
  EXPECT_EQ(merge_optional_strings(std::string(), "x"), "");
  EXPECT_EQ(merge_optional_strings(std::string("abc"), ""), "abc");
  // The longest of several overlaps, and live wholly inside stored.
  EXPECT_EQ(merge_optional_strings(std::string("xabab"), "ababc"), "xababc");
  EXPECT_EQ(merge_optional_strings(std::string("aaaa"), "aa"), "aaaa");
  EXPECT_EQ(merge_optional_strings(std::string("ab"), "abab"), "abab");
}

TEST(MergeOptionalStrings, StaysLinearOnMegabytesOfRepeats) {
  const std::string stored(2'000'000, 'a');
  // The longest overlap is the million a's, so just the b is appended.
  const std::string live = std::string(1'000'000, 'a') + "b";
  EXPECT_EQ(merge_optional_strings(stored, live), stored + "b");
}

TEST(ConnectionRequestsUpgrade, PlainSubstringOfReadableValues) {
  using V = std::vector<std::string_view>;
  EXPECT_TRUE(connection_requests_upgrade(V{"keep-alive, Upgrade"}));
  EXPECT_TRUE(connection_requests_upgrade(V{"close", "UPGRADE"}));
  // The word is found inside a longer one, without splitting at commas.
  EXPECT_TRUE(connection_requests_upgrade(V{"\tnoupgradeplease"}));
  EXPECT_FALSE(connection_requests_upgrade(V{"keep-alive"}));
  EXPECT_FALSE(connection_requests_upgrade(V{}));
  EXPECT_FALSE(connection_requests_upgrade(V{"upgrade\xff"}));
  EXPECT_FALSE(connection_requests_upgrade(V{"up\ngrade"}));
}

}  // namespace
}  // namespace quaverlin::text
