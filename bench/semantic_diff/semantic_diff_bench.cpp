// The diff alone, a library call in this process (what the command's time
// is made of; the command a user opens is timed in
// semantic_diff_command_bench.cpp): the semantic diff and the unified diff
// against `git diff --no-index --patience` on the same pair of files, and
// blame against `git blame --porcelain`. git runs as a process (its start
// included, as a caller pays it). Each ratio says so beside it, with what
// starting git alone costs. Both run once per iteration on the same texts, so
// both are as warm.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "environment/file_history.hpp"
#include "environment/repository.hpp"
#include "platform/process.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/text_diff.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quaverlin;

std::string function_text(const std::string& lang, int i, int variant) {
  auto n = std::to_string(i), v = std::to_string(i * 7 + variant);
  if (lang == "ts")
    return "export function f" + n + "(a: number, b: number): number {\n  const c = a * " + v +
           ";\n  if (c > b) {\n    return c - b;\n  }\n  return b + " + n + ";\n}\n\n";
  if (lang == "rs")
    return "pub fn f" + n + "(a: i64, b: i64) -> i64 {\n    let c = a * " + v +
           ";\n    if c > b {\n        return c - b;\n    }\n    b + " + n + "\n}\n\n";
  return "def f" + n + "(a, b):\n    c = a * " + v + "\n    if c > b:\n        return c - b\n    return b + " + n +
         "\n\n\n";
}

// About `lines` lines; the new side changes one function in fifty.
std::pair<std::string, std::string> make_pair(const std::string& lang, int lines) {
  std::string a, b;
  for (int i = 0; static_cast<int>(std::count(a.begin(), a.end(), '\n')) < lines; ++i) {
    a += function_text(lang, i, 0);
    b += function_text(lang, i, i % 50 == 0 ? 1 : 0);
  }
  return {a, b};
}

struct Files {
  testing::TempDir dir;
  std::map<std::string, std::pair<std::string, std::string>> texts;
};

Files& files() {
  static Files f;
  return f;
}

const std::pair<std::string, std::string>& pair_for(const std::string& lang, int lines) {
  auto key = lang + std::to_string(lines);
  auto& f = files();
  auto it = f.texts.find(key);
  if (it != f.texts.end()) return it->second;
  auto p = make_pair(lang, lines);
  std::ofstream(f.dir / (key + ".old." + lang)) << p.first;
  std::ofstream(f.dir / (key + ".new." + lang)) << p.second;
  return f.texts.emplace(key, std::move(p)).first->second;
}

double git_diff_seconds(const std::string& lang, int lines) {
  auto key = lang + std::to_string(lines);
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"diff", "--no-index", "--patience", "--no-color", "-U3", "--", key + ".old." + lang, key + ".new." + lang};
  spec.cwd = files().dir.path();
  auto start = std::chrono::steady_clock::now();
  auto run = platform::run_process(spec);
  benchmark::DoNotOptimize(run);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What starting git costs alone, through the same process runner: the part
// of git's time that is no diff work.
double git_start_seconds() {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"version"};
  spec.cwd = files().dir.path();
  auto start = std::chrono::steady_clock::now();
  auto run = platform::run_process(spec);
  benchmark::DoNotOptimize(run);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report_against_git(benchmark::State& state, double ours, double git, double git_start, const std::string& label) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000 * ours / n;
  state.counters["git_diff_ms"] = 1000 * git / n;
  state.counters["git_start_ms"] = 1000 * git_start / n;
  state.counters["ratio_vs_git"] = ours / git;
  state.SetLabel(label + "git: a process, of which git_start_ms is starting it; ours: a library call");
}

void BM_SemanticDiff(benchmark::State& state, std::string lang) {
  int lines = static_cast<int>(state.range(0));
  const auto& [a, b] = pair_for(lang, lines);
  // git runs once per iteration too, so both sides are equally warm and
  // the ratio compares the same work.
  // One side's parse alone, on one thread: what a diff that parsed both
  // whole texts would cost at the least.
  const auto* grammar = semantic_diff::grammar_for_language(*semantic_diff::language_for_path("file." + lang));
  double git = 0, git_start = 0, ours = 0, parse = 0;
  std::string mode;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto d = semantic_diff::compute_semantic_diff("file." + lang, a, b);
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mode = d.diff_mode;
    benchmark::DoNotOptimize(d);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(semantic_diff::parse_source(grammar, a));
    parse += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    git += git_diff_seconds(lang, lines);
    git_start += git_start_seconds();
  }
  state.counters["parse_one_side_ms"] = 1000 * parse / static_cast<double>(state.iterations());
  // How many parses of one side the whole diff costs, in time: below one
  // where a long pair is parsed in chunks on several threads at once.
  state.counters["ours_in_parses"] = ours / parse;
  report_against_git(state, ours, git, git_start, mode + "; parse_one_side_ms is a parse of one side; ");
}

void BM_UnifiedDiff(benchmark::State& state, std::string lang) {
  int lines = static_cast<int>(state.range(0));
  const auto& [a, b] = pair_for(lang, lines);
  double git = 0, git_start = 0, ours = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(semantic_diff::build_unified_file_diff("f", a, b, 3));
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    git += git_diff_seconds(lang, lines);
    git_start += git_start_seconds();
  }
  report_against_git(state, ours, git, git_start, "");
}

void BM_Blame(benchmark::State& state) {
  static testing::TempDir dir;
  static auto repo = [] {
    auto r = testing::RepoBuilder::init(dir / "repo");
    std::string text;
    for (int c = 0; c < 20; ++c) {
      for (int l = 0; l < 50; ++l) text += "line " + std::to_string(c) + "-" + std::to_string(l) + "\n";
      r.commit_file("f.txt", text, "commit " + std::to_string(c));
    }
    return r;
  }();
  auto opened = environment::open_repository(repo.path());
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"blame", "--porcelain", "--", "f.txt"};
  spec.cwd = repo.path();
  double git = 0, ours = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(environment::blame_file_at_head(opened->get(), "f.txt"));
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    auto run = platform::run_process(spec);
    git += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(run);
  }
  state.counters["git_blame_ms"] = 1000 * git / static_cast<double>(state.iterations());
  state.counters["ratio_vs_git"] = ours / git;
  state.SetLabel("git: a process, ours: a library call");
}

}  // namespace

BENCHMARK_CAPTURE(BM_SemanticDiff, typescript, std::string("ts"))->Arg(1000)->Arg(2000)->Arg(6000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SemanticDiff, rust, std::string("rs"))->Arg(1000)->Arg(2000)->Arg(6000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SemanticDiff, python, std::string("py"))->Arg(1000)->Arg(2000)->Arg(6000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnifiedDiff, typescript, std::string("ts"))->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blame)->Unit(benchmark::kMillisecond);

