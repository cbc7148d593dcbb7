// Listing the sessions of 5 projects × 200 sessions (`list_sessions`: the
// registry, each project's substrate metadata, visibility and the responses)
// against what git needs to read the same metadata: `git for-each-ref` over
// the meta refs piped into `git cat-file --batch`, for every project. The
// ratio is printed at the end.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support/ratio_reporter.hpp"
#include "commands/app_fixture.hpp"
#include "db/projects.hpp"
#include "platform/process.hpp"
#include "session_commands/session_list.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/session_create.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::session_commands {
namespace {

namespace fs = std::filesystem;
constexpr int kProjects = 5;
constexpr int kSessionsPerProject = 200;

// The application state with 5 projects, each a bare repository holding
// 200 sessions' substrate refs, every session registered with its row.
struct Projects {
  testing::AppFixture app;
  std::vector<fs::path> bares;
  std::size_t sessions = 0;

  Projects() {
    testing::isolate_git_configuration();
    auto db = *app.state().db().get();
    (void)db::execute_write(db,
                            "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
                            "VALUES ('cfg', 'Claude', 'claude-code', '/bin/true', 't', 't')",
                            {});
    auto manager = std::make_shared<session_registry::SessionManager>(app.env().data_dir(), app.state().shared_db());
    manager->register_agent_connection("cfg", "claude-code");
    app.state().publish_sessions(manager);
    for (int p = 0; p < kProjects; ++p) {
      const fs::path bare = app.env().root() / "repos" / fmt::format("project{}.git", p);
      testing::run_git(app.env().root(), {"init", "--quiet", "--bare", "--initial-branch=main", bare.string()});
      testing::run_git(bare, {"--git-dir", bare.string(), "fast-import", "--quiet"},
                       "commit refs/heads/main\ncommitter Bench <bench@example.test> 1600000000 +0000\ndata 5\nfirst\n"
                       "M 100644 inline README.md\ndata 6\nhello\n\n");
      auto project = db::insert_project_row(
          db, db::CreateProject{.name = fmt::format("Project {}", p), .path = bare.string(),
                                .clone_url = fmt::format("https://example.test/acme/project{}.git", p)});
      if (!project) throw std::runtime_error(project.error().display());
      bares.push_back(bare);
      for (int s = 0; s < kSessionsPerProject; ++s) {
        const std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", p, s);
        const std::string branch = fmt::format("feature/task-{}", s);
        substrate::SubstrateCreateRequest refs;
        refs.session_id = id;
        refs.title = fmt::format("Task {}", s);
        refs.agent_type = "claude-code";
        refs.branch_name = branch;
        refs.base_branch = "main";
        if (auto created = substrate::create_substrate_session(bare, refs); !created) {
          throw std::runtime_error(created.error().message);
        }
        session_registry::CreateSessionRecordRequest record;
        record.session_id = id;
        record.agent_config_id = "cfg";
        record.project_id = project->id;
        record.project_name = project->name;
        record.branch_name = branch;
        record.base_branch = "main";
        if (auto created = session_registry::create_session_record(*manager, record); !created) {
          throw std::runtime_error(created.error().display());
        }
        ++sessions;
      }
    }
  }
};

Projects& projects() {
  static Projects p;
  return p;
}

void BM_ListSessions(benchmark::State& state) {
  auto& fx = projects();
  for (auto _ : state) {
    auto listed = list_session_responses(fx.app.state());
    if (!listed || listed->size() != fx.sessions) {
      state.SkipWithError(listed ? fmt::format("listed {} of {}", listed->size(), fx.sessions).c_str()
                                 : listed.error().display().c_str());
      break;
    }
  }
}

void BM_GitForEachRefAndCatFile(benchmark::State& state) {
  auto& fx = projects();
  for (auto _ : state) {
    for (const auto& bare : fx.bares) {
      platform::ProcessSpec spec;
      spec.program = "sh";
      spec.args = {"-c",
                   "git --git-dir \"$1\" for-each-ref --format='%(refname):meta.json' 'refs/quaverlin/sessions/*/meta'"
                   " | git --git-dir \"$1\" cat-file --batch > /dev/null",
                   "sh", bare.string()};
      auto out = platform::run_process(spec);
      if (!out || !out->success()) {
        state.SkipWithError("git for-each-ref | git cat-file --batch failed");
        return;
      }
    }
  }
}

// A page of 100, as a front end paging through the list asks for it.
void BM_ListSessionsPage(benchmark::State& state) {
  auto& fx = projects();
  for (auto _ : state) {
    auto listed = list_session_responses(fx.app.state(), SessionPage{fx.sessions / 2, 100});
    if (!listed || listed->size() != 100) {
      state.SkipWithError(listed ? fmt::format("a page of {}", listed->size()).c_str() : listed.error().display().c_str());
      break;
    }
  }
}

BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ListSessionsPage)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_GitForEachRefAndCatFile)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace quaverlin::session_commands

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_ListSessions", "BM_GitForEachRefAndCatFile", "list_sessions / git for-each-ref + cat-file --batch")
      .ratio("BM_ListSessionsPage", "BM_ListSessions", "a page of 100 / the whole list of 1,000 (goal: under 50 ms at 50,000)");
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
