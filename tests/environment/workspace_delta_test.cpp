/*
 * Checks how a plain work folder is compared with a commit's tree, and how the per-file text
 * summary is built from a repository's uncommitted changes. The delta tests share one path: commit
 * a repository, snapshot its branch as the base, fill a separate folder, then compare the ordered
 * operations flattened to short strings. The base must be taken after the commit it stands for,
 * and the folder needs its own copy of README.md, which make_repo already commits, or a delete
 * shows up in the listing. The summary tests edit inside the repository itself and look at the
 * returned text.
 */
#include "environment/workspace_delta.hpp"

#include <gmock/gmock.h>

#include <random>

#include "environment/base_tree_files.hpp"
#include "environment/workspace_semantic_summary.hpp"
#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds no state of its own. Each test builds its repository and folders through the helpers, so
// nothing carries over from one test to the next.
class WorkspaceDeltaTest : public GitTest {
 protected:
  // Binary mode keeps NUL bytes and CRLF as given on each platform. An existing file is truncated,
  // so the same call serves to create and to edit.
  static void put(const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  // A failed collection throws, which ends the test with the error's text instead of dereferencing
  // an empty result further on. The snapshot is handed over by unique_ptr, so the caller must keep
  // it alive while it reads files through it.
  std::unique_ptr<BaseTreeFiles> base_of(const testing::RepoBuilder& repo, const std::string& branch = "main") {
    auto base = collect_branch_tree_files(repo.path(), branch);
    if (!base) throw std::runtime_error(base.error().display());
    return std::move(*base);
  }
  // "A path", "M path" (patch or "<binary>"), "D path".
  static std::vector<std::string> listing(const WorkspaceDelta& delta) {
    std::vector<std::string> out;
    // The operations' own order is kept, so comparing the listing also checks the sorting.
    for (const auto& op : delta.operations) {
      if (std::holds_alternative<FileAdd>(op)) out.push_back("A " + operation_path(op));
      if (std::holds_alternative<FileDelete>(op)) out.push_back("D " + operation_path(op));
      // The marker means just that no patch is present. Text files past a size limit get it too,
      // as edited.txt does in the size limit test.
      if (const auto* m = std::get_if<FileModify>(&op)) out.push_back("M " + m->path + (m->patch ? "" : " <binary>"));
    }
    return out;
  }
};

TEST_F(WorkspaceDeltaTest, TreeFilesAreEveryBlobAtEveryDepthAndReadOnDemand) {
  auto repo = make_repo();
  repo.write("src/lib/a.rs", "fn a() {}\n").write("z.txt", "z\n").commit("files");
  auto base = base_of(repo);
  // README.md comes from the commit make_repo has made. Upper case sorts before lower case here,
  // as bytes do.
  EXPECT_EQ(std::vector<std::string>(base->files.begin(), base->files.end()),
            (std::vector<std::string>{"README.md", "src/lib/a.rs", "z.txt"}));
  // The result has two layers: the outer one tells whether the lookup worked, the inner one
  // whether there are bytes to return.
  auto bytes = read_base_file(*base, "src/lib/a.rs");
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(**bytes, "fn a() {}\n");
  // A path the tree does not have is a successful lookup with nothing inside, not an error.
  auto missing = read_base_file(*base, "nope.txt");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(WorkspaceDeltaTest, BranchesResolveOriginFirstAndMissingBranchesNameTheCallersText) {
  auto repo = make_repo();
  // The branch is made before main moves, so refs/heads/feature stays on the commit whose
  // README.md reads "hello".
  repo.branch("feature");
  repo.commit_file("README.md", "main moved\n", "main");
  // refs/remotes/origin/feature points at the newer commit: it wins over refs/heads/feature.
  repo.git({"update-ref", "refs/remotes/origin/feature", "main"});
  auto file = read_branch_file(repo.path(), "origin/feature", "README.md");
  ASSERT_TRUE(file && *file) << error_text(file);
  EXPECT_EQ(**file, "main moved\n");
  // With origin's ref gone the lookup falls back to the local branch, which still has the old
  // text. That proves the earlier answer came from the remote ref.
  repo.git({"update-ref", "-d", "refs/remotes/origin/feature"});
  file = read_branch_file(repo.path(), "feature", "README.md");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ(**file, "hello\n");
  auto absent = read_branch_file(repo.path(), "feature", "no/such");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // The error quotes the name with its "origin/" prefix, although the lookup also tries names
  // without it.
  auto missing = collect_branch_tree_files(repo.path(), "origin/gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), error::ErrorCode::git);
  EXPECT_THAT(missing.error().text(), HasSubstr("Branch 'origin/gone' not found: "));

  // Only the local branch is left at this point, so the plain name resolves and the prefixed one
  // finds nothing.
  EXPECT_TRUE(resolve_branch_oid(repo.path(), "feature"));
  EXPECT_FALSE(resolve_branch_oid(repo.path(), "origin/feature"));  // the prefix is not dropped here
  EXPECT_FALSE(resolve_branch_oid(dir("not-a-repo"), "main"));
}

TEST_F(WorkspaceDeltaTest, WorkFolderAgainstBaseListsAddsModifiesAndDeletesInPathOrder) {
  auto repo = make_repo();
  // One file for each outcome: unchanged, edited text, deleted, ignored though tracked, and edited
  // binary. The explicit length of 4 keeps the bytes after the NUL, where a bare literal would
  // stop.
  repo.write("keep.txt", "same\n")
      .write("edit.py", "a = 1\nb = 2\n")
      .write("gone.txt", "bye\n")
      .write("ignored/tracked.txt", "t\n")
      .write("bin.dat", std::string("ab\0c", 4))
      .commit("base");
  auto base = base_of(repo);
  const auto work = dir("work");
  // The folder's own ignore rules apply even to files the base tracks. ignored/tracked.txt is
  // therefore never compared and comes out as a delete, though it exists on disk.
  put(work / ".gitignore", "ignored/\n");
  put(work / "keep.txt", "same\n");
  put(work / "edit.py", "a = 1\nb = 3\n");
  put(work / "ignored/tracked.txt", "changed but ignored\n");
  put(work / ".hidden/new.txt", "new\n");
  // Same 4 bytes in length as the base's copy, so size alone cannot reveal the change.
  put(work / "bin.dat", std::string("ab\0d", 4));
  // The .git folder is left out of the walk, while other dot names such as .hidden are walked like
  // the rest.
  put(work / ".git/config", "not walked\n");
  put(work / "README.md", "hello\n");

  auto delta = summarize_workspace_semantic_changes(work, *base);
  ASSERT_TRUE(delta) << delta.error().display();
  EXPECT_EQ(delta->format_version, 1u);
  EXPECT_EQ(listing(*delta), (std::vector<std::string>{"A .gitignore", "A .hidden/new.txt", "M bin.dat <binary>",
                                                       "M edit.py", "D gone.txt", "D ignored/tracked.txt"}));
  // Index 3 follows from the listing above: .gitignore, .hidden/new.txt, bin.dat, edit.py.
  const auto& edit = std::get<FileModify>(delta->operations[3]);
  EXPECT_EQ(*edit.patch, "--- a/edit.py\n+++ b/edit.py\n@@ -1,2 +1,2 @@\n a = 1\n-b = 2\n+b = 3\n");
  // Without a patch, the operation has to carry the new bytes whole, including those after the
  // NUL.
  EXPECT_EQ(std::get<FileModify>(delta->operations[2]).content, std::string("ab\0d", 4));
}

TEST_F(WorkspaceDeltaTest, BinaryProbeStopsAt8192BytesAndLinksAreNotFollowed) {
  auto repo = make_repo();
  std::string late(9000, 'x'), early(9000, 'x');
  // Offset 8192 is the 8193rd byte, the first one the probe does not see, so this file still
  // counts as text and gets a patch. Offset 8191 is the last byte inside the probe and makes the
  // other file binary.
  late[8192] = '\0';
  early[8191] = '\0';
  repo.write("late.txt", late).write("early.txt", early).commit("probe");
  auto base = base_of(repo);
  const auto work = dir("work");
  put(work / "late.txt", late + "y");
  put(work / "early.txt", early + "y");
  put(work / "README.md", "hello\n");
  put(dir("outside") / "secret.txt", "outside\n");
  // Following the link would list linked/secret.txt. The expected single entry "A linked" shows
  // that the walk stops at the link.
  fs::create_directory_symlink(dir("outside"), work / "linked");
  auto delta = summarize_workspace_semantic_changes(work, *base);
  ASSERT_TRUE(delta) << delta.error().display();
  // The link is an entry of its own, its target text its content, as git
  // keeps it: nothing behind it is read.
  EXPECT_EQ(listing(*delta), (std::vector<std::string>{"M early.txt <binary>", "M late.txt", "A linked"}));
  EXPECT_EQ(std::get<FileAdd>(delta->operations.back()).content, dir("outside").string());
}

// Past the limit a file is measured, not read: the same size and blob id
// is no change, anything else is one, reported by its size. A caller that
// reports sizes keeps no file's bytes.
TEST_F(WorkspaceDeltaTest, FilesPastTheLimitAreComparedBySizeAndBlobId) {
  auto repo = make_repo();
  const std::string big(3000, 'b');
  std::string edited = big;
  // One byte differs in the middle and the size stays 3000, so only the blob id can tell this file
  // from the base's.
  edited[1500] = 'e';
  repo.write("same.txt", big).write("edited.txt", big).write("grown.txt", big).write("shrunk.txt", big);
  repo.write("small.txt", "x\n").write("bin.dat", std::string("ab\0c", 4)).commit("base");
  auto base = base_of(repo);
  const auto work = dir("work");
  put(work / "README.md", "hello\n");
  put(work / "same.txt", big);
  put(work / "edited.txt", edited);
  put(work / "grown.txt", big + "more");
  // Here the base's side is past the limit and the work file is not. One side is enough to leave
  // out the patch.
  put(work / "shrunk.txt", "b\n");
  put(work / "small.txt", "y\n");
  put(work / "bin.dat", std::string("ab\0d", 4));
  put(work / "new.txt", big);
  put(work / "new-small.txt", "n\n");
  fs::create_symlink("same.txt", work / "link");

  // With a limit of 1024 the 3000-byte files are measured, while the small ones are still read and
  // diffed.
  auto delta = summarize_workspace_semantic_changes(work, *base, {.file_size_limit = 1024, .keep_contents = false});
  ASSERT_TRUE(delta) << delta.error().display();
  EXPECT_EQ(listing(*delta),
            (std::vector<std::string>{"M bin.dat <binary>", "M edited.txt <binary>", "M grown.txt <binary>", "A link",
                                      "A new-small.txt", "A new.txt", "M shrunk.txt <binary>", "M small.txt"}));
  // Sizes of the work folder's side, in the order of the listing above. The link counts the 8
  // characters of its target "same.txt". new-small.txt stands before new.txt because '-' sorts
  // before '.'.
  const std::vector<std::uint64_t> sizes{4, 3000, 3004, 8, 2, 3000, 2, 2};
  for (std::size_t i = 0; i < delta->operations.size(); ++i) {
    const auto& op = delta->operations[i];
    SCOPED_TRACE(operation_path(op));
    if (const auto* added = std::get_if<FileAdd>(&op)) {
      EXPECT_EQ(added->size, sizes[i]);
      EXPECT_EQ(added->content, "");
    } else if (const auto* modified = std::get_if<FileModify>(&op)) {
      EXPECT_EQ(modified->size, sizes[i]);
      // A modify's content is optional, so "not kept" is an unset value and cannot be confused
      // with a file that became empty.
      EXPECT_FALSE(modified->content);
    }
  }
  // Dropping contents does not drop patches: a small text file still reports its edit.
  EXPECT_EQ(*std::get<FileModify>(delta->operations.back()).patch,
            "--- a/small.txt\n+++ b/small.txt\n@@ -1 +1 @@\n-x\n+y\n");
}

// A file with the base's size is compared by blob id, hashed as it streams:
// when it is unchanged neither it nor the base's blob is read whole. The
// base's object here is broken at its end: its start still tells its size.
TEST_F(WorkspaceDeltaTest, UnchangedFilesAreComparedByBlobIdWithoutReadingTheBase) {
  auto repo = make_repo();
  // The fixed seed gives the same bytes in each run.
  std::mt19937 noise(7);  // bytes that do not compress: the object is far longer than its start
  std::string same(64 * 1024, '\0');
  for (auto& byte : same) byte = static_cast<char>(noise());
  repo.write("same.bin", same).write("edited.txt", "a = 1\n").commit("base");
  auto base = base_of(repo);
  const std::string id = repo.rev("HEAD:same.bin");
  // Git keeps a loose object in a folder named by the first two digits of its id, under a file
  // name made of the rest.
  const auto object = repo.path() / ".git" / "objects" / id.substr(0, 2) / id.substr(2);
  // Git writes its objects read-only, so the stream below could not open the file for writing
  // without this.
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  {
    // The block closes the stream, and so flushes the changed byte, before the object is read
    // again.
    std::fstream file(object, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(-1, std::ios::end);
    const char last = static_cast<char>(file.get());
    // Reading moved the position past the last byte, so it has to go back. A seek is also required
    // when a file stream turns from reading to writing.
    file.seekp(-1, std::ios::end);
    file.put(static_cast<char>(~last));  // the stream's checksum: inflating it all fails
  }
  // Confirms the setup: if the base's blob could still be inflated, the test would pass even for
  // code that reads it whole. The damage shows as a missing value, not as an error.
  auto whole = read_base_file(*base, "same.bin");
  ASSERT_TRUE(whole);
  ASSERT_FALSE(*whole);  // the base's bytes can no longer be read

  const auto work = dir("work");
  put(work / "README.md", "hello\n");
  put(work / "same.bin", same);
  // The edit keeps the size at 6 bytes, so this file goes through the same blob id comparison and
  // must come out as changed.
  put(work / "edited.txt", "a = 2\n");
  auto delta = summarize_workspace_semantic_changes(work, *base);
  ASSERT_TRUE(delta) << delta.error().display();
  EXPECT_EQ(listing(*delta), (std::vector<std::string>{"M edited.txt"}));
}

TEST_F(WorkspaceDeltaTest, WorkspaceSemanticSummaryJoinsOneReportPerChangedFile) {
  auto repo = make_repo();
  repo.commit_file("a.py", "def f():\n    return 1\n", "code");
  // The second member picks a single file. With nullopt each changed file is reported.
  auto clean = summarize_workspace_semantics({repo.path(), std::nullopt});
  EXPECT_FALSE(clean.failed);
  EXPECT_EQ(clean.text, "No changes detected.");

  put(repo.path() / "a.py", "def f():\n    return 2\n");
  put(repo.path() / "b.txt", "new\n");
  auto all = summarize_workspace_semantics({repo.path(), std::nullopt});
  ASSERT_FALSE(all.failed) << all.text;
  EXPECT_THAT(all.text, HasSubstr("=== a.py ===\nStats: +0 / -0 / ~1  (moves: 0)\nEngine: semantic\n"));
  // Reports are separated by a blank line. b.txt was never added to git, so untracked files count
  // as changes too.
  EXPECT_THAT(all.text, HasSubstr("\n\n=== b.txt ===\n"));
  auto one = summarize_workspace_semantics({repo.path(), std::string("b.txt")});
  EXPECT_EQ(one.text.find("a.py"), std::string::npos);
  // A file in another encoding reads as its edit, both sides alike.
  repo.commit_file("latin1.txt", "caf\xe9\nline2\n", "latin-1");
  put(repo.path() / "latin1.txt", "caf\xe9\nline2 changed\n");
  auto latin1 = summarize_workspace_semantics({repo.path(), std::string("latin1.txt")});
  EXPECT_THAT(latin1.text, HasSubstr("=== latin1.txt ===\nStats: +0 / -0 / ~1 "));

  // Failure is told by the flag, and the message travels in the same text field that otherwise
  // holds the summary.
  auto broken = summarize_workspace_semantics({dir("not-a-repo"), std::nullopt});
  EXPECT_TRUE(broken.failed);
  EXPECT_THAT(broken.text, HasSubstr("Failed to open repository: "));
}

// The summary reads the work tree as the user's diff view does: a file
// checked out with other line endings changes only in the lines edited, and
// an edit of a byte that is not UTF-8 is a change, not two equal
// replacement characters.
TEST_F(WorkspaceDeltaTest, WorkspaceSemanticSummaryComparesTheFilesAsTheirDiffViewDoes) {
  std::string lines, crlf;
  // The same 20 lines twice, differing only in their endings. If the carriage returns counted as
  // edits, all 20 lines would show as changed instead of one.
  for (int i = 1; i <= 20; ++i) {
    lines += "x" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    crlf += "x" + std::to_string(i) + " = " + std::to_string(i) + "\r\n";
  }
  std::string edited_crlf = crlf;
  edited_crlf.replace(edited_crlf.find("x5 = 5"), 6, "x5 = 50");
  struct Case {
    const char* what;
    const char* path;
    std::string attributes;               // .gitattributes, none when empty
    std::optional<std::string> autocrlf;  // core.autocrlf
    // In order: the bytes committed, the bytes git must put on disk at checkout, and the bytes
    // written over them as the user's edit.
    std::string committed, checked_out, edited;
    const char* stats;
  };
  // In the Latin-1 case 0xE9 becomes 0xE8. Neither is valid UTF-8 there, so decoding both to the
  // replacement character would make the lines equal and hide the edit.
  const Case cases[] = {
      {"eol=crlf", "a.py", "*.py text eol=crlf\n", std::nullopt, lines, crlf, edited_crlf,
       "=== a.py ===\nStats: +0 / -0 / ~1 "},
      {"core.autocrlf", "util.py", "", "true", lines, crlf, edited_crlf, "=== util.py ===\nStats: +0 / -0 / ~1 "},
      {"latin-1", "latin1.txt", "", std::nullopt, "caf\xe9\nline2\n", "caf\xe9\nline2\n", "caf\xe8\nline2\n",
       "=== latin1.txt ===\nStats: +0 / -0 / ~1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A repository per case, since the attributes and the configuration of one would alter the
    // line endings of the next.
    auto repo = testing::RepoBuilder::init(dir(c.what));
    if (c.autocrlf) repo.set_config("core.autocrlf", *c.autocrlf);
    if (!c.attributes.empty()) repo.write(".gitattributes", c.attributes);
    repo.write(c.path, c.committed).commit("base");
    // Checked out again, as a clone or a worktree has it.
    fs::remove(repo.path() / c.path);
    repo.git({"checkout", "--", c.path});
    // Without this check a checkout that left LF endings would go unnoticed and the case would
    // test nothing.
    ASSERT_EQ(read_text(repo.path() / c.path), c.checked_out);
    put(repo.path() / c.path, c.edited);
    auto summary = summarize_workspace_semantics({repo.path(), std::nullopt});
    ASSERT_FALSE(summary.failed) << summary.text;
    EXPECT_THAT(summary.text, HasSubstr(c.stats));
    EXPECT_THAT(summary.text, Not(HasSubstr("No semantic changes detected.")));
  }
}

// Under its limits a file too large is measured, a binary one named, and
// past a budget the rest are not read; each is named, in the files' order.
TEST_F(WorkspaceDeltaTest, WorkspaceSemanticSummaryNamesWhatItsLimitsLeaveOut) {
  auto repo = make_repo();
  repo.write("a.py", "def f():\n    return 1\n").write("big.txt", std::string(100, 'b') + "\n").commit("files");
  put(repo.path() / "a.py", "def f():\n    return 2\n");
  // 101 bytes in HEAD against 301 in the work tree, so a limit of 200 is passed by one side only,
  // and that is enough.
  put(repo.path() / "big.txt", std::string(300, 'b') + "\n");
  put(repo.path() / "logo.bin", std::string("\x89PNG\0\0", 6));
  put(repo.path() / "z.txt", "z\n");
  struct Case {
    const char* name;
    SemanticSummaryInput input;
    std::vector<std::string> summarised;
    std::vector<std::string> left_out;  // "path reason HEAD-size work-tree-size"
  };
  // For the limit of 50, a.py has 22 bytes on each side, 44 together, and fits. big.txt does not,
  // and from there on even the 2 bytes of z.txt are left out. Files past a budget are not
  // measured, hence their sizes of 0, while logo.bin has a HEAD size of 0 because HEAD lacks it.
  const std::vector<Case> cases = {
      {"no limits", {.worktree_path = repo.path()}, {"a.py", "big.txt", "z.txt"}, {"logo.bin binary 0 6"}},
      {"file size",
       {.worktree_path = repo.path(), .file_size_limit = 200},
       {"a.py", "z.txt"},
       {"big.txt too_large 101 301", "logo.bin binary 0 6"}},
      {"bytes read",
       {.worktree_path = repo.path(), .read_limit = 50},
       {"a.py"},
       {"big.txt past_limit 0 0", "logo.bin past_limit 0 0", "z.txt past_limit 0 0"}},
      {"text",
       {.worktree_path = repo.path(), .text_limit = 1},
       {},
       {"a.py past_limit 0 0", "big.txt past_limit 0 0", "logo.bin past_limit 0 0", "z.txt past_limit 0 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = summarize_workspace_semantics(c.input);
    ASSERT_FALSE(result.failed) << result.text;
    std::vector<std::string> summarised, left_out;
    // The first header opens the text and later ones follow a newline, so closing " ===" marks are
    // not taken for headers. For "=== a.py ===" the name runs from offset 4 up to the " ===" at 8.
    for (auto at = result.text.find("=== "); at != std::string::npos; at = result.text.find("\n=== ", at + 1)) {
      const auto from = result.text.find("=== ", at) + 4;
      summarised.push_back(result.text.substr(from, result.text.find(" ===\n", from) - from));
    }
    // Indexed by the enum's numeric value, so the names must keep the order of its enumerators.
    constexpr const char* kReasons[] = {"binary", "too_large", "past_limit"};
    for (const auto& file : result.left_out) {
      left_out.push_back(file.path + " " + kReasons[static_cast<int>(file.reason)] + " " +
                         std::to_string(file.head_size) + " " + std::to_string(file.worktree_size));
    }
    EXPECT_EQ(summarised, c.summarised);
    EXPECT_EQ(left_out, c.left_out);
    // Applies to each case: files that did not fit are named in left_out, not in the text.
    EXPECT_LE(result.text.size(), c.input.text_limit);
  }
}

}  // namespace
}  // namespace quaverlin::environment::test
