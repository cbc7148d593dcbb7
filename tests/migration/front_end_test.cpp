// The tool's command line, its state file and the scan's classification.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fstream>
#include <future>
#include <sstream>
#include <system_error>

#include "migration/args.hpp"
#include "migration/scan.hpp"
#include "migration/state.hpp"
#include "migration/tool_runtime.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::migration {
namespace {

// Each argument list goes through `parse_migrate_args`, which returns one of two types:
// `MigrateArgs` when the run goes ahead, or `ArgsExit` with a status and text when it ends there.
TEST(MigrateArgs, ParsesOptionsInAnyOrderAndRefusesTheFaultyOnes) {
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: parsed
    std::string err;
  };
  // Order decides between help and a fault: `--bogus --help` ends with 1 at the first argument,
  // while `--help --bogus` ends with 0 before the unknown flag is looked at. The clash of
  // `--resume` and `--restart` is judged only after the last argument, so a later `--help` still
  // wins over it.
  const std::vector<Case> cases = {
      {{}, -1, ""},
      {{"migrate", "--dry-run", "-v"}, -1, ""},
      {{"--dry-run", "migrate", "--verbose"}, -1, ""},
      {{"scan", "migrate"}, 1, "error: unexpected positional argument: migrate\n"},
      {{"--project"}, 1, "error: unknown flag: --project\n"},
      {{"--bogus", "--help"}, 1, "error: unknown flag: --bogus\n"},
      {{"--help", "--bogus"}, 0, ""},
      {{"--resume", "--restart", "--help"}, 0, ""},
      {{"--resume", "--restart"}, 1, "error: --resume and --restart are mutually exclusive.\n"},
      {{"--state=--help"}, -1, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_migrate_args(c.args, std::nullopt);
    if (c.status < 0) {
      // A fatal assertion, since `std::get` on the wrong alternative would throw; the printed
      // argument count is the hint to which row failed.
      ASSERT_TRUE(std::holds_alternative<MigrateArgs>(parsed)) << c.args.size();
    } else {
      ASSERT_TRUE(std::holds_alternative<ArgsExit>(parsed));
      EXPECT_EQ(std::get<ArgsExit>(parsed).status, c.status);
      EXPECT_EQ(std::get<ArgsExit>(parsed).err, c.err);
    }
  }
  const auto a = std::get<MigrateArgs>(parse_migrate_args({"migrate", "--dry-run", "-v"}, std::nullopt));
  const auto b = std::get<MigrateArgs>(parse_migrate_args({"--dry-run", "migrate", "--verbose"}, std::nullopt));
  EXPECT_EQ(a.subcommand, "migrate");
  EXPECT_EQ(a.dry_run, b.dry_run);
  EXPECT_EQ(a.verbose, b.verbose);
  const auto def = std::get<MigrateArgs>(parse_migrate_args({}, std::nullopt));
  EXPECT_EQ(def.subcommand, "scan");
  // A repeated flag keeps its last value, so `p2` replaces the empty one. `-x` has a single dash
  // and is no known short flag, so it is taken as the subcommand. The URL given as a flag beats
  // the one passed as second argument.
  const auto values = std::get<MigrateArgs>(
      parse_migrate_args({"--project=", "--project=p2", "-x", "--convex-url=https://b.test"}, "https://a.test"));
  EXPECT_EQ(values.project, "p2");
  EXPECT_EQ(values.subcommand, "-x");
  EXPECT_EQ(values.convex_url, "https://b.test");
  EXPECT_EQ(std::get<MigrateArgs>(parse_migrate_args({"--project="}, std::nullopt)).project, std::string());
  // Everything after the first `=` is the value, even when it looks like a flag, so this is a path
  // and not a request for help.
  EXPECT_EQ(std::get<MigrateArgs>(parse_migrate_args({"--state=--help"}, std::nullopt)).state,
            std::filesystem::path("--help"));
  const auto help = std::get<ArgsExit>(parse_migrate_args({"-h"}, std::nullopt));
  EXPECT_TRUE(help.out.starts_with("quaverlin-migrate - offline git-substrate migration utility\n\nUSAGE:\n"));
  EXPECT_TRUE(help.out.ends_with("    QUAVERLIN_HOME      Override ~/.quaverlin location.\n\n"));
  // The newline count pins the length of the text between the two checked ends: a line added to
  // the help has to be counted here too.
  EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 43);
}

// `run_on_runtime` builds a runtime with the factory, hands it to the body and returns the body's
// status. An exception from either of them, or a null runtime, becomes status 101 with one line on
// the error stream.
TEST(ToolRuntime, TheRunsStatusPassesAndAFailedRuntimeOrAnInternalFailureEndsWith101) {
  struct Case {
    RuntimeFactory make;
    std::function<int(runtime::Runtime&)> body;
    int status;
    std::string err;
  };
  // Makes a body that ignores its runtime; the status is captured by value because the parameter
  // is gone once the outer lambda returns.
  const auto returns = [](int status) { return [status](runtime::Runtime&) { return status; }; };
  const std::vector<Case> cases = {
      {make_tool_runtime, returns(0), 0, ""},
      {make_tool_runtime, returns(4), 4, ""},
      {[]() -> std::unique_ptr<runtime::Runtime> {
         // `what()` of a `system_error` joins the given text and the code's message, so the
         // expected line ends in the platform's own wording of this error.
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
       },
       returns(0), 101, "Failed building the Runtime: thread: Resource temporarily unavailable\n"},
      {[] { return std::unique_ptr<runtime::Runtime>(); }, returns(0), 101, "Failed building the Runtime: no runtime\n"},
      {make_tool_runtime, [](runtime::Runtime&) -> int { throw std::runtime_error("state entry vanished"); }, 101,
       "internal failure stopped the run: state entry vanished\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    EXPECT_EQ(run_on_runtime(c.make, c.body, err), c.status) << c.err;
    EXPECT_EQ(err.str(), c.err);
  }
  // The network threads run while the body does.
  std::ostringstream err;
  // The body blocks until the posted handler has run on another thread. Were the context not
  // running during the body, `get()` would wait forever and the test would hang instead of
  // failing.
  const int status = run_on_runtime(make_tool_runtime, [](runtime::Runtime& runtime) {
    std::promise<int> ran;
    boost::asio::post(runtime.io(), [&] { ran.set_value(7); });
    return ran.get_future().get();
  }, err);
  EXPECT_EQ(status, 7);
}

// Saves one entry, checks the written text, reads it back with and without a restart, then
// overwrites the file with two that must be refused.
TEST(MigrationStateFile, SavesPrettyWithNullsAndReadsItBackUnderTheLoadRules) {
  quaverlin::testing::TempDir dir;
  // The test does not create `nested` itself; saving has to.
  const auto path = dir / "nested" / ".migration-state.json";
  auto state = new_migration_state();
  EXPECT_EQ(state.version, 1u);
  // Flags go in unsorted with a duplicate, and the title holds a quote and a newline, to show that
  // saving sorts and dedupes the former and escapes the latter.
  state.sessions["s2"] = SessionState{std::nullopt, "Title \"q\"\n", std::nullopt, "pure", {"z", "a", "z"}, "pending",
                                      std::nullopt, std::nullopt};
  ASSERT_TRUE(save_migration_state(state, path));
  std::ifstream in(path);
  // Stream buffer iterators keep whitespace, which the indentation checks below depend on.
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"last_scan_at\": null"), std::string::npos);
  // Two spaces per level: `sessions` at 2, `s2` at 4, `flags` at 6, its elements at 8.
  EXPECT_NE(text.find("\"flags\": [\n        \"a\",\n        \"z\"\n      ]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"title\": \"Title \\\"q\\\"\\n\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_FALSE(std::filesystem::exists(dir / "nested" / ".migration-state.json.tmp"));

  auto resumed = load_migration_state(path, false);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->sessions.at("s2").flags, (std::vector<std::string>{"a", "z"}));
  // With `true` the saved entries are left out, though the file still holds `s2`.
  auto restarted = load_migration_state(path, true);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->sessions.empty());

  // The unnamed stream truncates the file and closes it at the end of the statement, so the load
  // below sees the whole text.
  std::ofstream(path) << R"({"version": 2, "started_at": "x", "sessions": {}})";
  auto mismatch = load_migration_state(path, false);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "state file version mismatch: file=2, expected=1");
  // The entry has no `status`; the load fails and names the field instead of filling in a default.
  std::ofstream(path) << R"({"version": 1, "started_at": "x", "sessions": {"a": {"shape": "pure", "flags": []}}})";
  auto missing = load_migration_state(path, false);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("status"), std::string::npos);

  // A name without `.json` gains it before `.tmp`; a leading dot does not count as the start of an
  // extension, and earlier dots in the name stay.
  EXPECT_EQ(state_temporary_path("/x/state"), std::filesystem::path("/x/state.json.tmp"));
  EXPECT_EQ(state_temporary_path("/x/.state"), std::filesystem::path("/x/.state.json.tmp"));
  EXPECT_EQ(state_temporary_path("/x/a.b.json"), std::filesystem::path("/x/a.b.json.tmp"));
}

// Every variant is a copy of `pending` with one field changed, so a differing result comes from
// that field alone.
TEST(MigrationStateFile, SelectsOnlyMigratableUnfinishedEntriesWithinTheLimits) {
  const SessionState pending{"p1", {}, {}, "pure", {}, "pending", {}, {}};
  SessionState deleted = pending;
  deleted.flags = {"deleted"};
  SessionState done = pending;
  done.status = "migrated";
  SessionState skip = pending;
  skip.shape = "needs-attention";
  SessionState orphan = pending;
  orphan.project_id.reset();
  MigrateArgs none;
  MigrateArgs by_session;
  by_session.session = "s";
  MigrateArgs by_project;
  by_project.project = "p1";
  EXPECT_TRUE(is_state_entry_selected(none, "s", pending));
  EXPECT_FALSE(is_state_entry_selected(none, "s", deleted));
  // Naming a session lifts the exclusion of deleted and already migrated entries, but not that of
  // a shape which cannot be migrated, as `skip` shows below.
  EXPECT_TRUE(is_state_entry_selected(by_session, "s", deleted));
  EXPECT_FALSE(is_state_entry_selected(none, "s", done));
  EXPECT_TRUE(is_state_entry_selected(by_session, "s", done));
  EXPECT_FALSE(is_state_entry_selected(by_session, "t", pending));
  EXPECT_FALSE(is_state_entry_selected(by_session, "s", skip));
  // An entry without a project id matches no project filter.
  EXPECT_FALSE(is_state_entry_selected(by_project, "s", orphan));
  MigrationState state;
  state.sessions["m"] = done;
  state.sessions["f"] = pending;
  state.sessions["f"].status = "failed";
  // Saved state drops a candidate that has been migrated; a failed one is tried again, and one the
  // state does not know is kept.
  EXPECT_FALSE(keep_candidate_by_state(state, none, "m"));
  EXPECT_TRUE(keep_candidate_by_state(state, none, "f"));
  EXPECT_TRUE(keep_candidate_by_state(state, none, "new"));
}

TEST(ScanClassification, GivesEachSessionOneShapeAndItsFlags) {
  // Fields are set by position. This row alone gives a session the shape `pure`; the same row with
  // an empty last field gives `missing-base` and `skip`.
  const ScanCheckpoint real_ready{"manual", "ready", "n1", "abc"};
  const ScanCheckpoint wip{"wip", std::nullopt, std::nullopt, std::nullopt};
  const ScanCheckpoint update{"auto_update", std::nullopt, std::nullopt, std::nullopt};
  struct Case {
    std::vector<std::string> session_flags;
    bool has_pr;
    bool branch;
    std::vector<ScanCheckpoint> rows;
    std::string shape;
    std::vector<std::string> flags;
  };
  // A missing clone URL or a protected branch forces `skip` even beside a usable checkpoint.
  // Without one, a pull request gives `pr-only` where `{wip, update}` would otherwise be
  // `needs-attention`; with one, it turns `pure` into `mixed`. `deleted` is passed on without
  // changing the shape. Flags are compared as ordered lists, so expected ones must be written in
  // alphabetical order.
  const std::vector<Case> cases = {
      {{"no-clone-url", "orphan-project"}, false, true, {real_ready}, "skip", {"no-clone-url", "orphan-project"}},
      {{"protected-branch"}, false, true, {real_ready}, "skip", {"protected-branch"}},
      {{}, false, false, {}, "skip", {"no-metadata"}},
      {{}, false, true, {}, "branch-only", {"no-metadata"}},
      {{}, true, true, {}, "pr-only", {"no-metadata"}},
      {{}, false, true, {wip, update}, "needs-attention", {"placeholder-only", "wip-only"}},
      {{}, false, true, {wip, {"wip", "ready", {}, {}}}, "skip", {"wip-only"}},
      {{}, true, true, {wip, update}, "pr-only", {"placeholder-only", "wip-only"}},
      {{}, false, true, {{"manual", std::nullopt, std::nullopt, "abc"}}, "needs-attention",
       {"placeholder-only", "stuck-upload"}},
      {{}, true, true, {{"manual", "ready", "n1", ""}}, "skip", {"missing-base"}},
      {{}, false, true, {{"wip", "failed", {}, {}}, real_ready}, "pure", {"stuck-upload"}},
      {{}, true, true, {real_ready}, "mixed", {}},
      {{"deleted"}, false, true, {real_ready}, "pure", {"deleted"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto got = classify_session(c.session_flags, c.has_pr, c.branch, c.rows);
    // The index counts rows from 0, and the non-fatal check lets the remaining rows run.
    EXPECT_EQ(got.shape, c.shape) << "case " << i;
    EXPECT_EQ(got.flags, c.flags) << "case " << i;
  }
}

}  // namespace
}  // namespace quaverlin::migration
