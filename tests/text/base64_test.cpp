/*
 * Checks the base64 encoder and two decoders on fixed pairs of text. The general decoder is held
 * to a common error prefix, the canonical one to the exact reason for each refusal.
 */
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
  // In turn: a missing padding sign, too much padding, a foreign character, padding at the front,
  // and text after the padding.
  for (std::string_view bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="}) {
    auto r = decode_base64(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().text().starts_with("Failed to decode base64: ")) << r.error().text();
  }
}

TEST(Base64, TheCanonicalDecoderRefusesEveryOtherFormWithItsReason) {
  EXPECT_EQ(decode_base64_canonical("Zm9vYg==").value(), "foob");
  EXPECT_EQ(decode_base64_canonical("").value(), "");
  // Symbols are reported by their byte value, offsets from 0. In "Zh==" the h stands for 33,
  // binary 100001; one byte uses just its top two bits, and the rest must be zero.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9v!A==", "Invalid symbol 33, offset 4."},
      {"Zm9v\nYg==", "Invalid symbol 10, offset 4."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [text, reason] : cases) {
    auto r = decode_base64_canonical(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), reason) << text;
  }
}

}  // namespace
}  // namespace quaverlin::text
