#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace quaverlin::text {
namespace {

TEST(Base64, RoundTripsAndRefusesBadText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(encode_base64(plain), text);
    EXPECT_EQ(decode_base64(text).value(), plain);
  }
  for (std::string_view bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="}) {
    auto r = decode_base64(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().text().starts_with("Failed to decode base64: ")) << r.error().text();
  }
}

}  // namespace
}  // namespace quaverlin::text
