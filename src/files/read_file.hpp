#pragma once

#include <filesystem>
#include <string>

#include "error/app_error.hpp"

namespace quaverlin::files {

// The whole file as bytes; a missing file is an io error like any other.
Result<std::string> read_file(const std::filesystem::path& path);

// The same for a file that may be at most `max_bytes` long: a longer one
// fails with "{path} is larger than {max_bytes} bytes" without being read
// into memory whole.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace quaverlin::files
