// Environment variables of MCP servers, environment-file entries and the MCP
// server catalogue.

#include <gtest/gtest.h>

#include "config_records/mcp_catalogue.hpp"
#include "config_records/mcp_env.hpp"
#include "support/record_checks.hpp"

namespace quaverlin::config_records {
namespace {

using testing::read_error;
using testing::read_ok;

// The array form gives the fields by position: name, value, isSecret. Writing uses the object
// form, whichever one was read.
TEST(McpEnvVarValue, ReadsObjectAndArrayFormsAlike) {
  auto object = read_ok<McpEnvVarValue>(R"({"name":"TOKEN","value":"x","isSecret":true})");
  EXPECT_EQ(object, (McpEnvVarValue{"TOKEN", "x", true}));
  EXPECT_EQ(read_ok<McpEnvVarValue>(R"(["TOKEN","x",true])"), object);
  EXPECT_EQ(records::to_json(object), R"({"name":"TOKEN","value":"x","isSecret":true})");
}

// A variable without isSecret is refused rather than taken as not secret, and the string "true" is
// not converted to a boolean. Text such as A=b is not split into name and value.
TEST(McpEnvVarValue, RefusesWhatIsNotAVariable) {
  EXPECT_EQ(read_error<McpEnvVarValue>(R"({"name":"A","value":"b"})"), "missing field `isSecret`");
  EXPECT_EQ(read_error<McpEnvVarValue>(R"({"name":"A","value":"b","isSecret":"true"})"),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_error<McpEnvVarValue>(R"("A=b")"), "invalid type: string \"A=b\", expected struct McpEnvVarValue");
  EXPECT_EQ(read_error<McpEnvVarValue>(R"({"name":"A","isSecret":false})"), "missing field `value`");
}

TEST(McpEnvVarValue, StoredListReadsFromText) {
  auto none = records::from_json<std::vector<McpEnvVarValue>>("[]");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The second value contains quotation marks, which have to be escaped on writing and restored on
  // reading for the lists to be equal.
  std::vector<McpEnvVarValue> vars{{"A", "1", false}, {"B", "\"quoted\"", true}};
  auto again = records::from_json<std::vector<McpEnvVarValue>>(records::to_json(vars));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, vars);
}

// An entry calls its variable key where McpEnvVarValue says name, so the two forms cannot stand in
// for each other. A short array is refused by its length, with the number of elements needed.
TEST(EnvEntry, KeyIsNotName) {
  EXPECT_EQ(read_error<EnvEntry>(R"({"name":"A","value":"b"})"), "missing field `key`");
  EXPECT_EQ(read_error<EnvEntry>(R"(["A"])"), "invalid length 1, expected struct EnvEntry with 2 elements");
  EXPECT_EQ(read_ok<EnvEntry>(R"(["A","b"])"), (EnvEntry{"A", "b"}));
}

// Absent values are written as null and empty lists as [], so a reader finds the same keys in
// every entry.
TEST(McpCatalogue, WritesEveryKeyWithNullForAbsentValues) {
  AwesomeMcpEntry entry{"fs", "https://example.test/fs", "Files", std::nullopt, {}, {}, false, std::nullopt};
  EXPECT_EQ(records::to_json(entry),
            R"({"name":"fs","repoUrl":"https://example.test/fs","description":"Files","language":null,)"
            R"("scope":[],"platforms":[],"official":false,"sourceUrl":null})");
  DetectedInstallConfig remote{"remote", "streamable-http", std::nullopt, std::nullopt, "https://x.test/mcp", {}};
  EXPECT_EQ(records::to_json(remote),
            R"({"label":"remote","transport":"streamable-http","command":null,"args":null,)"
            R"("url":"https://x.test/mcp","envHints":[]})");
  AwesomeMcpServerDetail detail{"fs", "u", "# fs", {remote}};
  // The first key shows that fields are written in the record's order, not sorted: detectedConfigs
  // would otherwise come before name.
  EXPECT_EQ(records::to_value(detail).as_object().begin()->first, "name");
  EXPECT_TRUE(records::to_value(detail).find("detectedConfigs")->is_array());
}

}  // namespace
}  // namespace quaverlin::config_records
