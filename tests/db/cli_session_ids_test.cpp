/*
 * Checks the id helpers against fixed values, so a change to the derivation shows up as a changed
 * string. A short id is 13 characters of a 32-letter alphabet, built from the first 16 hexadecimal
 * digits of an id or, when it is not hexadecimal, from a digest. The UUID checks cover ids derived
 * from an agent type and a key, and the spellings the parser accepts.
 */
#include <gtest/gtest.h>

#include "db/cli_session_ids.hpp"

namespace quaverlin::db {
namespace {

TEST(ShortSid, DerivedFromHexPrefixOrDigest) {
  // Hyphens are dropped before the 16 digits are taken, so the second id is read as
  // 550e8400e29b41d4. Shorter input is padded on the left: abc is 2748, or 2*1024 + 21*32 + 28,
  // which gives 2, n and w after ten zeros.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0123456789abcdef-0000", "028t5cy4tqkff"},
      {"550e8400-e29b-41d4-a716-446655440000", "5a3m403h9pgem"},
      {"abc", "00000000002nw"},
      {"sess-1", "aqshkyej7m9tr"},  // not hexadecimal: SHA-256 of the id
      {"", "e7c648acfr70m"},
      {"+abc", "00000000002nw"},  // one leading "+" is skipped, as the substrate does
  };
  for (const auto& [id, short_sid] : cases) {
    EXPECT_EQ(derive_short_sid(id), short_sid) << id;
    EXPECT_TRUE(is_short_sid(derive_short_sid(id))) << id;
  }
}

TEST(ShortSid, Recognised) {
  EXPECT_TRUE(is_short_sid("0123456789abc"));
  EXPECT_FALSE(is_short_sid("0123456789ab"));     // 12 characters
  EXPECT_FALSE(is_short_sid("0123456789abcd"));   // 14
  EXPECT_FALSE(is_short_sid("0123456789abi"));    // i is not in the alphabet
  EXPECT_FALSE(is_short_sid("0123456789ABC"));
}

TEST(AgentCliSessionUuid, DeterministicForCodexAndClaude) {
  EXPECT_EQ(agent_cli_session_uuid("codex", "pty-1"), "ded94d5e-a13c-4c7a-9cd9-9289193b982f");
  EXPECT_EQ(agent_cli_session_uuid("claude-code", "x"), "89954966-4bb5-4d1d-a554-65ab2df07492");
  EXPECT_EQ(agent_cli_session_uuid("gemini", "x"), std::nullopt);
}

TEST(ParsesAsUuid, FourFormsAfterTrimming) {
  // The case with one hyphen missing still has 36 characters, so a length check alone would accept
  // it.
  const std::pair<std::string_view, bool> cases[] = {
      {"550e8400-e29b-41d4-a716-446655440000", true},
      {"550E8400-E29B-41D4-A716-446655440000", true},
      {"550e8400e29b41d4a716446655440000", true},
      {"{550e8400-e29b-41d4-a716-446655440000}", true},
      {"urn:uuid:550e8400-e29b-41d4-a716-446655440000", true},
      {"  550e8400-e29b-41d4-a716-446655440000\n", true},
      {"", false},
      {"   ", false},
      {"not-a-uuid", false},
      {"550e8400-e29b-41d4-a716-44665544000g", false},
      {"550e8400e29b-41d4-a716-4466554400000", false},
      {"{550e8400-e29b-41d4-a716-446655440000", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parses_as_uuid(text), expected) << text;
}

}  // namespace
}  // namespace quaverlin::db
