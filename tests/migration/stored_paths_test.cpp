// Paths read from legacy rows and manifests lead only to files inside the
// data folder; the state file's writers take turns.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ids/short_sid.hpp"
#include "legacy_fixture.hpp"
#include "migration/artifacts.hpp"
#include "migration/state.hpp"
#include "migration_state/state_file_lock.hpp"

namespace quaverlin::migration::testing {
namespace {

TEST(StoredPaths, ManifestsAndArtifactsOutsideTheDataFolderAreRefused) {
  LegacyFixture f;
  // The files out here exist and can be read, so a refusal below comes from where a path leads and
  // not from a missing file.
  const auto outside = f.data.parent_path() / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "manifest.json") << "{}";
  std::ofstream(outside / "delta.json") << R"({"operations":[]})";
  std::filesystem::create_symlink(outside, f.data / "escape");
  std::filesystem::create_directories(f.data / "checkpoints");
  std::ofstream(f.data / "checkpoints" / "manifest.json") << "{}";
  // The parser given here takes any text and returns an empty delta, so the outcome for an
  // artifact depends on its path and not on its content.
  const MigrationEnv env{f.data, [](std::string_view) -> Result<ParsedDelta> { return ParsedDelta{}; }, nullptr};
  HydrationSlot slot;
  struct Case {
    std::string stored;
    bool inside;
  };
  // Two accepted spellings, relative and absolute, then four ways out: a leading "..", an absolute
  // path, a symbolic link inside the folder, and ".." after a real subfolder. The last one goes
  // from checkpoints to the data folder, to its parent, and then into outside.
  const std::vector<Case> cases = {
      {"checkpoints/manifest.json", true},
      {(f.data / "checkpoints" / "manifest.json").string(), true},
      {"../outside/manifest.json", false},
      {(outside / "manifest.json").string(), false},
      {"escape/manifest.json", false},
      {"checkpoints/../../outside/manifest.json", false},
  };
  for (const auto& c : cases) {
    auto manifest = read_checkpoint_manifest(env, c.stored);
    EXPECT_EQ(manifest.has_value(), c.inside) << c.stored;
    if (!c.inside) {
      // The error quotes the path just as it was stored, so the row or manifest it came from can
      // be found.
      EXPECT_TRUE(manifest.error().text().starts_with("read manifest " + c.stored + ": ")) << manifest.error().text();
    }
  }
  for (const auto& c : cases) {
    // The same paths again, now as the artifact that a manifest names. A manifest inside the
    // folder can still name an artifact outside it, so this path needs its own check.
    json::Object artifact{{"artifact_path", c.stored}};
    const json::Value manifest(json::Object{{"workspace_delta_artifact", json::Value(std::move(artifact))}});
    auto delta = load_checkpoint_workspace_delta(env, manifest, slot, *f.db.pool, "s", std::nullopt);
    EXPECT_EQ(delta.has_value(), c.inside) << c.stored;
    if (!c.inside) {
      // An artifact outside the folder is reported as not on disk, although the file exists.
      EXPECT_EQ(delta.error().text(), "artifact " + c.stored + " not on disk and Convex download not implemented yet");
    }
  }
  // A null artifact is a valid answer: the call succeeds and holds no delta. A path of the wrong
  // type, the number 3 below, is an error instead.
  const json::Value none(json::Object{{"workspace_delta_artifact", nullptr}});
  auto absent = load_checkpoint_workspace_delta(env, none, slot, *f.db.pool, "s", std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  const json::Value bad(json::Object{{"workspace_delta_artifact", json::Object{{"artifact_path", 3}}}});
  EXPECT_EQ(load_checkpoint_workspace_delta(env, bad, slot, *f.db.pool, "s", std::nullopt).error().text(),
            "manifest workspace_delta_artifact.artifact_path missing");
}

TEST(StoredPaths, AbsolutePathsSpelledThroughALinkToTheDataFolderAreInside) {
  LegacyFixture f;
  // The data folder as the user named it: a link to the real one. Earlier
  // versions stored absolute paths in that spelling.
  const auto spelled = f.data.parent_path() / "data-link";
  std::filesystem::create_directory_symlink(f.data, spelled);
  // Names the data folder by the link, the same spelling that the stored paths get below.
  quaverlin::testing::ScopedEnv env("QUAVERLIN_DATA_DIR", spelled.string());
  const std::string id = "55555555-5555-4555-8555-555555555555";
  f.add_session({.id = id, .title = "Linked", .branch_name = "feature/linked"});
  f.add_checkpoint(id, {.id = "c1", .operations = "[" + add_op("linked.txt", "through the link\n") + "]"});
  const auto folder = spelled / "checkpoints" / id / "c1";
  // Opened through the real folder, but naming its artifact through the link. Truncating replaces
  // whatever the manifest held before.
  std::ofstream(f.data / "checkpoints" / id / "c1" / "manifest.json", std::ios::trunc)
      << R"({"checkpoint_id":"c1","workspace_delta_artifact":{"artifact_path":")"
      << (folder / "workspace.delta.json").string() << "\"}}";
  // The statement needs no condition, as this test adds a single checkpoint.
  ASSERT_TRUE(f.db.pool->execute("UPDATE session_checkpoints SET manifest_path = ?",
                                 {(folder / "manifest.json").string()}));
  std::filesystem::create_directories(f.data.parent_path() / "outside");
  std::ofstream(f.data.parent_path() / "outside" / "manifest.json") << "{}";
  std::filesystem::create_symlink(f.data.parent_path() / "outside", f.data / "escape");

  const MigrationEnv run_env{spelled, [](std::string_view) -> Result<ParsedDelta> { return ParsedDelta{}; }, nullptr};
  // The second and third paths begin with the data folder's own spelling yet lead out of it, so
  // comparing the unresolved text by its prefix would let them in.
  for (const auto& [stored, inside] : std::vector<std::pair<std::filesystem::path, bool>>{
           {folder / "manifest.json", true},
           {spelled / "checkpoints" / ".." / ".." / "outside" / "manifest.json", false},
           {spelled / "escape" / "manifest.json", false}}) {
    EXPECT_EQ(read_checkpoint_manifest(run_env, stored.string()).has_value(), inside) << stored;
  }
  const auto run = f.run({"migrate"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("  migrated            1\n"), std::string::npos) << run.out;
  const auto line = "refs/quaverlin/sessions/" + ids::derive_short_sid(id) + "/lines/" + ids::derive_short_sid("c1");
  // This text is reached through two stored link paths: the row's path to the manifest, then the
  // manifest's path to the delta.
  EXPECT_EQ(f.git({"show", line + ":linked.txt"}), "through the link\n");
}

TEST(StateFileLock, ASaveWaitsForTheWriterHoldingTheLock) {
  LegacyFixture f;
  const auto path = f.home / ".migration-state.json";
  auto held = migration_state::StateFileLock::acquire(path);
  ASSERT_TRUE(held);
  // Atomic because both threads use it. It turns true only after the save has returned.
  std::atomic<bool> saved{false};
  std::thread writer([&] {
    EXPECT_TRUE(save_migration_state(new_migration_state(), path));
    saved = true;
  });
  // Gives the writer time to reach the lock; a save that ignored it would most likely be done by
  // then. A slow writer cannot make the next two checks fail, since they expect that nothing is
  // saved yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(saved.load());
  EXPECT_FALSE(std::filesystem::exists(path));
  { auto released = std::move(*held); }
  // Joined only after the lock is released above. The other way round, this thread would wait for
  // a writer that is itself waiting for the lock.
  writer.join();
  EXPECT_TRUE(saved.load());
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(StateFileLock, ARunReadsTheStateOnlyOnceItHoldsTheRunLock) {
  LegacyFixture f;
  // What the application is writing: not a state file the run could use.
  const std::string writing = "{\"version\": 1, \"sessions\": {";
  // Cut off in the middle, this is not valid JSON. A run that read it before trying the lock would
  // complain about the file and not about the other run.
  std::ofstream(f.home / ".migration-state.json") << writing;
  auto held = migration_state::RunLock::try_acquire(f.home);
  ASSERT_TRUE(held) << held.error().text();
  const auto run = f.run({"migrate"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("another migration run is in progress"), std::string::npos) << run.err;
  // The refused run must leave the file exactly as it found it.
  EXPECT_EQ(state_text(f), writing);
}

}  // namespace
}  // namespace quaverlin::migration::testing
