// A three-way merge of a 10,000-line file with scattered edits on both sides,
// against `git merge-file -p --diff3` of the same three files (the process
// start included on git's side, as a caller would pay it). Plain text takes
// the line merge; a Python file also goes through parsing and matching:
// with edits far apart and alike in shape the parse is skipped, with new
// functions added the merged text is parsed and checked, and with one edit
// made on both sides the structured merge parses all three versions. A
// JSON object of 30,000 entries with 300 of them changed differently on
// both sides gives as many conflict blocks, each classified on the trees.
#include <chrono>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/process.hpp"
#include "semantic_merge/file_merge.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::semantic_merge {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLines = 10000;

struct Triple {
  std::string base, ours, theirs;
};

enum class Kind { text, python_apart, python_added, python_conflict, json_conflicts };

// Ours edits every 50th line, theirs every 50th line offset by 25: no
// overlap, so the line merge is clean. Python: ours adds a function after
// every 500th one instead (added), or both sides also edit the middle
// function differently (conflict).
Triple make_triple(Kind kind) {
  Triple t;
  if (kind == Kind::json_conflicts) {
    t = {"{\n", "{\n", "{\n"};
    for (int i = 0; i < 3 * kLines; ++i) {
      auto entry = [i](int v) {
        return "  \"key" + std::to_string(i) + "\": {\"a\": " + std::to_string(i) + ", \"b\": [1, 2, " +
               std::to_string(v) + "]},\n";
      };
      t.base += entry(3);
      t.ours += entry(i % 100 ? 3 : 4);
      t.theirs += entry(i % 100 ? 3 : 5);
    }
    for (auto* s : {&t.base, &t.ours, &t.theirs}) *s += "  \"end\": 0\n}\n";
    return t;
  }
  const bool python = kind != Kind::text;
  auto line = [python](int i, const char* tag) {
    return python ? "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + tag + "\n"
                  : "line " + std::to_string(i) + " of the file" + tag + "\n";
  };
  const int units = python ? kLines / 2 : kLines;
  for (int i = 0; i < units; ++i) {
    t.base += line(i, "");
    if (kind == Kind::python_added) {
      t.ours += line(i, "");
      if (i % 500 == 7) t.ours += "def added" + std::to_string(i) + "(x):\n    return [x, x]\n";
    } else {
      t.ours += line(i, i % 50 == 0 || (kind == Kind::python_conflict && i == units / 2) ? " + 1" : "");
    }
    t.theirs += line(i, i % 50 == 25 || (kind == Kind::python_conflict && i == units / 2) ? " + 2" : "");
  }
  return t;
}

void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

void run_merge_bench(benchmark::State& state, Kind kind) {
  const Triple t = make_triple(kind);
  testing::TempDir dir;
  write_file(dir / "base", t.base);
  write_file(dir / "ours", t.ours);
  write_file(dir / "theirs", t.theirs);
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"merge-file", "-p", "--diff3", "ours", "base", "theirs"};
  spec.cwd = dir.path();
  const std::string path = kind == Kind::text ? "notes.txt" : kind == Kind::json_conflicts ? "data.json" : "module.py";
  const bool conflict = kind == Kind::python_conflict || kind == Kind::json_conflicts;
  double ours = 0, git = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto outcome = merge_file_three_way(path, t.base, t.ours, t.theirs);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (outcome.clean == conflict) state.SkipWithError(conflict ? "conflict merged clean" : "merge not clean");
    start = Clock::now();
    auto run = platform::run_process(spec);
    git += std::chrono::duration<double>(Clock::now() - start).count();
    // git merge-file answers the number of conflicts (127 at most).
    if (!run || (conflict ? run->exit_code <= 0 : run->exit_code != 0)) state.SkipWithError("git merge-file failed");
    ours += took;
    state.SetIterationTime(took);
  }
  state.counters["vs_git_merge_file"] = ours / git;
  state.SetLabel("git: a process, ours: a library call");
  state.counters["git_ms"] = 1000 * git / static_cast<double>(state.iterations());
}

void BM_MergeTextFile(benchmark::State& state) { run_merge_bench(state, Kind::text); }
void BM_MergePythonFile(benchmark::State& state) { run_merge_bench(state, Kind::python_apart); }
void BM_MergePythonFileAddedFunctions(benchmark::State& state) { run_merge_bench(state, Kind::python_added); }
void BM_MergePythonFileConflict(benchmark::State& state) { run_merge_bench(state, Kind::python_conflict); }
void BM_MergeJsonFileManyConflicts(benchmark::State& state) { run_merge_bench(state, Kind::json_conflicts); }
BENCHMARK(BM_MergeTextFile)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergePythonFile)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergePythonFileAddedFunctions)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergePythonFileConflict)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeJsonFileManyConflicts)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::semantic_merge
