/*
 * Builds one 210-byte line and writes it over and over until the file holds `size` bytes.
 */
#include "bench_support/terminal_payload.hpp"

#include <algorithm>
#include <fstream>
#include <string>

namespace quaverlin::bench_support {

void write_terminal_payload(const std::filesystem::path& file, std::size_t size) {
  std::ofstream out(file, std::ios::binary);
  std::string line;
  for (int i = 0; i < 200; ++i) line += static_cast<char>('a' + i % 26);
  line += " \xc3\xa9\x1b[1m\xff\r\n";
  for (std::size_t written = 0; written < size; written += line.size()) {
    // The last write is cut short: size 500 gives 210, 210 and 80.
    out.write(line.data(), static_cast<std::streamsize>(std::min(line.size(), size - written)));
  }
}

}  // namespace quaverlin::bench_support
