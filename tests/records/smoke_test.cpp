/*
 * Takes one record through parsing, reading and writing, then checks a missing field and a nested
 * record with alias, enumeration object and null.
 */
#include <gtest/gtest.h>

#include "example_records.hpp"
#include "json/parse.hpp"

namespace quaverlin::records::testing {
namespace {

TEST(RecordSmoke, ReadsAndWritesAPlainRecord) {
  auto v = json::parse(R"({"project_id":"p","short_sid":"s","agent_config_id":"c"})");
  ASSERT_TRUE(v);
  auto r = from_value<OpenSubstrateSessionRequest>(*v);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->project_id, "p");
  EXPECT_EQ(to_json(*r), R"({"project_id":"p","short_sid":"s","agent_config_id":"c"})");
  auto t = from_json<OpenSubstrateSessionRequest>(R"({"project_id":"p","short_sid":"s"})");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "missing field `agent_config_id` at line 1 column 34");
  auto e = from_json<Everything>(R"({"font":{"isBold":true},"policy":{"theirs":null},"maybe":null})");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->font.font_size, 14u);
  // The default 14 is written like a given value, `isBold` comes back as `bold`, and the empty
  // note and tags are left out.
  EXPECT_EQ(to_json(e->font), R"({"font":"","font_size":14,"bold":true})");
}

}  // namespace
}  // namespace quaverlin::records::testing
