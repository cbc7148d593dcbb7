/*
 * Reads skill search replies and lock files from JSON, turns lock entries into a list of installed
 * skills, and writes search results and npx availability back out. Reading is strict about kinds
 * of values but lenient about unknown keys and, in lock files, about missing ones.
 */
#include <gtest/gtest.h>

#include "config_records/skills.hpp"
#include "support/record_checks.hpp"

namespace quaverlin::config_records {
namespace {

TEST(SkillSearchResponse, ReadsTheRegistryReply) {
  auto empty = records::from_json<SkillSearchResponse>(R"({"skills":[],"count":0})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->skills.empty());
  // This reply has no count and its result has an unknown key, and neither is an error. The
  // unknown key is gone when the result is written again.
  auto one = records::from_json<SkillSearchResponse>(
      R"({"skills":[{"id":"1","skillId":"pdf","name":"PDF","installs":0,"source":"a/b","extra":1}]})");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->skills[0], (SkillSearchResult{"1", "pdf", "PDF", 0, "a/b"}));
  EXPECT_EQ(records::to_json(one->skills[0]), R"({"id":"1","skillId":"pdf","name":"PDF","installs":0,"source":"a/b"})");
}

// A single bad result fails the reply instead of being left out. installs must be a whole number
// from zero up: -1 is reported as a wrong value, 2.5 as a wrong type, and a missing one is not
// taken as zero.
TEST(SkillSearchResponse, FailsWholeOnOneBadResult) {
  struct Case {
    const char* body;
    const char* message;
  };
  for (const auto& c : {
           Case{R"({})", "missing field `skills`"},
           Case{R"({"skills":[{"id":"1","skillId":"s","name":"n","installs":-1,"source":"a/b"}]})",
                "invalid value: integer `-1`, expected u64"},
           Case{R"({"skills":[{"id":"1","skillId":"s","name":"n","installs":2.5,"source":"a/b"}]})",
                "invalid type: floating point `2.5`, expected u64"},
           Case{R"({"skills":[{"id":"1","skillId":"s","name":"n","source":"a/b"}]})", "missing field `installs`"},
       }) {
    auto read = records::from_value<SkillSearchResponse>(testing::parse_json(c.body));
    ASSERT_FALSE(read.has_value()) << c.body;
    EXPECT_EQ(read.error().message, c.message) << c.body;
  }
}

// The name of a skill is its key in the lock file. Alpha comes out first although beta is written
// first, since "A" is byte 0x41 and "b" 0x62. Its empty entry gives empty strings for the other
// fields.
TEST(SkillLockFile, EntriesBecomeInstalledSkillsInByteOrder) {
  auto lock = records::from_json<SkillLockFile>(
      R"({"version":3,"skills":{"beta":{"source":"o/r","sourceUrl":"https://x.test/o/r"},"Alpha":{}}})");
  ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
  auto skills = installed_skills_from_lock_file(*lock);
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0], (InstalledSkill{"Alpha", "", "", "", "", ""}));
  EXPECT_EQ(skills[1].name, "beta");
  EXPECT_EQ(skills[1].source_url, "https://x.test/o/r");
  auto empty = records::from_json<SkillLockFile>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(installed_skills_from_lock_file(*empty).empty());
}

// A source may be missing but not null. An entry in array form may stop early, as with one element
// here, but six are too many.
TEST(SkillLockFile, RefusesWrongKinds) {
  EXPECT_FALSE(records::from_json<SkillLockFile>(R"({"skills":[]})").has_value());
  EXPECT_FALSE(records::from_json<SkillLockFile>(R"({"skills":{"a":{"source":null}}})").has_value());
  EXPECT_EQ(testing::read_ok<SkillLockEntry>(R"(["o/r"])").source, "o/r");
  EXPECT_EQ(testing::read_error<SkillLockEntry>(R"(["","","","","",""])"),
            "invalid length 6, expected fewer elements in array");
}

TEST(SkillsAvailability, WritesNullPathWhenNpxIsMissing) {
  EXPECT_EQ(records::to_json(SkillsAvailability{}), R"({"available":false,"npx_path":null})");
  EXPECT_EQ(records::to_json(SkillsAvailability{true, "/usr/bin/npx"}), R"({"available":true,"npx_path":"/usr/bin/npx"})");
}

}  // namespace
}  // namespace quaverlin::config_records
