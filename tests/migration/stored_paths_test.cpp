// Paths read from legacy rows and manifests lead only to files inside the
// data folder; the state file's writers take turns.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "legacy_fixture.hpp"
#include "migration/artifacts.hpp"
#include "migration/state.hpp"
#include "migration_state/state_file_lock.hpp"

namespace quaverlin::migration::testing {
namespace {

TEST(StoredPaths, ManifestsAndArtifactsOutsideTheDataFolderAreRefused) {
  LegacyFixture f;
  const auto outside = f.data.parent_path() / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "manifest.json") << "{}";
  std::ofstream(outside / "delta.json") << R"({"operations":[]})";
  std::filesystem::create_symlink(outside, f.data / "escape");
  std::filesystem::create_directories(f.data / "checkpoints");
  std::ofstream(f.data / "checkpoints" / "manifest.json") << "{}";
  const MigrationEnv env{f.data, [](std::string_view) -> Result<ParsedDelta> { return ParsedDelta{}; }, nullptr};
  HydrationSlot slot;
  struct Case {
    std::string stored;
    bool inside;
  };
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
      EXPECT_TRUE(manifest.error().text().starts_with("read manifest " + c.stored + ": ")) << manifest.error().text();
    }
  }
  for (const auto& c : cases) {
    json::Object artifact{{"artifact_path", c.stored}};
    const json::Value manifest(json::Object{{"workspace_delta_artifact", json::Value(std::move(artifact))}});
    auto delta = load_checkpoint_workspace_delta(env, manifest, slot, *f.db.pool, "s", std::nullopt);
    EXPECT_EQ(delta.has_value(), c.inside) << c.stored;
    if (!c.inside) {
      EXPECT_EQ(delta.error().text(), "artifact " + c.stored + " not on disk and Convex download not implemented yet");
    }
  }
  const json::Value none(json::Object{{"workspace_delta_artifact", nullptr}});
  auto absent = load_checkpoint_workspace_delta(env, none, slot, *f.db.pool, "s", std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  const json::Value bad(json::Object{{"workspace_delta_artifact", json::Object{{"artifact_path", 3}}}});
  EXPECT_EQ(load_checkpoint_workspace_delta(env, bad, slot, *f.db.pool, "s", std::nullopt).error().text(),
            "manifest workspace_delta_artifact.artifact_path missing");
}

TEST(StateFileLock, ASaveWaitsForTheWriterHoldingTheLock) {
  LegacyFixture f;
  const auto path = f.home / ".migration-state.json";
  auto held = migration_state::StateFileLock::acquire(path);
  ASSERT_TRUE(held);
  std::atomic<bool> saved{false};
  std::thread writer([&] {
    EXPECT_TRUE(save_migration_state(new_migration_state(), path));
    saved = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(saved.load());
  EXPECT_FALSE(std::filesystem::exists(path));
  { auto released = std::move(*held); }
  writer.join();
  EXPECT_TRUE(saved.load());
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace quaverlin::migration::testing
