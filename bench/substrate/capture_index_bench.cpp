// The worktree capture of a checkpoint on 20,000 files, through the capture
// index of its own (the bytes on disk, the user's index untouched), against
// the former capture through the user's index (the library's add, which
// filters line endings) on a second clone of the same files, equally warm;
// each side opens the worktree per capture, as a checkpoint does.
// Goal: no slower than 1.1x.
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "environment/repository.hpp"
#include "substrate/stage_worktree.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::substrate {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using environment::GitPtr;
constexpr int kFiles = 20'000;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The capture as it was: every change staged into the user's index with the
// library's add, then the tree and the index written.
git_oid capture_through_user_index(git_repository* repo) {
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repo) != 0) throw std::runtime_error("index");
  GitPtr<git_index> index(raw);
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_INCLUDE_TYPECHANGE |
                  GIT_DIFF_UPDATE_INDEX;
  git_diff* diff_raw = nullptr;
  if (git_diff_index_to_workdir(&diff_raw, repo, index.get(), &options) != 0) throw std::runtime_error("diff");
  GitPtr<git_diff> diff(diff_raw);
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta->status == GIT_DELTA_DELETED) git_index_remove_bypath(index.get(), delta->old_file.path);
    else git_index_add_bypath(index.get(), delta->new_file.path);
  }
  git_oid tree{};
  if (git_index_write_tree(&tree, index.get()) != 0 || git_index_write(index.get()) != 0) throw std::runtime_error("write");
  return tree;
}

struct Clones {
  testing::TempDir temp;
  fs::path ours = temp / "ours";
  fs::path reference = temp / "reference";
  int step = 0;

  Clones() {
    auto seed = testing::RepoBuilder::init(temp / "seed");
    for (int i = 0; i < kFiles; ++i) {
      write(seed.path() / ("src/module" + std::to_string(i % 200) + "/file" + std::to_string(i) + ".c"),
            "int value" + std::to_string(i) + " = " + std::to_string(i) + ";\n");
    }
    seed.commit("files");
    testing::run_git(temp.path(), {"clone", "-q", "--", seed.path().string(), ours.string()});
    testing::run_git(temp.path(), {"clone", "-q", "--", seed.path().string(), reference.string()});
    // Equally warm: each has been captured once.
    (void)capture_worktree_tree(environment::open_repository(ours).value().get());
    capture_through_user_index(environment::open_repository(reference).value().get());
  }

  void change(const fs::path& root) { write(root / "src/changing.c", "int step = " + std::to_string(step) + ";\n"); }
};

void BM_CaptureThroughItsOwnIndex(benchmark::State& state) {
  Clones clones;
  double ours = 0;
  double reference = 0;
  for (auto _ : state) {
    ++clones.step;
    clones.change(clones.ours);
    clones.change(clones.reference);
    // Each side opens the worktree as a checkpoint does.
    auto start = Clock::now();
    auto ours_repo = environment::open_repository(clones.ours).value();
    auto captured = capture_worktree_tree(ours_repo.get());
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!captured) throw std::runtime_error(captured.error());
    start = Clock::now();
    auto reference_repo = environment::open_repository(clones.reference).value();
    capture_through_user_index(reference_repo.get());
    reference += std::chrono::duration<double>(Clock::now() - start).count();
    ours += took;
    state.SetIterationTime(took);
  }
  state.counters["vs_users_index"] = ours / reference;
  state.counters["users_index_ms"] = 1000 * reference / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CaptureThroughItsOwnIndex)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quaverlin::substrate
