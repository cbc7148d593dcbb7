#pragma once
// Reading the object store's XML answers: one page of a bucket listing, and
// the status with the service's error code and message of a refusal. The
// answers are flat and capped in size before they get here; only the first
// occurrence of an element is read, and entities are decoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::storage {

struct S3ListingPage {
  // Whether the body's root element is a ListBucketResult: a web console or
  // a portal answering 200 with a page of its own is no bucket (and lists
  // nothing).
  bool listing = false;
  std::uint64_t entries = 0;  // objects and common prefixes
  bool truncated = false;
  std::optional<std::string> next_token;
};

S3ListingPage read_listing_page(std::string_view body);

// "404 Not Found: NoSuchBucket: The specified bucket does not exist"; the
// status alone when the body holds no error; the message cut at 300 bytes.
std::string s3_failure_text(std::string_view status_text, std::string_view body);

}  // namespace quaverlin::storage
