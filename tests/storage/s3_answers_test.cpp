#include "storage/s3_answers.hpp"

#include <gtest/gtest.h>

namespace quaverlin::storage {
namespace {

TEST(S3Answers, AListingPageCountsItsEntriesAndKeepsItsDecodedToken) {
  const auto page = read_listing_page(
      "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a</Key></Contents>"
      "<CommonPrefixes><Prefix>b/</Prefix></CommonPrefixes><CommonPrefixes><Prefix>c/</Prefix></CommonPrefixes>"
      "<NextContinuationToken>1/&amp;&lt;&gt;&quot;&apos;&amp;amp;</NextContinuationToken></ListBucketResult>");
  ASSERT_TRUE(page.listing);
  EXPECT_EQ(page.entries, 3u);
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_token, "1/&<>\"'&amp;");
  const auto last = read_listing_page("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
  ASSERT_TRUE(last.listing);
  EXPECT_EQ(last.entries, 0u);
  EXPECT_FALSE(last.truncated);
  EXPECT_EQ(last.next_token, std::nullopt);
  // Unclosed or missing elements read as absent.
  EXPECT_FALSE(read_listing_page("<ListBucketResult><IsTruncated>true").truncated);
}

TEST(S3Answers, OnlyAListBucketResultRootIsAListing) {
  for (const std::string body :
       {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<Name>b</Name></ListBucketResult>",
        "\xef\xbb\xbf <!-- listed --> <ListBucketResult\n>", "<ListBucketResult/>"}) {
    EXPECT_TRUE(read_listing_page(body).listing) << body;
  }
  // A web console or portal that answers the request with a page of its own.
  for (const std::string body :
       {"", "<!DOCTYPE html><html><body>Console</body></html>", "<html><pre><ListBucketResult></pre></html>",
        "<Error><Code>AccessDenied</Code></Error>", "<ListBucketResults>", "{\"ListBucketResult\":[]}"}) {
    EXPECT_FALSE(read_listing_page(body).listing) << body;
  }
}

TEST(S3Answers, AFailureNamesTheStatusTheCodeAndAShortMessage) {
  EXPECT_EQ(s3_failure_text("404 Not Found",
                            "<Error><Code>NoSuchKey</Code><Message>The key &quot;a&quot; does not exist</Message></Error>"),
            "404 Not Found: NoSuchKey: The key \"a\" does not exist");
  EXPECT_EQ(s3_failure_text("502 Bad Gateway", "<html>upstream</html>"), "502 Bad Gateway");
  const std::string long_message = std::string(299, 'x') + "\xc3\xa9" + std::string(100, 'y');
  const std::string text = s3_failure_text("500 Internal Server Error", "<Message>" + long_message + "</Message>");
  EXPECT_EQ(text, "500 Internal Server Error: " + std::string(299, 'x'));
}

}  // namespace
}  // namespace quaverlin::storage
