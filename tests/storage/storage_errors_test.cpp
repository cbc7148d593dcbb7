/*
 * Checks how the raw text of a storage failure is turned into advice for the user. Each text goes
 * through classify_storage_error with the same lead-in words, and both the error code and the
 * displayed message are compared.
 */
#include "storage/storage_errors.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quaverlin::storage {
namespace {

TEST(ClassifyStorageError, TellsTheUserWhatToCheckByTheFirstMatchingWords) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string auth = "Storage provider authentication failed. Check your access key and secret in Settings.";
  const std::string bucket = "Storage bucket not found. Verify the bucket name in Settings.";
  const std::string reach = "Could not reach storage provider. Check the endpoint URL and your network connection.";
  // Order decides where a text fits two groups: "SSL connect error: certificate" gets the advice
  // on reaching the provider, not the TLS one. Letter case does not matter, as NOSUCHBUCKET shows.
  for (const auto& c : std::vector<Case>{
           {"403 Forbidden: InvalidAccessKeyId: no such key", auth},
           {"Access Denied", auth},
           {"404 Not Found: NoSuchBucket: The specified bucket does not exist", bucket},
           {"NOSUCHBUCKET", bucket},
           {"Couldn't connect to server", reach},
           {"Could not resolve host: nowhere", reach},
           {"SSL connect error: certificate", reach},
           {"SSL peer certificate or SSH remote key was not OK",
            "TLS connection failed. Check the endpoint URL (must use HTTPS)."},
           {"Timeout was reached", "Upload timed out. Check your network connection and try again."},
           {"Write permission missing",
            "Permission denied writing to bucket. Check that your access key has write permissions."},
           {"The operation timed out", "Connection test failed: The operation timed out"}}) {
    // The lead-in appears only when no group matches. "timed out" is not the word "timeout", so
    // the last text is shown as it came.
    const AppError error = classify_storage_error("Connection test failed", StorageError{c.text});
    EXPECT_EQ(error.code(), error::ErrorCode::forge) << c.text;
    EXPECT_EQ(error.display(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace quaverlin::storage
