#pragma once
// Failures of the object store, and the words the user reads for them.

#include <expected>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::storage {

// A failure of the object store or of the way to it. The text carries the
// HTTP status with the service's error code and message, or the transport's
// own wording, and never a key or a signed address.
struct StorageError {
  std::string text;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

// What to check, found from the words in the error's text (a `forge`
// error, shown without prefix), else `context`, ": " and the text.
AppError classify_storage_error(std::string_view context, const StorageError& error);

}  // namespace quaverlin::storage
