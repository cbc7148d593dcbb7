// The checkpoints a publish covers, read from a repository's commits: kinds
// and bodies, oldest first, from the target back to the last published one.

#include <gtest/gtest.h>

#include "environment/git_cli.hpp"
#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "git_messages/publish_range.hpp"
#include "substrate/checkpoint/checkpoint_message.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/worktree/repair.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::git_messages {
namespace {

// Holds a repository with four commits in a row on main: base carries no kind trailer, and first,
// second and third are checkpoints of the kinds manual, wip and manual. The tests ask for ranges
// between their ids.
class PublishRange : public ::testing::Test {
 protected:
  void SetUp() override {
    // The branch is named here so that it doesn't depend on the machine's init.defaultBranch.
    git({"init", "-q", "-b", "main", repo().string()});
    base = commit("Initial import\n");
    first = commit("Add login\n\nChecks the password.\n\nQuaverlin-Kind: manual\nQuaverlin-Session: s1\n");
    second = commit("Quick save\n\nQuaverlin-Kind: wip\n");
    // The uneven white space is the point of this message. The body is expected as "Two lines\nof
    // body", without the outer spaces, and the kind as "manual" in spite of the spaces around it.
    third = commit("Handle empty passwords\n\n  Two lines\nof body \n\nQuaverlin-Kind:  manual \n");
  }
  std::filesystem::path repo() const { return dir.path() / "repo"; }
  // Returns what git printed without its final newlines, so that the output of rev-parse can be
  // used as an id. It starts in the temporary folder because the repository isn't there yet for
  // init. A failure is recorded with EXPECT, as gtest's ASSERT macros can't be used in a function
  // that returns a value.
  std::string git(std::vector<std::string> args) {
    environment::GitRun run;
    run.cwd = dir.path();
    run.args = {"-c", "user.name=T", "-c", "user.email=t@example.com"};
    run.args.insert(run.args.end(), args.begin(), args.end());
    auto out = environment::run_git(run);
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error().text());
    std::string text = out ? out->stdout_text : std::string();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string commit(const std::string& message) {
    // The commits need no files, hence --allow-empty. Without --cleanup=verbatim git would strip
    // trailing white space from the message before it is stored, and the tests would no longer see
    // the text they wrote.
    git({"-C", repo().string(), "commit", "-q", "--allow-empty", "--cleanup=verbatim", "-m", message});
    return git({"-C", repo().string(), "rev-parse", "HEAD"});
  }
  static std::vector<std::string> kinds_and_bodies(const std::vector<agents::PublishCheckpoint>& range) {
    std::vector<std::string> out;
    for (const auto& c : range) out.push_back(c.kind + "|" + c.body.value_or("<none>"));
    return out;
  }

  quaverlin::testing::TempDir dir;
  std::string base, first, second, third;
};

TEST_F(PublishRange, WalksBackToTheLastPublishedCheckpointOrTheFirstCommitThatIsNone) {
  struct Case {
    std::string target;
    std::optional<std::string> last;
    std::vector<std::string> expected;
  };
  // The target belongs to the range and the last published checkpoint does not: from third back to
  // first gives second and third, and from third back to third gives nothing. With nothing
  // published the walk ends at base, which has no kind trailer, so base as the target gives an
  // empty range and no error.
  const std::vector<Case> cases = {
      {third, std::nullopt, {"manual|Checks the password.", "wip|<none>", "manual|Two lines\nof body"}},
      {third, first, {"wip|<none>", "manual|Two lines\nof body"}},
      {third, third, {}},
      {second, std::nullopt, {"manual|Checks the password.", "wip|<none>"}},
      {base, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto range = collect_checkpoints_in_publish_range(repo(), c.target, c.last);
    ASSERT_TRUE(range) << range.error().text();
    EXPECT_EQ(kinds_and_bodies(*range), c.expected) << c.target << " after " << c.last.value_or("-");
  }
}

TEST_F(PublishRange, IdsThatAreNoObjectIdsAndMissingRepositoriesFail) {
  // git itself would resolve HEAD~1 to a commit, but only a written-out object id is accepted.
  auto bad_target = collect_checkpoints_in_publish_range(repo(), "HEAD~1", std::nullopt);
  ASSERT_FALSE(bad_target);
  EXPECT_TRUE(bad_target.error().text().starts_with("target_checkpoint_id HEAD~1 is not a valid git oid: "))
      << bad_target.error().text();
  // The target is a good id here, so the error can only be about the other one. Unlike the
  // target's error, its text doesn't repeat the id.
  auto bad_last = collect_checkpoints_in_publish_range(repo(), third, std::string("--all"));
  ASSERT_FALSE(bad_last);
  EXPECT_TRUE(bad_last.error().text().starts_with("last_published_checkpoint_id is not a valid git oid: "));
  auto missing = collect_checkpoints_in_publish_range(dir.path() / "nowhere", third, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open substrate bare repo: ")) << missing.error().text();
}

// A commit on the repository whose tree holds a name written with a
// backslash, which the repair rewrites only on a checkpoint.
std::string commit_with_backslash_name(git_repository* repo, const std::string& message) {
  git_oid blob{};
  EXPECT_EQ(git_blob_create_from_buffer(&blob, repo, "content", 7), 0);
  git_treebuilder* tb = nullptr;
  // The null source starts from an empty tree, so the entry inserted below is its only one.
  EXPECT_EQ(git_treebuilder_new(&tb, repo, nullptr), 0);
  environment::GitPtr<git_treebuilder> builder(tb);
  // The C++ literal stands for src\a.txt, a single entry at the top of the tree and not a file in
  // a folder src.
  EXPECT_EQ(git_treebuilder_insert(nullptr, tb, "src\\a.txt", &blob, GIT_FILEMODE_BLOB), 0);
  git_oid tree_id{};
  EXPECT_EQ(git_treebuilder_write(&tree_id, tb), 0);
  git_tree* tree = nullptr;
  EXPECT_EQ(git_tree_lookup(&tree, repo, &tree_id), 0);
  environment::GitPtr<git_tree> owned_tree(tree);
  git_signature* raw = nullptr;
  EXPECT_EQ(git_signature_now(&raw, "T", "t@example.com"), 0);
  environment::GitPtr<git_signature> signature(raw);
  git_oid commit{};
  // The null reference name leaves HEAD and the branches where they are, and the commit has no
  // parents, so the cases don't build on each other. libgit2 stores the message without cleaning
  // it up, so tabs, carriage returns and trailing spaces reach the readers.
  EXPECT_EQ(git_commit_create(&commit, repo, nullptr, raw, raw, nullptr, message.c_str(), tree, 0, nullptr), 0);
  return environment::oid_hex(commit);
}

// Whether a commit is a checkpoint, and of which kind, reads the same to the
// checkpoint list, the publishable-work test, the publish range and the
// repair of backslash names.
TEST_F(PublishRange, EveryReaderOfTheKindTrailerAgrees) {
  struct Case {
    std::string what;
    std::string message;
    bool checkpoint;
    std::string kind_word;
  };
  // Being a checkpoint and having a kind word are separate answers: a blank value still makes a
  // checkpoint, with an empty word. A test on the word alone would mistake it for a plain commit.
  const std::vector<Case> cases = {
      {"trailer after the subject", "Subject\n\nQuaverlin-Kind: manual\n", true, "manual"},
      {"trailer as the only line, the title", "Quaverlin-Kind: manual\n", false, ""},
      {"leading white space", "Subject\n\n  Quaverlin-Kind: manual\n", false, ""},
      {"leading tab", "Subject\n\n\tQuaverlin-Kind: wip\n", false, ""},
      {"blank value", "Subject\n\nQuaverlin-Kind:   \n", true, ""},
      {"several kind trailers, the last counts", "Subject\n\nQuaverlin-Kind: wip\nQuaverlin-Kind: merge\n", true,
       "merge"},
      {"other trailers around it", "Subject\n\nQuaverlin-Merged-From-Checkpoint: x\nQuaverlin-Kind:  external \n"
                                   "Quaverlin-Imported-From-Oid: y\n", true, "external"},
      {"carriage returns", "Subject\r\n\r\nBody\r\nQuaverlin-Kind: merge\r\n", true, "merge"},
      {"key in lower case", "Subject\n\nquaverlin-kind: manual\n", false, ""},
      {"key without its colon", "Subject\n\nQuaverlin-Kind manual\n", false, ""},
      {"no trailer", "Initial import\n", false, ""},
  };
  auto opened = environment::open_repository(repo());
  ASSERT_TRUE(opened) << opened.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = substrate::checkpoint::parse_checkpoint_message(c.message);
    EXPECT_EQ(parsed.has_kind_trailer, c.checkpoint);
    EXPECT_EQ(parsed.kind_word, c.kind_word);
    EXPECT_EQ(substrate::publish::has_kind_trailer(c.message), c.checkpoint);
    const auto published = publish_checkpoint_from_message(c.message);
    EXPECT_EQ(published.has_value(), c.checkpoint);
    EXPECT_EQ(published ? published->kind : std::string(), c.kind_word);

    const std::string id = commit_with_backslash_name(opened->get(), c.message);
    git_oid oid{};
    ASSERT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
    // A new memo for each case keeps results of earlier rewrites out of this one.
    substrate::worktree::RewriteMemo memo;
    auto rewritten = substrate::worktree::rewrite_commit_portable_paths(opened->get(), oid, memo);
    ASSERT_TRUE(rewritten);
    // A commit's id covers its tree, so a renamed entry gives a new id, while a commit left alone
    // keeps its own. Comparing ids therefore tells whether the repair took it for a checkpoint.
    EXPECT_EQ(environment::oid_hex(*rewritten) != id, c.checkpoint);
  }
  auto body = publish_checkpoint_from_message("Subject\r\n\r\nBody\r\nQuaverlin-Kind: merge\r\n");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body, "Body");
}

// A body line that starts like a trailer is still body: only the trailers
// that end the message are cut.
TEST_F(PublishRange, TheBodyRunsToTheTrailersThatEndTheMessage) {
  // The first line has the prefix but no colon, and the second has the full form of a trailer.
  // Both are followed by "last", so neither is part of the block that ends the message.
  for (const std::string line : {"Quaverlin-style note", "Quaverlin-Dvr-Time-Ms: 5"}) {
    SCOPED_TRACE(line);
    const std::string id = commit("T\n\nfirst\n" + line + "\nlast\n\nQuaverlin-Kind: manual\n");
    auto range = collect_checkpoints_in_publish_range(repo(), id, third);
    ASSERT_TRUE(range) << range.error().text();
    EXPECT_EQ(kinds_and_bodies(*range), std::vector<std::string>{"manual|first\n" + line + "\nlast"});
    // The next round's commit is a child of this one. Moving the lower end forward keeps its range
    // to one checkpoint; otherwise the second round would find two.
    third = id;
  }
}

}  // namespace
}  // namespace quaverlin::git_messages
