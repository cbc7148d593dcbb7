#pragma once
// The terminal output the throughput benchmarks send: `size` bytes of
// 200-character lines with a two-byte character, an escape sequence, a
// byte that is not UTF-8 and a CRLF each, written to `file`.

#include <cstddef>
#include <filesystem>

namespace quaverlin::bench_support {

void write_terminal_payload(const std::filesystem::path& file, std::size_t size);

}  // namespace quaverlin::bench_support
