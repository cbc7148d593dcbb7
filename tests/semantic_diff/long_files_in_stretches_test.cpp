// Long real files, where the diff reads only the stretches around the
// edits: its answer must be the one the whole trees give. The pairs are
// this project's own long front-end files at two commits, and the real
// sources the benchmarks diff (Python's standard library, a TypeScript
// terminal, C runtime sources), edited as the benchmarks edit them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support/real_sources.hpp"
#include "semantic_diff/git_agreement.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::semantic_diff {
namespace {

// One line in `every` gets a comment at its end, as a reviewer's small
// edits spread over a file; a line that a backslash carries on is left.
std::string edited(const std::string& text, int every, std::string_view comment) {
  std::istringstream in(text);
  std::string out, line;
  for (int i = 0; std::getline(in, line); ++i) {
    if (i % every == every / 2 && line.find_first_not_of(" \t") != std::string::npos && line.back() != '\\') {
      line += "  ";
      line += comment;
    }
    out += line;
    out += '\n';
  }
  return out;
}

struct Corpus {
  const char* language;
  int lines;
  int every;  // one line edited in this many
};

void PrintTo(const Corpus& c, std::ostream* os) { *os << c.language << "_" << c.lines << "_" << c.every; }

class RealSourcesInStretches : public ::testing::TestWithParam<Corpus> {};

TEST_P(RealSourcesInStretches, SameAnswerAsTheWholeTrees) {
  const auto& c = GetParam();
  const std::string old_text = bench::real_source_text(c.language, c.lines);
  if (old_text.empty()) GTEST_SKIP() << "no " << c.language << " sources on this machine";
  const std::string path = "m." + std::string(bench::real_source_extension(c.language));
  const std::string new_text = edited(old_text, c.every, std::string_view(c.language) == "python" ? "# edited" : "// edited");
  expect_same_as_whole_trees(path, old_text, new_text);
}

INSTANTIATE_TEST_SUITE_P(Corpora, RealSourcesInStretches,
                         ::testing::Values(Corpus{"python", 6000, 40}, Corpus{"python", 6000, 400},
                                           Corpus{"typescript", 6000, 40}, Corpus{"typescript", 6000, 400},
                                           Corpus{"c", 6000, 40}, Corpus{"c", 6000, 400}),
                         [](const ::testing::TestParamInfo<Corpus>& info) {
                           return std::string(info.param.language) + "_" + std::to_string(info.param.lines) +
                                  "_lines_one_in_" + std::to_string(info.param.every);
                         });

// The Python corpus with its classes' methods edited as a reviewer meets
// it: methods taken away, copied, decorated, a return of theirs edited.
// Each diff cuts the classes between members.
struct Method {
  std::size_t first, end;  // lines [first, end), no blank line at the end
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Methods at the first level of top-level classes, without decorators.
std::vector<Method> methods_of(const std::vector<std::string>& lines) {
  std::vector<Method> out;
  bool in_class = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.starts_with("class ")) in_class = true;
    else if (!l.empty() && l[0] != ' ' && l[0] != '\t' && l[0] != '#' && l[0] != ')') in_class = false;
    if (!in_class || !l.starts_with("    def ") || (i > 0 && lines[i - 1].starts_with("    @"))) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && (lines[end].find_first_not_of(" \t") == std::string::npos || lines[end].starts_with("     ")))
      ++end;
    while (end > i + 1 && lines[end - 1].find_first_not_of(" \t") == std::string::npos) --end;
    out.push_back({i, end});
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct MethodEdit {
  const char* name;
  std::function<std::string(std::vector<std::string>, const std::vector<Method>&)> apply;
};

void PrintTo(const MethodEdit& e, std::ostream* os) { *os << e.name; }

std::vector<MethodEdit> method_edits() {
  return {
      {"one_in_five_taken_away",
       [](std::vector<std::string> lines, const std::vector<Method>& methods) {
         for (std::size_t k = methods.size(); k-- > 0;)
           if (k % 5 == 2) lines.erase(lines.begin() + methods[k].first, lines.begin() + methods[k].end);
         return joined(lines);
       }},
      {"copied_below_itself",
       [](std::vector<std::string> lines, const std::vector<Method>& methods) {
         for (std::size_t k = methods.size(); k-- > 0;) {
           if (k % 25 != 3) continue;
           std::vector<std::string> copy{""};
           copy.insert(copy.end(), lines.begin() + methods[k].first, lines.begin() + methods[k].end);
           lines.insert(lines.begin() + methods[k].end, copy.begin(), copy.end());
         }
         return joined(lines);
       }},
      {"decorated",
       [](std::vector<std::string> lines, const std::vector<Method>& methods) {
         for (std::size_t k = methods.size(); k-- > 0;)
           if (k % 7 == 3) lines.insert(lines.begin() + methods[k].first, "    @staticmethod");
         return joined(lines);
       }},
      // Identical methods stand in several classes (`__eq__`, `__repr__`),
      // and each route pairs them in its own order: every move must still
      // carry the same id.
      {"swapped_with_the_next",
       [](std::vector<std::string> lines, const std::vector<Method>& methods) {
         for (std::size_t k = methods.size() - 1; k-- > 0;) {
           const auto& a = methods[k];
           const auto& b = methods[k + 1];
           if (k % 6 != 1 || b.first < a.end) continue;
           bool only_blanks_between = true;
           for (std::size_t j = a.end; j < b.first; ++j)
             only_blanks_between = only_blanks_between && lines[j].find_first_not_of(" \t") == std::string::npos;
           if (!only_blanks_between) continue;
           std::vector<std::string> swapped(lines.begin() + b.first, lines.begin() + b.end);
           swapped.insert(swapped.end(), lines.begin() + a.end, lines.begin() + b.first);
           swapped.insert(swapped.end(), lines.begin() + a.first, lines.begin() + a.end);
           std::ranges::copy(swapped, lines.begin() + a.first);
         }
         return joined(lines);
       }},
      {"a_return_edited",
       [](std::vector<std::string> lines, const std::vector<Method>& methods) {
         for (std::size_t k = 0; k < methods.size(); ++k) {
           if (k % 3 != 1) continue;
           for (std::size_t j = methods[k].first + 1; j < methods[k].end; ++j) {
             const auto at = lines[j].find_first_not_of(' ');
             const char last = lines[j].empty() ? 0 : lines[j].back();
             if (at == std::string::npos || lines[j].compare(at, 7, "return ") != 0 || last == '\\' || last == ',' ||
                 last == '(' || last == '[' || last == '{')
               continue;
             lines[j] += " or None";
             break;
           }
         }
         return joined(lines);
       }},
  };
}

class PythonMethodsEdited : public ::testing::TestWithParam<MethodEdit> {};

TEST_P(PythonMethodsEdited, SameAnswerAsTheWholeTrees) {
  const std::string old_text = bench::real_source_text("python", 6000);
  if (old_text.empty()) GTEST_SKIP() << "no python sources on this machine";
  const auto lines = lines_of(old_text);
  expect_same_as_whole_trees("m.py", old_text, GetParam().apply(lines, methods_of(lines)));
}

INSTANTIATE_TEST_SUITE_P(Edits, PythonMethodsEdited, ::testing::ValuesIn(method_edits()),
                         [](const ::testing::TestParamInfo<MethodEdit>& info) { return std::string(info.param.name); });

struct TwoCommits {
  const char* old_commit;
  const char* new_commit;
  const char* path;
};

void PrintTo(const TwoCommits& p, std::ostream* os) { *os << p.path << "@" << p.new_commit; }

class OwnSourcesInStretches : public ::testing::TestWithParam<TwoCommits> {};

TEST_P(OwnSourcesInStretches, SameAnswerAsTheWholeTrees) {
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const auto& p = GetParam();
  std::string old_text, new_text;
  try {
    old_text = testing::run_git(source, {"show", std::string(p.old_commit) + ":" + p.path});
    new_text = testing::run_git(source, {"show", std::string(p.new_commit) + ":" + p.path});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "history not in this clone: " << e.what();
  }
  expect_same_as_whole_trees(p.path, old_text, new_text);
}

// Commits days apart, with many edits between them.
INSTANTIATE_TEST_SUITE_P(
    Pairs, OwnSourcesInStretches,
    ::testing::Values(TwoCommits{"c304644510f4488a17332261a7a862b5b671a029", "1574812c45600aa36bb3082165bb145b88a7bfb7",
                                 "assets/src/panes.tsx"},
                      TwoCommits{"5889bd1a256f6869b779f13bf9a61cf9ee7edd15", "780be192cb83bb5ad3f3c9d5a9b466ae71cbf013",
                                 "assets/src/terminal.tsx"},
                      TwoCommits{"5889bd1a256f6869b779f13bf9a61cf9ee7edd15", "926f3f812d8bc8d5519fadcd85ae2db2f41ef52d",
                                 "assets/src/settings.tsx"}));

}  // namespace
}  // namespace quaverlin::semantic_diff
