// Typing into a session's terminal: the `pty_write` row, which refuses input
// to a read-only session, against the same write without that test, for a
// pull-request session whose branch is on origin (so every test has to look
// at the project's repository). The ratio is printed at the end.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "application/application_wiring.hpp"
#include "bench_support/ratio_reporter.hpp"
#include "commands/command_row.hpp"
#include "commands/command_table.hpp"
#include "json/parse.hpp"
#include "session_commands/session_remote_fixture.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/pty_commands.hpp"

namespace quaverlin::terminal_commands {
namespace {

using session_commands::testing::result_of;
using session_commands::testing::SessionRemote;
using web_remote::json_string;

// A pull-request session with its agent terminal running `cat`, and a table
// with the real row beside one that writes without the read-only test.
struct Typing : SessionRemote {
  Typing() {
    application::install_application_slots(state(), remote.app.env().data_dir());
    state().publish_sessions(manager);
    const auto created = result_of(run(create_step()).as_array().at(1));
    id = created.find("id")->as_string();
    const std::string branch = created.find("branch_name")->as_string();
    manager->update_session(id, [](db::SessionRecord& r) { r.pr_number = 7; });
    quaverlin::testing::run_git(bare, {"update-ref", "refs/remotes/origin/" + branch, "refs/heads/main"});

    register_pty_commands(table);
    table.add(commands::command("pty_write_unchecked",
                                [](app::AppState& app, std::string session_id, std::vector<std::uint8_t> data) {
                                  return app.terminals()->write(
                                      session_id,
                                      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), false);
                                },
                                commands::arg<std::string>("session_id"),
                                commands::arg<std::vector<std::uint8_t>>("data")));
    auto spawned = table.dispatch_web_remote(
        state(), "pty_spawn",
        parse(R"({"session_id":)" + json_string(id) + R"(,"command":"/bin/cat","args":[],"cwd":)" +
              json_string(worktree_of(id).string()) + R"(,"cols":80,"rows":24})"));
    if (!spawned) throw std::runtime_error(spawned.error());
    params = parse(R"({"session_id":)" + json_string(id) + R"(,"data":[120]})");
  }
  ~Typing() {
    if (auto terminals = state().terminals()) terminals->shutdown_all();
  }

  static json::Value parse(const std::string& text) {
    auto value = json::parse(text);
    if (!value) throw std::runtime_error("bad JSON: " + text);
    return std::move(*value);
  }

  commands::CommandTable table;
  std::string id;
  json::Value params;
};

// Made on first use and kept across the runs (its terminal outlasts each
// one); main ends it before the program exits, so that no server or
// terminal thread of it still runs while the libraries tear down.
std::unique_ptr<Typing>& typing_slot() {
  static std::unique_ptr<Typing> t;
  return t;
}

Typing& typing() {
  auto& t = typing_slot();
  if (!t) t = std::make_unique<Typing>();
  return *t;
}

void type_through(benchmark::State& state, const char* row) {
  auto& t = typing();
  for (auto _ : state) {
    auto answer = t.table.dispatch_web_remote(t.state(), row, t.params);
    if (!answer) state.SkipWithError(answer.error().c_str());
  }
}

void BM_PtyWrite(benchmark::State& state) { type_through(state, "pty_write"); }
void BM_PtyWriteUnchecked(benchmark::State& state) { type_through(state, "pty_write_unchecked"); }

BENCHMARK(BM_PtyWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PtyWriteUnchecked)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quaverlin::terminal_commands

int main(int argc, char** argv) {
  ::setenv("QUAVERLIN_TEST_SOURCE_DIR", QUAVERLIN_SOURCE_DIR, 0);
  quaverlin::bench::RatioReporter reporter;
  reporter.ratio("BM_PtyWrite", "BM_PtyWriteUnchecked", "pty_write / the write without the read-only test");
  const int status = quaverlin::bench::run_benchmarks(argc, argv, reporter);
  quaverlin::terminal_commands::typing_slot().reset();
  return status;
}
