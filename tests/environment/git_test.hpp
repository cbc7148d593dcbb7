#pragma once
// The fixture of the git operation tests: per-test folders and environment,
// git isolated from the developer's own configuration, and helpers to open
// what a RepoBuilder made.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "environment/repository.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::environment::test {

class GitTest : public ::testing::Test {
 protected:
  GitTest() {
    testing::isolate_git_configuration();
    // Scratch folders the code makes (merge-tool copies) land in the test's
    // own root and go with it.
    std::filesystem::create_directories(temp_dir());
    env_.env().set("TMPDIR", temp_dir().string());
  }

  [[nodiscard]] std::filesystem::path dir(const std::string& name) const { return env_.root() / name; }
  // The temporary folder the code under test sees (TMPDIR).
  [[nodiscard]] std::filesystem::path temp_dir() const { return env_.root() / "tmp"; }

  // A work tree on main with one commit holding README.md.
  testing::RepoBuilder make_repo(const std::string& name = "repo") {
    auto repo = testing::RepoBuilder::init(dir(name));
    repo.commit_file("README.md", "hello\n", "Initial commit");
    return repo;
  }

  static Repository open(const testing::RepoBuilder& repo) {
    auto opened = open_repository(repo.path());
    if (!opened) throw std::runtime_error(opened.error().display());
    return std::move(*opened);
  }

  testing::TempEnv env_;
};

// The error's text, or a marker when the result holds a value.
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string("<no error>") : result.error().text();
}

std::string hex(const git_oid& oid);

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quaverlin::environment::test
