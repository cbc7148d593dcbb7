#include <gtest/gtest.h>

#include "paths/wiki_cache.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::paths {
namespace {

TEST(WikiCacheDir, UnderTheApplicationsCacheFolder) {
  testing::TempDir dir;
  testing::ScopedEnv cache("XDG_CACHE_HOME", dir.path().string());
  auto folder = wiki_cache_dir("github.com", "octo", "handbook");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, dir.path() / "quaverlin" / "wikis" / "github.com" / "octo" / "handbook.git");
  EXPECT_FALSE(std::filesystem::exists(*folder));
}

TEST(WikiCacheDir, RefusesPartsThatWouldLeaveTheFolder) {
  testing::TempDir dir;
  testing::ScopedEnv cache("XDG_CACHE_HOME", dir.path().string());
  for (auto [host, owner, name] : {std::tuple{"..", "o", "n"}, std::tuple{"h", "a/b", "n"}, std::tuple{"h", "o", ""},
                                   std::tuple{"h", ".", "n"}, std::tuple{"h", "o", "..\\x"}}) {
    auto folder = wiki_cache_dir(host, owner, name);
    ASSERT_FALSE(folder.has_value()) << host << " " << owner << " " << name;
    EXPECT_EQ(folder.error().code(), error::ErrorCode::config);
  }
}

}  // namespace
}  // namespace quaverlin::paths
