#include "storage/s3_signing.hpp"

#include <gtest/gtest.h>

namespace quaverlin::storage {
namespace {

PresignedGet documented_example(std::int64_t seconds) {
  // The worked example of AWS's description of pre-signed addresses.
  return PresignedGet{"https://examplebucket.s3.amazonaws.com",
                      "examplebucket.s3.amazonaws.com",
                      "/test.txt",
                      "us-east-1",
                      "AKIAIOSFODNN7EXAMPLE",
                      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                      time::parse_rfc3339("2013-05-24T00:00:00Z").value(),
                      seconds};
}

TEST(PresignedGet, SignsTheDocumentedExampleToItsPublishedSignature) {
  auto url = presign_get_url(documented_example(86400));
  ASSERT_TRUE(url) << url.error().display();
  EXPECT_EQ(*url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(PresignedGet, TakesLifetimesFromASecondToOneWeekOnly) {
  for (const std::int64_t seconds : {1L, 3600L, 604800L}) {
    EXPECT_TRUE(presign_get_url(documented_example(seconds))) << seconds;
  }
  for (const std::int64_t seconds : {-1L, 0L, 604801L}) {
    auto refused = presign_get_url(documented_example(seconds));
    ASSERT_FALSE(refused) << seconds;
    EXPECT_EQ(refused.error().text(), "a lifetime of " + std::to_string(seconds) + " seconds is outside 1 to 604800 seconds");
  }
}

TEST(S3UriEncode, KeepsOnlyUnreservedBytesAndSlashesWhereAsked) {
  struct Case {
    std::string text;
    bool keep_slash;
    std::string encoded;
  };
  for (const auto& c : std::vector<Case>{{"a-b_c.d~e", false, "a-b_c.d~e"},
                                        {"team/x y", true, "team/x%20y"},
                                        {"team/x y", false, "team%2Fx%20y"},
                                        {"café+=&?", true, "caf%C3%A9%2B%3D%26%3F"},
                                        {"", true, ""}}) {
    EXPECT_EQ(s3_uri_encode(c.text, c.keep_slash), c.encoded) << c.text;
  }
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace quaverlin::storage
