// libgit2's configuration glob iterator is replaced by ours (it leaks in the
// library); remote lookups, URL rewriting and remote listing must read exactly
// as before.

#include <git2.h>

#include "environment/git_library.hpp"
#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

using ConfigGlobIteratorTest = GitTest;

TEST_F(ConfigGlobIteratorTest, RemoteUrlsAreStillRewrittenByInsteadOf) {
  auto builder = make_repo();
  builder.set_config("url.https://mirror.example/.insteadOf", "https://origin.example/");
  builder.set_config("url.ssh://push.example/.pushInsteadOf", "https://origin.example/");
  builder.add_remote("origin", "https://origin.example/team/app.git");
  auto repo = open(builder);

  git_remote* raw = nullptr;
  ASSERT_EQ(git_remote_lookup(&raw, repo.get(), "origin"), 0);
  // Takes ownership only once the lookup has succeeded, so the remote is freed even if an
  // expectation below fails.
  GitPtr<git_remote> remote(raw);
  EXPECT_STREQ(git_remote_url(remote.get()), "https://mirror.example/team/app.git");
  EXPECT_STREQ(git_remote_pushurl(remote.get()), "ssh://push.example/team/app.git");
}

TEST_F(ConfigGlobIteratorTest, GlobsMatchNamesAnywhereAndRefuseBadPatterns) {
  auto builder = make_repo();
  builder.add_remote("origin", "https://origin.example/a.git");
  builder.add_remote("upstream", "https://upstream.example/b.git");
  // Holds "remote" with no dot after it, so the pattern "remote\\..*\\.url" must pass it over.
  builder.set_config("branch.main.remote", "origin");
  auto repo = open(builder);

  git_strarray names{};
  ASSERT_EQ(git_remote_list(&names, repo.get()), 0);
  // Copied first, because disposing of the array frees the strings it points to.
  std::vector<std::string> listed(names.strings, names.strings + names.count);
  git_strarray_dispose(&names);
  EXPECT_EQ(listed, (std::vector<std::string>{"origin", "upstream"}));

  git_config* raw_config = nullptr;
  ASSERT_EQ(git_repository_config_snapshot(&raw_config, repo.get()), 0);
  GitPtr<git_config> config(raw_config);
  std::vector<std::string> seen;
  ASSERT_EQ(git_config_foreach_match(
                config.get(), "remote\\..*\\.url",
                [](const git_config_entry* entry, void* payload) {
                  // A lambda passed as a C callback can't capture, so the vector arrives through
                  // the payload pointer.
                  static_cast<std::vector<std::string>*>(payload)->emplace_back(entry->name);
                  // Zero continues the walk; any other value would end it and become the result of
                  // the whole call.
                  return 0;
                },
                &seen),
            0);
  EXPECT_EQ(seen, (std::vector<std::string>{"remote.origin.url", "remote.upstream.url"}));

  git_config_iterator* iterator = nullptr;
  // The open group makes the expression invalid, and the error must come from creating the
  // iterator, before any entry is read.
  EXPECT_LT(git_config_iterator_glob_new(&iterator, config.get(), "remote\\.(unclosed"), 0);
}

}  // namespace
}  // namespace quaverlin::environment::test
