// The structured merge of a clean triple of real files (Python's standard
// library, TypeScript of the terminal widget, C of the tree-sitter runtime
// and the system headers) at 1,000, 6,000 and 40,000 lines, against
// `git merge-file -p` of the same three files (a process, its start
// included). Each side adds a function of its own at a top-level line, one
// a third into the file and one two thirds in: the line merge is clean and
// its result is parsed and checked, as every merge of code that touches
// brackets is. Ours and git take turns in each iteration.

#include <benchmark/benchmark.h>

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

std::string with_function_at(std::string_view language, const std::string& text, double at, const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  std::size_t i = static_cast<std::size_t>(static_cast<double>(lines.size()) * at);
  while (i < lines.size() && !top_level(language, lines[i])) ++i;
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k == i) out += added_function(language, name);
    out += lines[k];
  }
  if (i >= lines.size()) out += added_function(language, name);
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
  const std::string ours = with_function_at(language, base, 1.0 / 3, "added_by_ours");
  const std::string theirs = with_function_at(language, base, 2.0 / 3, "added_by_theirs");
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
