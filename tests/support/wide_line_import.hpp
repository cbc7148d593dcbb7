#pragma once
// A git fast-import stream for a session's line with the three kinds of
// file a summary treats apart: one large blob already in the store, one
// binary file and many small Python files of one text each.

#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace quaverlin::testing {

// The commit `from` with "big.txt" (the blob `large_blob`), "bin/logo.png"
// and `small_files` files "many/fNNNN.py" added, on `line_ref`.
inline std::string wide_line_import(const std::string& line_ref, const std::string& from,
                                    const std::string& large_blob, std::size_t small_files) {
  std::string small;
  for (int i = 0; i < 100; ++i) small += fmt::format("def g{}():\n    return {}\n", i, i);
  const std::string logo("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  std::string stream = fmt::format("commit {}\ncommitter T <t@example.com> 1700000000 +0000\ndata 4\nwide\nfrom {}\n",
                                   line_ref, from);
  stream += fmt::format("M 100644 {} big.txt\n", large_blob);
  stream += fmt::format("M 100644 inline bin/logo.png\ndata {}\n{}\n", logo.size(), logo);
  for (std::size_t i = 0; i < small_files; ++i) {
    stream += fmt::format("M 100644 inline many/f{:04}.py\ndata {}\n{}\n", i, small.size(), small);
  }
  return stream;
}

}  // namespace quaverlin::testing
