#pragma once
// A file's whole content, for checking what the code under test wrote.

#include <filesystem>
#include <string>

namespace quaverlin::testing {

// The bytes of `path` as they are; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace quaverlin::testing
