// The extension registry's answers and the theme records made from them.

#include <gtest/gtest.h>

#include <ostream>

#include "config_records/theme_registry.hpp"
#include "support/record_checks.hpp"

namespace quaverlin::config_records {
namespace {

using testing::read_error;
using testing::read_ok;

TEST(OvsxSearchResponse, ReadsFromTheBodyText) {
  auto empty = records::from_json<OvsxSearchResponse>(R"({"offset":0,"totalSize":0,"extensions":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->extensions.empty());
  auto missing = records::from_json<OvsxSearchResponse>("{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `extensions`");
  EXPECT_EQ(read_error<OvsxSearchResponse>(R"("x")"), "invalid type: string \"x\", expected struct OvsxSearchResponse");
  EXPECT_EQ(read_error<OvsxSearchResponse>("[]"), "invalid length 0, expected struct OvsxSearchResponse with 1 element");
  EXPECT_FALSE(records::from_json<OvsxSearchResponse>(R"({"extensions":[]} x)").has_value());
}

struct HitCase {
  const char* name;
  const char* json;
  const char* error;  // empty when the hit reads
};

// Failures and test lists show the case by its name.
void PrintTo(const HitCase& c, std::ostream* os) { *os << c.name; }

class SearchHitReading : public ::testing::TestWithParam<HitCase> {};

TEST_P(SearchHitReading, FollowsTheFieldRules) {
  const auto& c = GetParam();
  auto read = records::from_value<OvsxSearchExtension>(testing::parse_json(c.json));
  if (std::string_view(c.error).empty()) {
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().to_string());
  } else {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchHitReading,
    ::testing::Values(
        HitCase{"DownloadCountNull", R"({"name":"a","namespace":"b","downloadCount":null})",
                "invalid type: null, expected u64"},
        HitCase{"DownloadCountMissing", R"({"name":"a","namespace":"b"})", ""},
        HitCase{"NameOnly", R"({"name":"a"})", "missing field `namespace`"},
        HitCase{"OneElementArray", R"(["a"])", "invalid length 1, expected struct OvsxSearchExtension with 11 elements"},
        HitCase{"TwoElementArray", R"(["a","b"])", ""},
        HitCase{"FilesArrayOfFour", R"({"name":"a","namespace":"b","files":[null,null,null,null]})",
                "invalid length 4, expected struct OvsxFiles with 5 elements"},
        HitCase{"FilesWithDownloadOnly", R"({"name":"a","namespace":"b","files":{"download":"u"}})", ""}),
    [](const auto& info) { return info.param.name; });

TEST(OvsxExtensionDetail, NothingIsRequired) {
  auto detail = read_ok<OvsxExtensionDetail>(R"({"name":"a"})");
  EXPECT_EQ(detail.name, "a");
  EXPECT_EQ(detail.download_count, 0u);
  EXPECT_EQ(read_ok<OvsxExtensionDetail>("[]"), OvsxExtensionDetail{});
}

TEST(RegistryThemeResults, AreBuiltFromHitsWithADownload) {
  auto body = records::from_json<OvsxSearchResponse>(R"({"extensions":[
      {"name":"nord","namespace":"arctic","displayName":null,"downloadCount":5,"files":{"download":"d1","icon":"i1"}},
      {"name":"nofiles","namespace":"x"},
      {"name":"nodownload","namespace":"x","files":{"icon":"i"}},
      {"name":"dracula","namespace":"d","displayName":"Dracula","description":"Dark","version":"2.0",
       "averageRating":4.5,"reviewCount":10,"verified":true,"files":{"download":"d2"}}]})");
  ASSERT_TRUE(body.has_value()) << body.error().to_string();
  auto hits = registry_theme_results(*body);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].extension_id, "arctic.nord");
  EXPECT_EQ(hits[0].display_name, "nord");
  EXPECT_EQ(hits[0].description, "");
  EXPECT_EQ(hits[0].icon_url, "i1");
  EXPECT_FALSE(hits[0].verified);
  EXPECT_EQ(records::to_json(hits[0]),
            R"({"extension_id":"arctic.nord","name":"nord","namespace":"arctic","description":"",)"
            R"("download_count":5,"download_url":"d1","themes":[],"display_name":"nord","icon_url":"i1",)"
            R"("average_rating":null,"review_count":null,"version":null,"verified":false})");
  EXPECT_EQ(hits[1].display_name, "Dracula");
  EXPECT_EQ(hits[1].average_rating, 4.5);
  EXPECT_TRUE(hits[1].verified);
}

TEST(ThemeContributions, ComeFromTheManifestThemes) {
  auto manifest = records::from_json<OvsxManifest>(R"({"name":"x","contributes":{"themes":[
      {"label":"High","uiTheme":"hc-black","path":"./themes/high.json"},
      {"label":"NoPath","uiTheme":"vs"},
      {"label":"Light","uiTheme":"vs","path":"l.json"},
      {"label":"Upper","uiTheme":"VS","path":"u.json"},
      {"label":"HcLight","uiTheme":"hc-light","path":"h.json"},
      {"label":"None","path":"n.json"}]}})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
  auto themes = theme_contributions_from_manifest(*manifest);
  ASSERT_EQ(themes.size(), 5u);
  EXPECT_EQ(themes[0], (ThemeContribution{"High", "hcDark", "./themes/high.json"}));
  EXPECT_EQ(themes[1].theme_type, "light");
  EXPECT_EQ(themes[2].theme_type, "dark");
  EXPECT_EQ(themes[3].theme_type, "hcLight");
  EXPECT_EQ(themes[4].theme_type, "dark");
  for (std::string_view text : {R"({"contributes":null})", "{}"}) {
    auto none = records::from_json<OvsxManifest>(text);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(theme_contributions_from_manifest(*none).empty());
  }
  EXPECT_FALSE(records::from_json<OvsxManifest>(R"({"contributes":{"themes":null}})").has_value());
  EXPECT_EQ(read_error<OvsxThemeEntry>(R"(["a","vs"])"), "invalid length 2, expected struct OvsxThemeEntry with 3 elements");
}

TEST(ExtensionDetail, FillsAbsentValuesFromTheRequest) {
  auto detail = read_ok<OvsxExtensionDetail>(
      R"({"publishedBy":{"loginName":"octo"},"files":{"download":"d","readme":"r"},"license":"MIT"})");
  auto built = extension_detail_from_registry(detail, "ns", "theme", {{"A", "dark", "a.json"}});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->extension_id, "ns.theme");
  EXPECT_EQ(built->name, "theme");
  EXPECT_EQ(built->namespace_, "ns");
  EXPECT_EQ(built->display_name, "theme");
  EXPECT_EQ(built->version, "unknown");
  EXPECT_EQ(built->publisher_display_name, "octo");
  EXPECT_EQ(built->readme_url, "r");
  EXPECT_TRUE(built->categories.empty());
  EXPECT_EQ(records::to_json(*built),
            R"({"extension_id":"ns.theme","name":"theme","namespace":"ns","display_name":"theme",)"
            R"("description":"","download_count":0,"download_url":"d","themes":[{"label":"A","theme_type":"dark",)"
            R"("path":"a.json"}],"icon_url":null,"average_rating":null,"review_count":null,"version":"unknown",)"
            R"("verified":false,"readme_url":"r","license":"MIT","repository_url":null,)"
            R"("publisher_display_name":"octo","categories":[]})");
}

TEST(ExtensionDetail, NeedsADownloadAddress) {
  auto no_files = extension_detail_from_registry(OvsxExtensionDetail{}, "a", "b", {});
  ASSERT_FALSE(no_files.has_value());
  EXPECT_EQ(no_files.error().text(), "Extension has no files");
  OvsxExtensionDetail no_download;
  no_download.files = OvsxFiles{};
  auto missing = extension_detail_from_registry(no_download, "a", "b", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Extension has no download URL");
}

TEST(ThemeContribution, IsReadWithItsOwnKeys) {
  EXPECT_EQ(read_error<ThemeContribution>(R"({"label":"a","theme_type":"dark","file_path":"x"})"),
            "missing field `path`");
  EXPECT_EQ(read_ok<ThemeContribution>(R"(["a","whatever","p"])"), (ThemeContribution{"a", "whatever", "p"}));
}

}  // namespace
}  // namespace quaverlin::config_records
