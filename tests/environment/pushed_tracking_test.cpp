#include "environment/pushed_tracking.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

git_oid oid(const std::string& hex) {
  git_oid id;
  git_oid_fromstrn(&id, hex.data(), hex.size() < GIT_OID_HEXSZ ? hex.size() : GIT_OID_HEXSZ);
  return id;
}

// What the tracking ref holds after a push moved it by hand, from what it
// held before the push and what it holds when the push lands. The commits
// stand in one line: before, origin's tip from before the push, the pushed
// commit, a tip a fetch brought after it.
TEST_F(GitTest, APushMovesItsTrackingRefOnlyFromWhatItHeldBefore) {
  auto repo = make_repo();
  const std::string before = repo.rev("HEAD");
  const std::string older = repo.commit_file("o.txt", "o\n", "Origin's tip before the push");
  const std::string pushed = repo.commit_file("a.txt", "a\n", "Pushed");
  const std::string fetched = repo.commit_file("b.txt", "b\n", "Fetched");
  constexpr const char* kRef = "refs/remotes/origin/main";
  struct Case {
    const char* name;
    bool existed_before;
    std::optional<std::string> now;  // nullopt: absent when the push lands
    bool locked;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"untouched", true, before, false, pushed},
      {"already moved by the push", true, pushed, false, pushed},
      {"moved by a fetch meanwhile", true, fetched, false, fetched},
      {"moved by a fetch to origin's tip from before the push", true, older, false, pushed},
      {"created by a fetch with origin's tip from before the push", false, older, false, pushed},
      {"pruned by a fetch meanwhile", true, std::nullopt, false, std::nullopt},
      {"new", false, std::nullopt, false, pushed},
      {"created by a fetch meanwhile", false, fetched, false, fetched},
      {"locked by another git", true, before, true, before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repo.git({"update-ref", "-d", kRef});
    if (c.now) repo.git({"update-ref", kRef, *c.now});
    const auto lock = repo.path() / ".git" / (std::string(kRef) + ".lock");
    if (c.locked) std::ofstream(lock) << *c.now << "\n";
    auto opened = open(repo);
    const std::optional<git_oid> was = c.existed_before ? std::optional(oid(before)) : std::nullopt;
    move_tracking_after_push(opened.get(), kRef, was, oid(pushed), "push: update tracking");
    std::filesystem::remove(lock);
    const std::string listed = repo.git({"for-each-ref", "--format=%(objectname)", kRef});
    EXPECT_EQ(listed, c.expected ? *c.expected + "\n" : "");
  }
}

}  // namespace
}  // namespace quaverlin::environment::test
