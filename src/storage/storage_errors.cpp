/*
 * Turns the raw text of a storage failure into advice the user can act on, by looking for known
 * words in a fixed table and falling back to the text itself.
 */
#include "storage/storage_errors.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

namespace quaverlin::storage {

AppError classify_storage_error(std::string_view context, const StorageError& error) {
  struct Rule {
    // Must be lower case, since they are compared with a lower-cased copy of the text.
    std::initializer_list<std::string_view> words;
    std::string_view message;
  };
  // Tested in this order: the first row with a word in the text decides.
  static const Rule kRules[] = {
      {{"403", "forbidden", "access denied"},
       "Storage provider authentication failed. Check your access key and secret in Settings."},
      {{"404", "not found", "nosuchbucket"}, "Storage bucket not found. Verify the bucket name in Settings."},
      {{"dns", "resolve", "connect", "connection refused"},
       "Could not reach storage provider. Check the endpoint URL and your network connection."},
      {{"tls", "ssl", "certificate"}, "TLS connection failed. Check the endpoint URL (must use HTTPS)."},
      {{"timeout"}, "Upload timed out. Check your network connection and try again."},
      {{"permission", "write"},
       "Permission denied writing to bucket. Check that your access key has write permissions."},
  };
  std::string lower = error.text;
  // Only A to Z change, so the result does not depend on the locale and UTF-8 bytes stay whole.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const Rule& rule : kRules) {
    for (std::string_view word : rule.words) {
      // A word also counts inside a longer one: "Could not resolve host: x" matches "resolve" and
      // gives the "Could not reach" message.
      if (lower.find(word) != std::string::npos) return AppError::forge(std::string(rule.message));
    }
  }
  return AppError::forge(fmt::format("{}: {}", context, error.text));
}

}  // namespace quaverlin::storage
