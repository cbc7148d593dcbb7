// A project's configuration is kept between reads while nothing it was read
// from changed, and every change shows at the next read: a save, another
// program moving the branch, a sync taking origin's copy, the refs packed, and
// the working folder's document appearing, changing in place, going, or a
// link put in its place.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "environment/repository.hpp"
#include "projects/config_branch.hpp"
#include "projects/kept_project_config.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::projects {
namespace {

namespace fs = std::filesystem;
using testing::RepoBuilder;

// A configuration told apart by its one command's name (all names of one
// length, so that a document rewritten in place keeps its size).
project_config::ProjectConfig named(const std::string& name) {
  project_config::ProjectConfig config;
  config.commands = {{name, "true", "startup", false}};
  return config;
}

std::string yaml(const std::string& name) { return project_config::write_project_config_yaml(named(name)); }

// A commit holding the document, on `parent` when given.
std::string config_commit(RepoBuilder& repo, const std::string& name, const std::string& parent = "") {
  const std::string blob = repo.git({"hash-object", "-w", "--stdin"}, yaml(name)).substr(0, 40);
  const std::string inner = repo.git({"mktree"}, "100644 blob " + blob + "\tproject.yaml\n").substr(0, 40);
  const std::string tree = repo.git({"mktree"}, "040000 tree " + inner + "\t.zorv\n").substr(0, 40);
  std::vector<std::string> args{"commit-tree", tree, "-m", name};
  if (!parent.empty()) args.insert(args.end(), {"-p", parent});
  return repo.git(args).substr(0, 40);
}

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string name_read(const KeptProjectConfig& config) {
  if (!config) return "(none)";
  return config->commands.empty() ? "(no command)" : config->commands.front().name;
}

struct Project {
  RepoBuilder repo;
  fs::path path() const { return repo.path(); }
  fs::path document() const { return repo.path() / ".zorv" / "project.yaml"; }
};

struct Change {
  const char* name;
  std::function<void(Project&)> arrange;
  std::function<void(Project&)> change;
  const char* kept;
  const char* after;
};

// Every project starts with "alpha" on its configuration branch.
const std::vector<Change>& changes() {
  static const std::vector<Change> kChanges{
      {"a save through save_config_to_branch", [](Project&) {},
       [](Project& p) { ASSERT_TRUE(save_config_to_branch(p.path(), named("bravo"), "save", {}, {})); }, "alpha",
       "bravo"},
      {"another program moving the branch",
       [](Project&) {},
       [](Project& p) {
         const std::string tip = p.repo.rev("refs/heads/quaverlin/config");
         p.repo.git({"update-ref", "refs/heads/quaverlin/config", config_commit(p.repo, "bravo", tip)});
       },
       "alpha", "bravo"},
      {"a sync taking origin's newer copy",
       [](Project& p) {
         const std::string tip = p.repo.rev("refs/heads/quaverlin/config");
         p.repo.git({"update-ref", "refs/remotes/origin/quaverlin/config", config_commit(p.repo, "bravo", tip)});
       },
       [](Project& p) {
         auto opened = environment::open_repository(p.path());
         ASSERT_TRUE(opened);
         EXPECT_EQ(read_config_branch_file(opened->get(), true).state, ConfigBranchState::local_behind);
       },
       "alpha", "bravo"},
      {"the branch moved among packed refs only",
       [](Project& p) { p.repo.git({"pack-refs", "--all"}); },
       [](Project& p) {
         const std::string tip = p.repo.rev("refs/heads/quaverlin/config");
         p.repo.git({"update-ref", "refs/heads/quaverlin/config", config_commit(p.repo, "bravo", tip)});
         p.repo.git({"pack-refs", "--all"});
         ASSERT_FALSE(fs::exists(p.path() / "refs" / "heads" / "quaverlin" / "config"));
       },
       "alpha", "bravo"},
      {"the working folder's document appearing", [](Project&) {},
       [](Project& p) { write_text(p.document(), yaml("bravo")); }, "alpha", "bravo"},
      {"the working folder's document rewritten in place at the same size",
       [](Project& p) { write_text(p.document(), yaml("bravo")); },
       [](Project& p) { write_text(p.document(), yaml("delta")); }, "bravo", "delta"},
      {"the working folder's document going", [](Project& p) { write_text(p.document(), yaml("bravo")); },
       [](Project& p) { fs::remove(p.document()); }, "bravo", "alpha"},
      // A link is never read (it could point out of the repository).
      {"the working folder's document replaced by a link",
       [](Project& p) { write_text(p.document(), yaml("bravo")); },
       [](Project& p) {
         write_text(p.path() / "one.yaml", yaml("delta"));
         fs::remove(p.document());
         fs::create_symlink(p.path() / "one.yaml", p.document());
       },
       "bravo", "(error)"},
      {"the working folder's document a dangling link", [](Project&) {},
       [](Project& p) {
         fs::create_directories(p.document().parent_path());
         fs::create_symlink(p.path() / "nowhere.yaml", p.document());
       },
       "alpha", "(error)"},
  };
  return kChanges;
}

std::string name_or_error(const Result<KeptProjectConfig>& read) { return read ? name_read(*read) : "(error)"; }

TEST(KeptProjectConfig, AnswersTheKeptCopyUntilWhatItWasReadFromChanges) {
  testing::TempDir root;
  std::vector<Project> projects;
  for (std::size_t i = 0; i < changes().size(); ++i) {
    Project project{RepoBuilder::init_bare(root.path() / ("p" + std::to_string(i)))};
    project.repo.git({"update-ref", "refs/heads/quaverlin/config", config_commit(project.repo, "alpha")});
    changes()[i].arrange(project);
    projects.push_back(std::move(project));
  }
  // What was written within the last second is never kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (std::size_t i = 0; i < changes().size(); ++i) {
    const Change& c = changes()[i];
    Project& project = projects[i];
    auto first = read_kept_project_config(project.path());
    auto second = read_kept_project_config(project.path());
    ASSERT_TRUE(first && second) << c.name;
    EXPECT_EQ(name_read(*first), c.kept) << c.name;
    EXPECT_EQ(first->get(), second->get()) << c.name << ": the second read answers the kept copy";
    c.change(project);
    EXPECT_EQ(name_or_error(read_kept_project_config(project.path())), c.after) << c.name;
    EXPECT_EQ(name_or_error(read_kept_project_config(project.path())), c.after) << c.name << ", read again";
    auto loaded = load_project_config(project.path());
    EXPECT_EQ(loaded && *loaded ? (*loaded)->commands.front().name : std::string("(error)"), c.after) << c.name;
  }
}

TEST(KeptProjectConfig, WhatChangedWithinTheLastSecondIsReadAnew) {
  testing::TempDir root;
  Project branch{RepoBuilder::init_bare(root.path() / "branch")};
  branch.repo.git({"update-ref", "refs/heads/quaverlin/config", config_commit(branch.repo, "alpha")});
  Project working{RepoBuilder::init_bare(root.path() / "working")};
  write_text(working.document(), yaml("bravo"));
  // However busy the machine, a time ahead of the clock stays within the
  // last second.
  const auto ahead = fs::file_time_type::clock::now() + std::chrono::hours(1);
  fs::last_write_time(branch.path() / "refs" / "heads" / "quaverlin" / "config", ahead);
  fs::last_write_time(working.document(), ahead);
  for (const Project* project : {&branch, &working}) {
    auto first = read_kept_project_config(project->path());
    auto second = read_kept_project_config(project->path());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->get(), second->get()) << project->path();
  }
}

// Some thirty readers ask for the configuration: a working document that
// does not parse is parsed once, and its error answered again until it changes.
TEST(KeptProjectConfig, AWorkingDocumentThatDoesNotParseIsKeptWithItsError) {
  testing::TempDir root;
  const fs::path folder = root.path() / "p";
  write_text(folder / ".zorv" / "project.yaml", "commands: [[a]]\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto first = read_kept_project_config(folder);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().text().starts_with("Failed to parse project config: ")) << first.error().text();
  EXPECT_TRUE(project_config_is_kept(folder)) << "the next read parses the document again";
  auto second = read_kept_project_config(folder);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  // Put right, it is read afresh.
  write_text(folder / ".zorv" / "project.yaml", yaml("bravo"));
  EXPECT_FALSE(project_config_is_kept(folder));
  EXPECT_EQ(name_or_error(read_kept_project_config(folder)), "bravo");
}

TEST(KeptProjectConfig, AFullKeepLetsTheOldestGo) {
  testing::TempDir root;
  std::vector<fs::path> folders;
  for (std::size_t i = 0; i <= kKeptProjectConfigs; ++i) {
    folders.push_back(root.path() / ("p" + std::to_string(i)));
    write_text(folders.back() / ".zorv" / "project.yaml", yaml("alpha"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::vector<KeptProjectConfig> first;
  for (const auto& folder : folders) first.push_back(*read_kept_project_config(folder));
  // The last one read took the place of the first.
  EXPECT_EQ(read_kept_project_config(folders.back())->get(), first.back().get());
  EXPECT_EQ(read_kept_project_config(folders[1])->get(), first[1].get());
  EXPECT_NE(read_kept_project_config(folders.front())->get(), first.front().get());
}

}  // namespace
}  // namespace quaverlin::projects
