/*
 * Checks the table of files built into the program from the outside: its entries decode to the
 * size they record, lookup by path is exact, and threads that ask for the same file share one
 * decoded copy. The last two tests compute script hashes from real text and look for them in the
 * content security policy, so a page whose inline scripts changed without the policy would fail
 * here.
 */
#include "embedded_assets/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

namespace quaverlin::embedded_assets {
namespace {

TEST(EmbeddedAssets, EveryFileDecodesToItsRecordedSize) {
  ASSERT_FALSE(all().empty());
  for (const auto& asset : all()) {
    auto decoded = bytes(asset);
    ASSERT_TRUE(decoded) << asset.path << ": " << decoded.error().display();
    EXPECT_EQ((*decoded)->size(), asset.size) << asset.path;
    // Only the length is checked: a SHA-256 digest is 32 bytes, so 64 hexadecimal digits.
    EXPECT_EQ(asset.sha256.size(), 64u) << asset.path;
    EXPECT_FALSE(asset.content_type.empty()) << asset.path;
  }
  EXPECT_TRUE(std::is_sorted(all().begin(), all().end(),
                             [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; }));
}

TEST(EmbeddedAssets, TheApplicationIsThere) {
  for (std::string_view path : {"index.html", "app.js", "app.css"}) {
    EXPECT_NE(find(path), nullptr) << path;
  }
  EXPECT_EQ(find("index.html")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(find("app.js")->content_type, "text/javascript; charset=utf-8");
}

TEST(EmbeddedAssets, LookupIsExact) {
  // One leading slash is dropped before the lookup, and only one: "//index.html" below finds
  // nothing.
  EXPECT_EQ(find("/index.html"), find("index.html"));
  for (std::string_view path : {"", "/", "INDEX.HTML", "index.htm", "index.html/", "//index.html", "../index.html",
                                "missing.js"}) {
    EXPECT_EQ(find(path), nullptr) << path;
  }
}

TEST(EmbeddedAssets, ConcurrentReadersShareOneDecodedCopy) {
  const EmbeddedAsset* js = find("app.js");
  ASSERT_NE(js, nullptr);
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector sized beforehand, so the writes need no lock.
    threads.emplace_back([&, i] { seen[i] = bytes(*js)->get(); });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen.front());
}

// The page's inline scripts run under the policy; nothing else inline does.
TEST(EmbeddedAssets, PolicyAdmitsThePagesOwnInlineScriptsOnly) {
  const std::string policy(content_security_policy());
  EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  const auto script_src = policy.substr(policy.find("script-src"));
  // The search stops at the directive's ';', so that an "unsafe" source in another directive does
  // not count.
  EXPECT_EQ(script_src.substr(0, script_src.find(';')).find("unsafe"), std::string::npos);

  const std::string page = **bytes(*find("index.html"));
  std::size_t inline_scripts = 0;
  for (auto at = page.find("<script>"); at != std::string::npos; at = page.find("<script>", at + 1)) {
    // The opening tag is 8 characters long: found at 100, its script starts at 108. The hash
    // covers every byte up to the closing tag, whitespace included. A script tag with attributes
    // does not match the search.
    const auto start = at + 8;
    const auto end = page.find("</script>", start);
    ASSERT_NE(end, std::string::npos);
    const auto hash = script_hash_source(page.substr(start, end - start));
    EXPECT_NE(policy.find(hash), std::string::npos);
    EXPECT_NE(std::find(inline_script_hashes().begin(), inline_script_hashes().end(), hash), inline_script_hashes().end());
    ++inline_scripts;
  }
  EXPECT_GE(inline_scripts, 1u);
  // With each script's hash found above, equal counts mean that no hash is listed without a
  // script, provided the scripts differ.
  EXPECT_EQ(inline_script_hashes().size(), inline_scripts);
}

TEST(EmbeddedAssets, ExtraInlineScriptsAreAddedByHash) {
  // The hash of the empty string, well known.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  const std::array<std::string_view, 1> scripts = {"window.x=1;"};
  const auto policy = content_security_policy_with_scripts(scripts);
  // The added hash is expected directly after 'self', ahead of whatever else the directive lists.
  EXPECT_NE(policy.find("script-src 'self' " + script_hash_source("window.x=1;")), std::string::npos);
  EXPECT_EQ(policy.find(script_hash_source("window.y=1;")), std::string::npos);
}

}  // namespace
}  // namespace quaverlin::embedded_assets
