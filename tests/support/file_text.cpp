/*
 * Slurps a whole file through a string stream, and splits text at its line feeds.
 */
#include "support/file_text.hpp"

#include <fstream>
#include <sstream>

namespace quaverlin::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // Inserting nothing sets only out's failbit, so the result is then empty.
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace quaverlin::testing
