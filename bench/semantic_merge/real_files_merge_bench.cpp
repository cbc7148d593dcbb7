// The structured merge of a clean triple of real files (Python's standard
// library, TypeScript of the terminal widget, C of the tree-sitter runtime
// and the system headers) at 1,000, 6,000 and 40,000 lines, against
// `git merge-file -p` of the same three files (a process, its start
// included). Each side adds a function of its own at a top-level line, one
// a third into the file and one two thirds in: the line merge is clean and
// its result is parsed and checked, as every merge of code that touches
// brackets is. Ours and git take turns in each iteration.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support/real_sources.hpp"
#include "platform/process.hpp"
#include "semantic_merge/file_merge.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::semantic_merge {
namespace {

using Clock = std::chrono::steady_clock;

std::string added_function(std::string_view language, const std::string& name) {
  if (language == "python") return "def " + name + "(x):\n    return [x, x]\n\n\n";
  if (language == "typescript") return "export function " + name + "(x: number): number[] {\n  return [x, x];\n}\n\n";
  return "static int " + name + "(int x) {\n  return x + 1;\n}\n\n";
}

// Whether a new function may go before this line: a top-level definition.
bool top_level(std::string_view language, std::string_view line) {
  if (language == "python") return line.starts_with("def ") || line.starts_with("class ");
  if (language == "typescript") return line.starts_with("export ") || line.starts_with("function ");
  return line.starts_with("static ") || line.starts_with("int ") || line.starts_with("void ");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

// The first top-level line at or after `from` (the end when there is none).
std::size_t top_level_from(std::string_view language, const std::vector<std::string>& lines, std::size_t from) {
  while (from < lines.size() && !top_level(language, lines[from])) ++from;
  return std::min(from, lines.size());
}

std::string with_function_at(std::string_view language, const std::vector<std::string>& lines, std::size_t at,
                             const std::string& name) {
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k == at) out += added_function(language, name);
    out += lines[k];
  }
  if (at >= lines.size()) out += added_function(language, name);
  return out;
}

struct Figures {
  double ours = 0, git = 0;
};
std::map<std::pair<std::string, int>, Figures> g_figures;

void BM_MergeRealFiles(benchmark::State& state, std::string language) {
  const int lines = static_cast<int>(state.range(0));
  const std::string base = bench::real_source_text(language, lines);
  if (base.empty()) {
    state.SkipWithError(("no " + language + " sources on this machine").c_str());
    return;
  }
  // Theirs goes in well after ours, so that the two never meet in one place.
  const auto base_lines = lines_of(base);
  const std::size_t ours_at = top_level_from(language, base_lines, base_lines.size() / 3);
  const std::size_t theirs_at =
      top_level_from(language, base_lines, std::max(base_lines.size() * 2 / 3, ours_at + 10));
  const std::string ours = with_function_at(language, base_lines, ours_at, "added_by_ours");
  const std::string theirs = with_function_at(language, base_lines, theirs_at, "added_by_theirs");
  testing::TempDir dir;
  for (const auto& [name, text] : {std::pair{"base", &base}, {"ours", &ours}, {"theirs", &theirs}}) {
    std::ofstream(dir / name, std::ios::binary) << *text;
  }
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"merge-file", "-p", "ours", "base", "theirs"};
  spec.cwd = dir.path();
  const std::string path = "file." + std::string(bench::real_source_extension(language));
  double ours_seconds = 0, git_seconds = 0;
  // Both once before the timing, so that both are as warm.
  merge_file_three_way(path, base, ours, theirs);
  (void)platform::run_process(spec);
  for (auto _ : state) {
    auto start = Clock::now();
    auto outcome = merge_file_three_way(path, base, ours, theirs);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!outcome.clean) {
      state.SkipWithError(("merge not clean: " + outcome.description).c_str());
      return;
    }
    start = Clock::now();
    auto run = platform::run_process(spec);
    git_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!run || run->exit_code != 0 || run->stdout_text != outcome.merged_text) {
      state.SkipWithError("git merge-file failed or merged otherwise");
      return;
    }
    ours_seconds += took;
    state.SetIterationTime(took);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["git_merge_file_ms"] = 1000 * git_seconds / n;
  state.counters["vs_git_merge_file"] = ours_seconds / git_seconds;
  state.SetLabel("ours: a library call; git: a process");
  g_figures[{language, lines}] = Figures{ours_seconds / n, git_seconds / n};
}

BENCHMARK_CAPTURE(BM_MergeRealFiles, python, std::string("python"))->Arg(1000)->Arg(6000)->Arg(40000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MergeRealFiles, typescript, std::string("typescript"))->Arg(1000)->Arg(6000)->Arg(40000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MergeRealFiles, c, std::string("c"))->Arg(1000)->Arg(6000)->Arg(40000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

void print_real_file_merge_ratios() {
  for (const auto& [key, f] : g_figures) {
    std::printf("structured merge of a clean real %s %d-line triple / git merge-file: %.2fx (%.1f ms vs %.1f ms; goal 3x)\n",
                key.first.c_str(), key.second, f.ours / f.git, f.ours * 1e3, f.git * 1e3);
  }
}

}  // namespace quaverlin::semantic_merge
