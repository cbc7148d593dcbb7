#pragma once
// Real source text of a language, as the benchmarks' work: the files of a
// body of code found on this machine, whole and in name order, until they
// hold at least a number of lines. Python: its own standard library; TypeScript: the terminal
// widget's sources the front end ships; C: the tree-sitter runtime and the
// grammars' scanners, then the system's headers. Empty when none is there.

#include <string>
#include <string_view>

namespace quaverlin::bench {

std::string real_source_text(std::string_view language, int lines);

// The file extension benchmarks give a text of the language ("py", "ts", "c").
std::string_view real_source_extension(std::string_view language);

}  // namespace quaverlin::bench
