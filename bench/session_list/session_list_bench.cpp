// Listing the sessions of 5 projects × 200 sessions (`list_sessions`: the
// registry, each project's substrate metadata, visibility and the responses)
// against what git needs to read the same metadata: `git for-each-ref` over
// the meta refs piped into `git cat-file --batch`, for every project. The
// ratio is printed at the end.
//
// And at 50,000 sessions over 50 projects (each session's metadata in its
// project's repository, the rows in the database), over the web remote as
// the front end asks: the first page of 100 right after start-up and right
// after a new session, a page of 100 asked again at the start, the middle
// and the end of the list (goal: under 50 ms each), and the whole list, with how much the
// program's peak resident memory grew during the call against the size of
// the reply (goal: within 1.5x), the reply read as it arrives.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <cstring>
#include <vector>

#include "bench_support/kept_fixture.hpp"
#include "bench_support/population_sql.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "bench_support/remote_client.hpp"
#include "commands/app_fixture.hpp"
#include "db/projects.hpp"
#include "platform/process.hpp"
#include "session_commands/session_list.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/session_create.hpp"
#include "support/repo_builder.hpp"
#include "session_registry/session_visibility.hpp"
#include "web_remote/server_fixture.hpp"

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

constexpr int kLargeProjects = 50;
constexpr int kLargeSessions = 50'000;
std::map<std::string, double> g_large;

// The web remote over a data folder of 50,000 sessions.
struct LargeList {
  web_remote::ServerFixture remote;
  std::unique_ptr<bench_support::RemoteClient> client;
  int next_id = 0;
  int added = 0;
  std::jthread ahead;
  double read_ahead_ms = 0;
  std::chrono::steady_clock::time_point last_change;

  ~LargeList() {
    if (ahead.joinable()) ahead.join();
  }

  LargeList() {
    testing::isolate_git_configuration();
    const fs::path repos = remote.app.env().root() / "repos";
    fs::create_directories(repos);
    // One session's metadata as the substrate writes it, the others made
    // from it with their own ids.
    const std::string first_id = "session-000000";
    const std::string first_sid = session_registry::session_short_id(first_id);
    std::string meta;
    for (int p = 0; p < kLargeProjects; ++p) {
      const fs::path bare = repos / fmt::format("project-{:05}.git", p);
      testing::run_git(repos, {"init", "--quiet", "--bare", "--initial-branch=main", bare.string()});
      testing::run_git(bare, {"--git-dir", bare.string(), "fast-import", "--quiet"},
                       "commit refs/heads/main\ncommitter Bench <bench@example.test> 1600000000 +0000\ndata 5\nfirst\n"
                       "M 100644 inline README.md\ndata 6\nhello\n\n");
      if (p == 0) {
        substrate::SubstrateCreateRequest refs;
        refs.session_id = first_id;
        refs.title = "Session 0";
        refs.agent_type = "claude";
        refs.branch_name = "quaverlin/session-000000";
        refs.base_branch = "main";
        if (auto created = substrate::create_substrate_session(bare, refs); !created) {
          throw std::runtime_error(created.error().message);
        }
        meta = testing::run_git(bare, {"cat-file", "-p", "refs/quaverlin/sessions/" + first_sid + "/meta:meta.json"});
      }
      std::string stream;
      for (int i = p; i < kLargeSessions; i += kLargeProjects) {
        const std::string id = fmt::format("session-{:06}", i);
        const std::string sid = session_registry::session_short_id(id);
        std::string text = meta;
        for (const auto& [from, to] : {std::pair{first_id, id}, std::pair{first_sid, sid}}) {
          for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
            text.replace(at, from.size(), to);
          }
        }
        stream += fmt::format(
            "commit refs/quaverlin/sessions/{}/meta\ncommitter Bench <bench@example.test> 1600000000 +0000\n"
            "data 4\nmeta\nM 100644 inline meta.json\ndata {}\n{}\n",
            sid, text.size(), text);
      }
      testing::run_git(bare, {"--git-dir", bare.string(), "fast-import", "--quiet", "--force"}, stream);
    }
    auto db = *remote.app.state().db().get();
    if (!db.pool->execute_script(bench::population_sql(kLargeProjects, kLargeSessions, repos))) {
      throw std::runtime_error("population failed");
    }
    auto manager =
        std::make_shared<session_registry::SessionManager>(remote.app.env().data_dir(), remote.app.state().shared_db());
    manager->register_agent_connection("agent", "claude");
    auto loaded = session_registry::load_persisted_sessions(*manager);
    if (!loaded || *loaded != static_cast<std::size_t>(kLargeSessions)) throw std::runtime_error("sessions not loaded");
    remote.app.state().publish_sessions(manager);
    client = std::make_unique<bench_support::RemoteClient>(remote.server->port(), remote.server->ws_token());
  }

  // What a start of the program knows before its first listing, with its
  // reading ahead of the list started as start-up starts it.
  void start_again() {
    start_without_reading_ahead();
    ahead = std::jthread([this](std::stop_token stop) {
      const auto from = std::chrono::steady_clock::now();
      read_listing_answers_ahead(remote.app.state(), stop);
      read_ahead_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
    });
  }

  // The same, once the reading ahead is done.
  void start_again_and_read_ahead() {
    start_again();
    ahead.join();
  }

  void start_without_reading_ahead() {
    if (ahead.joinable()) ahead.join();
    auto manager =
        std::make_shared<session_registry::SessionManager>(remote.app.env().data_dir(), remote.app.state().shared_db());
    manager->register_agent_connection("agent", "claude");
    auto loaded = session_registry::load_persisted_sessions(*manager);
    if (!loaded || *loaded < static_cast<std::size_t>(kLargeSessions)) throw std::runtime_error("sessions not loaded");
    remote.app.state().publish_sessions(manager);
    forget_kept_listing_answers();
  }

  // A session created in the first project as a user would: its metadata,
  // its row, its record in the registry, at the end of the list.
  void add_session() {
    const std::string id = fmt::format("added-{:06}", ++added);
    const fs::path bare = remote.app.env().root() / "repos" / "project-00000.git";
    substrate::SubstrateCreateRequest refs;
    refs.session_id = id;
    refs.title = "Added " + id;
    refs.agent_type = "claude";
    refs.branch_name = "quaverlin/" + id;
    refs.base_branch = "main";
    if (auto created = substrate::create_substrate_session(bare, refs); !created) {
      throw std::runtime_error(created.error().message);
    }
    session_registry::CreateSessionRecordRequest record;
    record.session_id = id;
    record.agent_config_id = "agent";
    record.project_id = "project-00000";
    record.project_name = "Project 00000";
    record.branch_name = refs.branch_name;
    record.base_branch = "main";
    auto manager = remote.app.state().sessions();
    if (auto created = session_registry::create_session_record(*manager, record); !created) {
      throw std::runtime_error(created.error().display());
    }
    last_change = std::chrono::steady_clock::now();
  }

  // Waits until the last change is older than the second within which what
  // it changed is read again by every listing (a stamp that young may hide a
  // later change), so that a page asked again finds what it kept.
  void let_the_last_change_settle() const {
    std::this_thread::sleep_until(last_change + std::chrono::milliseconds(1100));
  }

  std::pair<std::size_t, std::string> list(const std::string& params) {
    return client->call_streamed(++next_id, "list_sessions", params);
  }
};

LargeList& large_list() {
  return bench::kept_fixture<LargeList>();
}

// Kibibytes of a line of /proc/self/status ("VmRSS", "VmHWM").
double status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > std::strlen(field) && line[std::strlen(field)] == ':') {
      return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr);
    }
  }
  return 0;
}

std::string page_params(std::size_t offset) { return fmt::format(R"({{"offset":{},"limit":100}})", offset); }

bool listed_a_page(benchmark::State& state, const std::string& head) {
  if (head.find(R"("result":[{)") != std::string::npos) return true;
  state.SkipWithError(("unexpected answer: " + head).c_str());
  return false;
}

// The same page asked again and again with nothing changed in between (the
// first asking, untimed, once the last change settled, reads what is kept
// between listings).
void BM_LargeListPage(benchmark::State& state) {
  auto& fx = large_list();
  fx.let_the_last_change_settle();
  const std::string params = page_params(static_cast<std::size_t>(state.range(0)));
  if (!listed_a_page(state, fx.list(params).second)) return;
  for (auto _ : state) {
    if (!listed_a_page(state, fx.list(params).second)) break;
  }
}

// The page at `offset` each time right after `before` (untimed), the list
// asked once first so that only what `before` changes is read again.
void time_page_after(benchmark::State& state, void (LargeList::*before)(), std::size_t offset = 0) {
  auto& fx = large_list();
  if (!listed_a_page(state, fx.list(page_params(offset)).second)) return;
  for (auto _ : state) {
    state.PauseTiming();
    (fx.*before)();
    state.ResumeTiming();
    if (!listed_a_page(state, fx.list(page_params(offset)).second)) break;
  }
}

// The first page as the front end asks for it right after start-up: the
// registry loaded again from the database and nothing kept from an earlier
// listing (the file system's caches are warm, as on a restart).
void BM_LargeListFirstPageAfterStartUp(benchmark::State& state) { time_page_after(state, &LargeList::start_again); }

// The last page as the first deep page asked right after start-up, while
// start-up's reading ahead still runs, and once it is done (how long it took
// is printed beside).
void BM_LargeListLastPageAfterStartUp(benchmark::State& state) {
  time_page_after(state, &LargeList::start_again, kLargeSessions - 100);
}

void BM_LargeListLastPageAfterReadingAhead(benchmark::State& state) {
  time_page_after(state, &LargeList::start_again_and_read_ahead, kLargeSessions - 100);
  state.counters["read_ahead_ms"] = large_list().read_ahead_ms;
}

// The first page as the front end reads it again after a new session was
// created in one of the projects.
void BM_LargeListFirstPageAfterChange(benchmark::State& state) { time_page_after(state, &LargeList::add_session); }

// The last page as the front end reads it again after a new session.
void BM_LargeListLastPageAfterChange(benchmark::State& state) {
  time_page_after(state, &LargeList::add_session, kLargeSessions - 100);
}

void BM_LargeListWhole(benchmark::State& state) {
  auto& fx = large_list();
  double worst = 0;
  double reply_mib = 0;
  for (auto _ : state) {
    // The peak is set back to what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = status_kib("VmRSS");
    auto [size, head] = fx.list("{}");
    const double growth = (status_kib("VmHWM") - before) / 1024;
    if (head.find(R"("result":[{)") == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + head).c_str());
      break;
    }
    reply_mib = static_cast<double>(size) / (1024 * 1024);
    worst = std::max(worst, growth);
  }
  state.counters["reply_MiB"] = g_large["reply_mib"] = reply_mib;
  state.counters["peak_growth_MiB"] = g_large["growth_mib"] = worst;
}

BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ListSessionsPage)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_GitForEachRefAndCatFile)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LargeListFirstPageAfterStartUp)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LargeListLastPageAfterStartUp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LargeListLastPageAfterReadingAhead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LargeListFirstPageAfterChange)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LargeListLastPageAfterChange)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LargeListPage)->Arg(0)->Arg(25'000)->Arg(49'900)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LargeListWhole)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quaverlin::session_commands

int main(int argc, char** argv) {
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_ListSessions", "BM_GitForEachRefAndCatFile", "list_sessions / git for-each-ref + cat-file --batch")
      .ratio("BM_ListSessionsPage", "BM_ListSessions", "a page of 100 / the whole list of 1,000 (goal: under 50 ms at 50,000)");
  reporter.ratio("BM_LargeListFirstPageAfterStartUp", "BM_LargeListPage/0",
                 "at 50,000 sessions over the web remote: the first page of 100 right after start-up / asked again "
                 "(goal: each under 50 ms)")
      .ratio("BM_LargeListFirstPageAfterChange", "BM_LargeListPage/0",
             "at 50,000 sessions over the web remote: the first page of 100 right after a new session / asked again")
      .ratio("BM_LargeListLastPageAfterStartUp", "BM_LargeListPage/0",
             "at 50,000 sessions over the web remote: the last page of 100 as the first deep page after start-up / "
             "the first page asked again")
      .ratio("BM_LargeListLastPageAfterReadingAhead", "BM_LargeListPage/0",
             "at 50,000 sessions over the web remote: the last page of 100 as the first deep page once start-up's "
             "reading ahead is done / the first page asked again")
      .ratio("BM_LargeListLastPageAfterChange", "BM_LargeListPage/0",
             "at 50,000 sessions over the web remote: the last page of 100 right after a new session / the first "
             "page asked again")
      .ratio("BM_LargeListPage/49900", "BM_LargeListPage/0",
             "at 50,000 sessions over the web remote: the last page of 100 / the first, each asked again")
      .ratio("BM_LargeListPage/0", "BM_LargeListWhole",
             "at 50,000 sessions over the web remote: the first page of 100 / the whole list");
  reporter.then([](const quaverlin::bench::RatioReporter&) {
    using quaverlin::session_commands::g_large;
    if (!g_large.contains("reply_mib") || g_large["reply_mib"] <= 0) return;
    std::printf("the whole list at 50,000 sessions: peak resident memory grew by %.1f MiB for a reply of %.1f MiB = "
                "%.2fx (goal: within 1.5x)\n",
                g_large["growth_mib"], g_large["reply_mib"], g_large["growth_mib"] / g_large["reply_mib"]);
  });
  return quaverlin::bench::run_benchmarks(argc, argv, reporter);
}
