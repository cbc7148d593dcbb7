#pragma once
// A storage provider's record as the tests' buckets use it: an S3 bucket
// "files" at `endpoint`, with example keys.

#include <string>

#include "db/storage_providers.hpp"

namespace quaverlin::storage {

inline db::StorageProvider test_provider(std::string endpoint) {
  db::StorageProvider p;
  p.id = "p1";
  p.label = "Bucket";
  p.provider_type = "s3";
  p.endpoint = std::move(endpoint);
  p.region = "eu-west-1";
  p.bucket = "files";
  p.access_key = "AKIAEXAMPLE";
  p.secret_key = "secret";
  return p;
}

}  // namespace quaverlin::storage
