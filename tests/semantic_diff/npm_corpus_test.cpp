// The semantic diff on real changes between releases: one file at two
// versions, taken from npm packages this project installs and pinned in
// npm_pairs/ (README.md there names each source), checked against
// `git diff --no-index --patience` of the same pair.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.hpp"
#include "semantic_diff/git_agreement.hpp"
#include "semantic_diff/semantic_diff.hpp"

namespace quaverlin::semantic_diff {
namespace {

struct NpmPair {
  const char* folder;
  const char* file;
};

void PrintTo(const NpmPair& p, std::ostream* os) { *os << p.folder; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class NpmCorpus : public ::testing::TestWithParam<NpmPair> {};

TEST_P(NpmCorpus, AgreesWithGitOnWhatChanged) {
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const auto& p = GetParam();
  const auto dir = std::filesystem::path(source) / "tests/semantic_diff/npm_pairs" / p.folder;
  const auto old_path = dir / "old" / p.file, new_path = dir / "new" / p.file;
  ASSERT_TRUE(std::filesystem::exists(old_path) && std::filesystem::exists(new_path)) << dir;
  const std::string old_text = read_file(old_path), new_text = read_file(new_path);
  ASSERT_NE(old_text, new_text);

  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-c", "core.quotePath=false", "diff", "--no-index", "--patience", "--no-color", "--no-ext-diff",
               "--no-textconv", "-U0", "--", old_path.string(), new_path.string()};
  auto run = platform::run_process(spec);
  // git diff --no-index answers 1 when the files differ.
  ASSERT_TRUE(run && run->exit_code == 1) << (run ? run->stderr_text : "git did not start");

  // Some of them (C headers full of macros) take the text fallback: its
  // result must agree with git as well.
  expect_agrees_with_git(compute_semantic_diff(p.file, old_text, new_text), run->stdout_text, old_text, new_text);
  expect_same_as_whole_trees(p.file, old_text, new_text);
  expect_reparse_as_fresh(p.file, old_text, new_text);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, NpmCorpus,
    ::testing::Values(NpmPair{"content-type-readme", "README.md"},
                      NpmPair{"content-type-index-js", "index.js"},
                      NpmPair{"content-type-package-json", "package.json"},
                      NpmPair{"node-addon-api-conversion-js", "conversion.js"},
                      NpmPair{"node-addon-api-index-js", "index.js"},
                      NpmPair{"tree-sitter-array-h", "array.h"},
                      NpmPair{"tree-sitter-parser-h", "parser.h"},
                      NpmPair{"tree-sitter-javascript-binding", "binding.cc"},
                      NpmPair{"tree-sitter-javascript-index-d-ts", "index.d.ts"},
                      NpmPair{"tree-sitter-javascript-tree-sitter-json", "tree-sitter.json"},
                      NpmPair{"tree-sitter-javascript-grammar-js", "grammar.js"}),
    [](const ::testing::TestParamInfo<NpmPair>& info) {
      std::string name = info.param.folder;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

}  // namespace
}  // namespace quaverlin::semantic_diff
