// The semantic diff a user opens: `get_workspace_diff` in semantic mode
// sent over the web remote's websocket, timed until its whole reply has
// arrived, against `git diff --patience` of the same file in the same
// worktree (a process, its start included, as a user runs it). The two take
// turns in each iteration on the same texts, so both are as warm. The texts
// are Python's own standard library (its files in name order, cut at the
// size), one line in forty edited on the new side. Beside it, what one
// parse of each whole side of the same pair costs on one thread, for the
// share of the command's time its parses can take, and the reply alone as a
// library call in this process (the one to profile).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support/kept_fixture.hpp"
#include "bench_support/remote_client.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "bench_support/real_sources.hpp"
#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "platform/process.hpp"
#include "semantic_diff/file_diff_reply.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/parse.hpp"

namespace quaverlin::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSizes[] = {1000, 6000, 57000};

struct Figures {
  double ours = 0, git = 0;
  std::string mode;
};
std::map<int, Figures> g_command;
// Per size, one parse of each whole side from scratch on one thread.
std::map<int, double> g_whole_parse;

// One line in forty gets a change of its own (a renamed word at its end).
std::string edited(const std::string& text) {
  std::istringstream in(text);
  std::string out, line;
  for (int i = 0; std::getline(in, line); ++i) {
    if (i % 40 == 20 && !line.empty() && line.find_first_not_of(' ') != std::string::npos && line.back() != ':' &&
        line.back() != '\\' && line.back() != ',') {
      line += "  # changed";
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string file_name(int lines) { return "lib/stdlib_" + std::to_string(lines) + ".py"; }

// A cloned project with one session whose base holds the old texts and whose
// worktree the new ones; a websocket client of its web remote.
struct DiffSession {
  std::unique_ptr<checkpoint_commands::CheckpointRemote> fx;
  std::unique_ptr<bench_support::RemoteClient> socket;

  DiffSession() {
    std::vector<std::pair<std::string, std::string>> texts;
    for (int lines : kSizes) texts.emplace_back(file_name(lines), real_source_text("python", lines));
    fx = std::make_unique<checkpoint_commands::CheckpointRemote>([&](testing::RepoBuilder& repo) {
      for (const auto& [name, text] : texts) repo.commit_file(name, text, "add " + name);
    });
    for (const auto& [name, text] : texts) fx->write(name, edited(text));
    socket = std::make_unique<bench_support::RemoteClient>(fx->remote.server->port(), fx->remote.server->ws_token());
  }

  std::string call(const std::string& command, const std::string& params) { return socket->call(command, params); }
};

DiffSession& session() {
  return bench::kept_fixture<DiffSession>();
}

double git_diff_seconds(const fs::path& worktree, const std::string& name) {
  platform::ProcessSpec spec;
  spec.program = "git";
  spec.args = {"diff", "--patience", "--no-color", "-U3", "--", name};
  spec.cwd = worktree;
  const auto start = Clock::now();
  auto run = platform::run_process(spec);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (!run || !run->success() || run->stdout_text.empty()) return -1;
  return took;
}

// Ours and git in turns; each benchmark's time is the sum of its own side.
void BM_SemanticDiffCommand(benchmark::State& state) {
  auto& s = session();
  const std::string name = file_name(static_cast<int>(state.range(0)));
  const std::string params = R"({"session_id":)" + web_remote::json_string(checkpoint_commands::kSessionId) +
                             R"(,"file_path":)" + web_remote::json_string(name) + R"(,"mode":"semantic"})";
  double ours = 0, git = 0;
  std::size_t reply_bytes = 0;
  std::string mode;
  // Both once before the timing: the grammar, the threads and the files'
  // pages are then as warm for one as for the other.
  s.call("get_workspace_diff", params);
  git_diff_seconds(s.fx->worktree, name);
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string reply = s.call("get_workspace_diff", params);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (reply.find(R"("aligned_lines")") == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + reply.substr(0, 300)).c_str());
      return;
    }
    reply_bytes = reply.size();
    const auto at = reply.find(R"("diff_mode":")");
    mode = at == std::string::npos ? "" : reply.substr(at + 13, reply.find('"', at + 13) - at - 13);
    if (const auto reason = reply.find(R"("fallback_reason":")"); reason != std::string::npos) {
      mode += " (" + reply.substr(reason + 19, reply.find('"', reason + 19) - reason - 19) + ")";
    }
    const double g = git_diff_seconds(s.fx->worktree, name);
    if (g < 0) {
      state.SkipWithError("git diff failed");
      return;
    }
    ours += took;
    git += g;
    state.SetIterationTime(took);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["git_diff_patience_ms"] = 1000 * git / n;
  state.counters["vs_git_diff_patience"] = ours / git;
  state.counters["reply_KiB"] = static_cast<double>(reply_bytes) / 1024;
  state.SetLabel(mode + "; ours: the command over the web remote to its whole reply; git: a process");
  g_command[static_cast<int>(state.range(0))] = Figures{ours / n, git / n, mode};
}

BENCHMARK(BM_SemanticDiffCommand)->Arg(1000)->Arg(6000)->Arg(57000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reply alone, a library call on the same pair: what the command
// spends beyond it is reading the sides and sending.
void BM_SemanticDiffReply(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const std::string old_text = real_source_text("python", lines);
  const std::string new_text = edited(old_text);
  const std::optional<std::string> mode = "semantic";
  for (auto _ : state) {
    auto reply = semantic_diff::file_diff_reply(file_name(lines), old_text, new_text, mode);
    benchmark::DoNotOptimize(reply);
  }
}

BENCHMARK(BM_SemanticDiffReply)->Arg(6000)->Unit(benchmark::kMillisecond);

// What the parses alone cost: one parse of each whole side of the same
// pair, from scratch, one after the other on one thread (what the command
// parses is split over threads, and in chunks where the texts cut).
void BM_WholeSidesParse(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const std::string old_text = real_source_text("python", lines);
  const std::string new_text = edited(old_text);
  const TSLanguage* grammar = semantic_diff::grammar_for_language("python");
  if (!grammar) {
    state.SkipWithError("no python grammar");
    return;
  }
  double took = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const std::string* text : {&old_text, &new_text}) {
      auto tree = semantic_diff::parse_source(grammar, *text);
      if (!tree) {
        state.SkipWithError("a side does not parse");
        return;
      }
      benchmark::DoNotOptimize(tree.get());
    }
    took += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (old_text.size() + new_text.size())));
  g_whole_parse[lines] = took / static_cast<double>(state.iterations());
}

// The sizes the command reads as syntax (the longest goes to the token
// diff, which parses nothing).
BENCHMARK(BM_WholeSidesParse)->Arg(1000)->Arg(6000)->Unit(benchmark::kMillisecond);

}  // namespace

void print_command_ratios() {
  for (const auto& [lines, f] : g_command) {
    std::printf("get_workspace_diff semantic over the web remote / git diff --patience, %d lines: %.2fx (%.1f ms vs %.1f ms; %s; goal 2x)\n",
                lines, f.ours / f.git, f.ours * 1e3, f.git * 1e3, f.mode.c_str());
  }
  for (const auto& [lines, parse] : g_whole_parse) {
    const auto command = g_command.find(lines);
    if (command == g_command.end()) {
      std::printf("one parse of each whole side on one thread, %d lines: %.1f ms\n", lines, parse * 1e3);
      continue;
    }
    std::printf("get_workspace_diff semantic / one parse of each whole side on one thread, %d lines: %.2fx (%.1f ms vs %.1f ms)\n",
                lines, command->second.ours / parse, command->second.ours * 1e3, parse * 1e3);
  }
}

}  // namespace quaverlin::bench

int main(int argc, char** argv) {
  // The session fixture clones through the test client in the source tree.
  ::setenv("QUAVERLIN_TEST_SOURCE_DIR", QUAVERLIN_SOURCE_DIR, 0);
  quaverlin::bench::RatioReporter reporter;
  reporter.then([](const quaverlin::bench::RatioReporter&) { quaverlin::bench::print_command_ratios(); });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
