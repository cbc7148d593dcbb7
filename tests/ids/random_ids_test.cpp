/*
 * Checks random identifiers by drawing many and testing their form, alphabet and spread, since no
 * single value can be foretold. The samples are large enough that an even generator practically
 * never fails by chance.
 */
#include "ids/random_ids.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace quaverlin::ids {
namespace {

TEST(NewUuidV4, HasTheVersion4FormInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[pos], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    // The first digit of the fourth group holds the variant, whose top two bits are 10: binary
    // 1000 to 1011, so 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    for (char c : id) EXPECT_NE(std::string_view("0123456789abcdef-").find(c), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomString, ZeroLengthIsEmpty) {
  EXPECT_EQ(random_alnum_id(0), "");
  EXPECT_EQ(random_base62_string(0), "");
}

TEST(RandomString, EveryCharacterOfTheAlphabetOccursAtEveryPosition) {
  struct Case {
    std::string (*make)(std::size_t);
    std::string_view alphabet;
    std::size_t length;
  };
  const Case cases[] = {
      {random_alnum_id, kAlnumLowerAlphabet, 8},
      {random_guest_key_suffix, kAlnumLowerAlphabet, 6},
      {random_base62_string, kBase62Alphabet, 26},
  };
  for (const auto& c : cases) {
    // One set per position, so a character missing at a single place shows. With 62 characters and
    // 3000 rounds, the chance of missing a given one is about e^-49.
    std::vector<std::set<char>> seen(c.length);
    for (int round = 0; round < 3000; ++round) {
      std::string text = c.make(c.length);
      ASSERT_EQ(text.size(), c.length);
      for (std::size_t i = 0; i < text.size(); ++i) {
        ASSERT_NE(c.alphabet.find(text[i]), std::string_view::npos) << text;
        seen[i].insert(text[i]);
      }
    }
    for (const auto& position : seen) EXPECT_EQ(position.size(), c.alphabet.size());
  }
}

TEST(RandomString, DrawsWithoutBias) {
  // With 36 characters a plain byte modulo would favour the first 4 by 1/7;
  // 360000 draws put each count within a few percent of 10000.
  std::array<int, 36> counts{};
  std::string text = random_string(kAlnumLowerAlphabet, 360000);
  for (char c : text) ++counts[kAlnumLowerAlphabet.find(c)];
  // A byte has 256 values, 7 * 36 + 4, so a plain modulo would give the first 4 characters 8/256
  // of the draws, or 11250, well past the upper bound. Chance alone moves a count by about 100.
  for (int count : counts) {
    EXPECT_GT(count, 9500);
    EXPECT_LT(count, 10500);
  }
}

TEST(RandomBytes, GivesTheCountAsked) {
  EXPECT_EQ(random_bytes(32).size(), 32u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

}  // namespace
}  // namespace quaverlin::ids
