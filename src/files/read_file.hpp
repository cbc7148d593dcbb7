#pragma once

#include <filesystem>
#include <string>

#include "error/app_error.hpp"

namespace quaverlin::files {

// The whole file as bytes; a missing file is an io error like any other.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quaverlin::files
