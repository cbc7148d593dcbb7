/*
 * Turns Git provider names into ForgeType values and back: parsing ignores case, while formatting
 * and JSON give the lower-case name.
 */
#include <gtest/gtest.h>

#include "config_records/forge_type.hpp"

namespace quaverlin::config_records {
namespace {

TEST(ForgeType, NamesMatchIgnoringCaseAndNothingElse) {
  EXPECT_EQ(parse_forge_type("github"), ForgeType::github);
  EXPECT_EQ(parse_forge_type("GitHub"), ForgeType::github);
  EXPECT_EQ(parse_forge_type("GITLAB"), ForgeType::gitlab);
  EXPECT_EQ(parse_forge_type("BitBucket"), ForgeType::bitbucket);
  // The Kelvin sign lower-cases to a plain "k".
  EXPECT_EQ(parse_forge_type("BITBUC\xE2\x84\xAA" "ET"), ForgeType::bitbucket);
  // Nothing is trimmed, shortened or guessed. The last entry holds U+0130, a dotted capital I,
  // which does not count as a plain "i", so folding case does not make it "github". The error
  // repeats the input unchanged.
  for (std::string_view refused : {" github", "github ", "gh", "", "github.com", "G\xC4\xB0THUB"}) {
    auto parsed = parse_forge_type(refused);
    ASSERT_FALSE(parsed.has_value()) << refused;
    EXPECT_EQ(parsed.error(), "Unknown Git provider: " + std::string(refused));
  }
}

TEST(ForgeType, FormatsTheLowerCaseName) {
  EXPECT_EQ(format_forge_type(ForgeType::github), "github");
  EXPECT_EQ(format_forge_type(ForgeType::gitlab), "gitlab");
  EXPECT_EQ(format_forge_type(ForgeType::bitbucket), "bitbucket");
  EXPECT_EQ(records::to_json(ForgeType::bitbucket), "\"bitbucket\"");
}

}  // namespace
}  // namespace quaverlin::config_records
