// Reading a page of a Bitbucket workspace's projects.

#include <gtest/gtest.h>

#include "forge/bitbucket_project_records.hpp"
#include "records/record.hpp"

namespace quaverlin::forge {
namespace {

TEST(BitbucketProjectList, ReadsTheValuesAndRefusesIncompleteOnes) {
  // Members the record has no use for, such as uuid, links and pagelen, are skipped in the page
  // and in its entries, so extra fields do not break the read.
  auto page = records::from_json<ProjectList>(
      R"({"pagelen":100,"size":2,"values":[{"key":"APP","name":"App","uuid":"{1}","links":{"html":{"href":"x"}}},)"
      R"({"key":"OPS","name":"Ops","is_private":true}],"page":1})");
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->values.size(), 2U);
  EXPECT_EQ(page->values[1].key, "OPS");
  EXPECT_EQ(page->values[1].name, "Ops");
  // An empty list is a valid page, unlike a missing or null one below.
  EXPECT_TRUE(records::from_json<ProjectList>(R"({"values":[]})")->values.empty());
  // One bad entry refuses the whole page instead of being dropped, so a caller does not mistake a
  // partial list for a complete one. A repeated field is an error too; neither copy wins silently.
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"pagelen":100})", "missing field `values`"},
      {R"({"values":null})", "invalid type"},
      {R"({"values":[{"key":"A"}]})", "missing field `name`"},
      {R"({"values":[{"key":1,"name":"A"}]})", "invalid type"},
      {R"({"values":[],"values":[]})", "duplicate field `values`"},
  };
  for (const auto& [text, cause] : refused) {
    auto read = records::from_json<ProjectList>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().to_string().find(cause), std::string::npos) << read.error().to_string();
  }
}

}  // namespace
}  // namespace quaverlin::forge
