#pragma once
// A file's whole content, for checking what the code under test wrote, and
// a program's output split into its lines.

#include <filesystem>
#include <string>
#include <vector>

namespace quaverlin::testing {

// The bytes of `path` as they are; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The non-empty lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace quaverlin::testing
