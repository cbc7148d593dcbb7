/*
 * Applies deltas written as JSON to a real folder and compares the tree, the error codes and the
 * log lines that result. The operations are wrapped into a document, parsed and applied to root(),
 * while its sibling outside() holds files that must come through unchanged. Other tests fill the
 * same root from a commit of a git repository built on the spot. Within a test the root keeps its
 * contents from call to call, so later steps often depend on earlier ones.
 */
#include "workspace_delta/apply_delta.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "logging/logger.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"
#include "text/base64.hpp"

namespace quaverlin::workspace_delta {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The two folders are siblings below one temporary directory, so "../outside/victim.txt" taken
// from the root leads to a real file and an escape would be noticed.
class ApplyDeltaTest : public ::testing::Test {
 protected:
  ApplyDeltaTest() {
    testing::isolate_git_configuration();
    fs::create_directories(root());
    fs::create_directories(outside());
  }
  [[nodiscard]] fs::path root() const { return tmp_ / "root"; }
  [[nodiscard]] fs::path outside() const { return tmp_ / "outside"; }
  // Binary mode keeps line ends and bytes that are not text as given. The temporary stream closes
  // with the statement, so the file is complete when the function returns.
  void put(const fs::path& file, std::string_view content) const {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  // A delta that can't be parsed and one that can't be applied come back the same way, as an
  // error, so tests tell them apart by code or text.
  Result<void> apply(std::string_view operations) const {
    auto delta = parse_workspace_delta(std::string(R"({"operations":)") + std::string(operations) + "}");
    if (!delta) return fail(delta.error());
    return apply_delta(root(), *delta);
  }
  static std::string b64(std::string_view bytes) { return text::encode_base64(bytes); }
  // What the steps log at info and above while `body` runs.
  template <class Body>
  static std::string logged(Body body) {
    // The order of these locals matters: the sink writes into the stream by reference, and the
    // registration is destroyed before both. The pattern leaves out the time, so lines such as
    // "info text" can be compared exactly.
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %v");
    logging::SinkRegistration capture(sink, spdlog::level::info);
    body();
    return out.str();
  }
  // Every entry under `folder`, relative, sorted; links marked "@".
  static std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> out;
    // The iterator does not descend into links to folders by default, so a link leading outside is
    // one entry and its target's files are not listed.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      auto rel = it->path().lexically_relative(folder).generic_string();
      // The link test comes first because is_directory follows links and would mark a link to a
      // folder with "/".
      out.push_back(it->is_symlink() ? rel + "@" : it->is_directory() ? rel + "/" : rel);
    }
    // Directory iteration has no fixed order, so the names are sorted to make lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir tmp_;
};

TEST_F(ApplyDeltaTest, AddCreatesFoldersReplacesFilesAndLeavesNoTemporaryFiles) {
  put(root() / "old.txt", "old");
  // "./x//y.bin" has to land at x/y.bin. Its content starts with a NUL, so the length 3 is passed
  // explicitly; a plain literal would end at once.
  auto applied = apply(R"([{"op":"Add","path":"a/b/c.txt","content":")" + b64("abc") + R"("},
                           {"op":"Add","path":"old.txt","content":")" + b64("new") + R"(","executable":true},
                           {"op":"Add","path":"empty","content":""},
                           {"op":"Add","path":"./x//y.bin","content":")" + b64(std::string("\0\r\n", 3)) + R"("}])");
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(testing::read_file(root() / "a/b/c.txt"), "abc");
  EXPECT_EQ(testing::read_file(root() / "old.txt"), "new");
  // The file was written with "executable" set to true, and the owner's execute bit is expected to
  // stay off all the same.
  EXPECT_EQ(fs::status(root() / "old.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::file_size(root() / "empty"), 0u);
  EXPECT_EQ(testing::read_file(root() / "x/y.bin"), std::string("\0\r\n", 3));
  // The full listing also shows that no helper file was left beside the targets.
  EXPECT_EQ(listing(root()), (std::vector<std::string>{"a/", "a/b/", "a/b/c.txt", "empty", "old.txt", "x/", "x/y.bin"}));
}

TEST_F(ApplyDeltaTest, DeletePrunesEmptiedFoldersButNeverTheRoot) {
  put(root() / "one/two/file.txt", "x");
  put(root() / "keep/a.txt", "a");
  put(root() / "keep/sub/b.txt", "b");
  // Removing file.txt empties "two" and then "one", and both go. "keep/sub" goes too, but "keep"
  // still holds a.txt and stays. Deleting what does not exist counts as success.
  auto applied = apply(R"([{"op":"Delete","path":"one/two/file.txt"},
                           {"op":"Delete","path":"keep/sub/b.txt"},
                           {"op":"Delete","path":"never/was/here.txt"},
                           {"op":"Delete","path":"keep/ghost.txt"}])");
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(listing(root()), (std::vector<std::string>{"keep/", "keep/a.txt"}));

  // This takes the last file, so "keep" is pruned as well and the climb has to stop at the root.
  ASSERT_TRUE(apply(R"([{"op":"Delete","path":"keep/a.txt"}])"));
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_TRUE(listing(root()).empty());

  put(root() / "folder/inside.txt", "i");
  // A delete is for one entry and not for a tree, so a folder that still has contents gives an io
  // error.
  auto on_folder = apply(R"([{"op":"Delete","path":"folder"}])");
  ASSERT_FALSE(on_folder);
  EXPECT_EQ(on_folder.error().code(), error::ErrorCode::io);
}

TEST_F(ApplyDeltaTest, ModifyWritesContentOrPatchesTheCurrentText) {
  put(root() / "both.txt", "unchanged\n");
  put(root() / "patched.txt", "one\ntwo\nthree\n");
  Result<void> applied;
  const auto log = logged([&] {
    // With both fields present the content is used and the patch is not needed: "not a diff" would
    // otherwise fail. A hunk starting at "-0,0" has no old lines and so can create a file.
    applied = apply(R"([
      {"op":"Modify","path":"both.txt","content":")" + b64("content wins\n") + R"(","patch":"not a diff"},
      {"op":"Modify","path":"patched.txt","patch":"@@ -2 +2 @@\n-two\n+TWO\n"},
      {"op":"Modify","path":"created.txt","patch":"@@ -0,0 +1,2 @@\n+hello\n+world\n"}])");
  });
  ASSERT_TRUE(applied) << applied.error().display();
  // Content and patches that fit directly log nothing at info or above; a line appears when a
  // fallback was used, as below.
  EXPECT_EQ(log, "");
  EXPECT_EQ(testing::read_file(root() / "both.txt"), "content wins\n");
  EXPECT_EQ(testing::read_file(root() / "patched.txt"), "one\nTWO\nthree\n");
  EXPECT_EQ(testing::read_file(root() / "created.txt"), "hello\nworld\n");

  put(root() / "moved.py", "a = 1\n");
  // The hunk removes "gone = 0", which the file does not contain, so the patch fails. The ast_ops
  // entry then turns the integer 1 into 2 and gives "a = 2", not the patch's "b = 2".
  const auto rescued = logged([&] {
    applied = apply(R"([{"op":"Modify","path":"moved.py","patch":"@@ -1 +1 @@\n-gone = 0\n+b = 2\n",
        "ast_ops":[{"kind":"update","node_type":"integer","description":"","old_text":"1","new_text":"2"}]}])");
  });
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(testing::read_file(root() / "moved.py"), "a = 2\n");
  EXPECT_EQ(rescued, "info apply_delta: 'moved.py' applied via AstOpsRecovered fallback\n");
}

TEST_F(ApplyDeltaTest, ModifyFailuresNameTheirCause) {
  put(root() / "binary.dat", "\xff\xfe");
  put(root() / "text.txt", "a\n");
  struct Case {
    std::string operation;
    std::string message;
  };
  // The last two rows differ in how far the patch gets: "garbage" is no diff and gives
  // ParseFailed, while the hunk for "zzz" parses but matches nothing, and with no ast_ops to fall
  // back on it ends in NoReference.
  const Case cases[] = {
      {R"({"op":"Modify","path":"text.txt"})", "Modify operation for 'text.txt' has neither patch nor content"},
      {R"({"op":"Modify","path":"binary.dat","patch":"@@ -1 +1 @@\n-a\n+b\n"})",
       "apply_delta: cannot apply text patch to 'binary.dat' - on-disk content is not valid UTF-8 (invalid utf-8 "
       "sequence of 1 bytes from index 0). A previous capture step should have stored this file as binary "
       "`content` rather than a `patch`."},
      {R"({"op":"Modify","path":"text.txt","patch":"garbage"})",
       "Modify operation for 'text.txt' could not be applied (ParseFailed); no direct patch, ast_ops recovery, or "
       "reference-backed three-way merge succeeded"},
      {R"({"op":"Modify","path":"text.txt","patch":"@@ -1 +1 @@\n-zzz\n+b\n"})",
       "could not be applied (NoReference)"},
  };
  for (const auto& c : cases) {
    auto applied = apply("[" + c.operation + "]");
    ASSERT_FALSE(applied) << c.operation;
    EXPECT_EQ(applied.error().code(), error::ErrorCode::internal);
    EXPECT_THAT(applied.error().text(), HasSubstr(c.message));
  }
  // Three of the operations named this file, and none of them left a partial change.
  EXPECT_EQ(testing::read_file(root() / "text.txt"), "a\n");
}

TEST_F(ApplyDeltaTest, PathsOutsideTheRootOrThroughLinksAreRefusedAndTouchNothingOutside) {
  put(outside() / "victim.txt", "safe");
  fs::create_directory_symlink(outside(), root() / "escape");
  fs::create_symlink(outside() / "victim.txt", root() / "file-link");
  put(root() / "plain", "p");
  const std::string bytes = b64("pwned");
  // Covers climbing out, absolute paths, drive letters, a way through a linked folder, a path
  // below a plain file, and names that stand for the root itself.
  const std::string paths[] = {
      "../outside/victim.txt", "/etc/passwd", (outside() / "victim.txt").string(), "a/../../outside/victim.txt",
      "C:/victim.txt",         "c:victim.txt", "escape/victim.txt",                "escape/new.txt",
      "plain/below.txt",       "..",          "",                                  "./",
  };
  for (const auto& path : paths) {
    for (std::string op : {R"({"op":"Add","path":"P","content":"B"})", R"({"op":"Modify","path":"P","content":"B"})",
                           R"({"op":"Modify","path":"P","patch":"@@ -0,0 +1 @@\n+x\n"})",
                           R"({"op":"Delete","path":"P"})"}) {
      // The first capital P is the placeholder, since the keys and operation names before it have
      // none. The content is filled in afterwards by looking for "B" with its quotes, and the
      // patch and delete forms have no such field.
      op.replace(op.find('P'), 1, path);
      if (auto at = op.find("\"B\""); at != std::string::npos) op.replace(at + 1, 1, bytes);
      auto applied = apply("[" + op + "]");
      ASSERT_FALSE(applied) << op;
      EXPECT_EQ(applied.error().code(), error::ErrorCode::internal) << op << ": " << applied.error().display();
    }
  }
  // An unchanged listing shows that "escape/new.txt" was not created through the link either.
  EXPECT_EQ(listing(outside()), (std::vector<std::string>{"victim.txt"}));
  EXPECT_EQ(testing::read_file(outside() / "victim.txt"), "safe");
  EXPECT_TRUE(fs::is_symlink(root() / "escape"));

  // A link at the entry itself is replaced, never written through.
  auto replaced = apply(R"([{"op":"Add","path":"file-link","content":")" + bytes + R"("}])");
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_FALSE(fs::is_symlink(root() / "file-link"));
  EXPECT_EQ(testing::read_file(outside() / "victim.txt"), "safe");
  // And a removal takes the link away, not its target.
  fs::create_symlink(outside() / "victim.txt", root() / "file-link2");
  ASSERT_TRUE(apply(R"([{"op":"Delete","path":"file-link2"}])"));
  EXPECT_EQ(testing::read_file(outside() / "victim.txt"), "safe");
}

TEST_F(ApplyDeltaTest, OperationsStopAtTheFirstFailureAndKeepWhatWentBefore) {
  // Nothing is rolled back: "first" was applied and stays, the second operation fails, and "third"
  // is not tried.
  auto applied = apply(R"([{"op":"Add","path":"first","content":""},
                           {"op":"Delete","path":"../x"},
                           {"op":"Add","path":"third","content":""}])");
  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error().text(), HasSubstr("../x"));
  EXPECT_EQ(listing(root()), (std::vector<std::string>{"first"}));
  ASSERT_TRUE(apply("[]"));
}

TEST_F(ApplyDeltaTest, ModifyOfALinkKeepsItALink) {
  // The removed line has to match the link's target in full, so a target cut short while being
  // read would make the patch fail.
  const std::string long_target(4000, 't');
  fs::create_symlink(long_target, root() / "long");
  auto whole = apply(R"([{"op":"Modify","path":"long","patch":"@@ -1 +1 @@\n-)" + long_target +
                     R"(\n\\ No newline at end of file\n+short\n\\ No newline at end of file\n"}])");
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(fs::read_symlink(root() / "long"), "short");

  fs::create_symlink("old-target", root() / "link");
  // The text being patched is the link's target, which has no newline at its end. Both sides
  // therefore carry the "No newline" marker, or a newline would become part of the name.
  auto applied = apply(R"([{"op":"Modify","path":"link","patch":"@@ -1 +1 @@\n-old-target\n\\ No newline at end of file\n+new-target\n\\ No newline at end of file\n"}])");
  ASSERT_TRUE(applied) << applied.error().display();
  ASSERT_TRUE(fs::is_symlink(root() / "link"));
  EXPECT_EQ(fs::read_symlink(root() / "link"), "new-target");
}

TEST_F(ApplyDeltaTest, SeedingWritesTheCommitsFilesAndLinksAndSkipsSubmodules) {
  auto repo = testing::RepoBuilder::init(tmp_ / "repo");
  repo.write("a.txt", "a\n").write("dir/sub/b.txt", "b\r\n");
  fs::create_symlink("a.txt", repo.path() / "link");
  const std::string sub = repo.commit("files");
  // Mode 160000 records a commit id as the entry, which is how git stores a submodule. Writing it
  // straight into the index needs no second repository; any commit id will do.
  repo.git({"update-index", "--add", "--cacheinfo", "160000," + sub + ",vendor/lib"});
  repo.git({"commit", "-q", "-m", "with a submodule"});
  const std::string commit = repo.rev("HEAD");
  auto bare = tmp_ / "bare.git";
  // A bare clone has no checked-out files, so what is seeded must come from the stored objects.
  testing::run_git(tmp_.path(), {"clone", "--bare", "-q", repo.path().string(), bare.string()});
  put(root() / "stays.txt", "kept");
  put(root() / "a.txt", "replaced");

  Result<void> seeded;
  const auto log = logged([&] { seeded = seed_workspace_from_commit(root(), bare, commit); });
  ASSERT_TRUE(seeded) << seeded.error().display();
  EXPECT_EQ(log, "warning seed tree: skipping submodule entry 'vendor/lib' (filemode 160000, type commit) - this "
                 "entry will not appear in the materialized workspace\n");
  // The file the commit does not know is kept and a.txt is overwritten. The submodule's parent
  // folder appears although "lib" itself is skipped.
  EXPECT_EQ(listing(root()),
            (std::vector<std::string>{"a.txt", "dir/", "dir/sub/", "dir/sub/b.txt", "link@", "stays.txt", "vendor/"}));
  EXPECT_EQ(testing::read_file(root() / "a.txt"), "a\n");
  // The carriage return survives, so the bytes are written without any conversion of line ends.
  EXPECT_EQ(testing::read_file(root() / "dir/sub/b.txt"), "b\r\n");
  EXPECT_EQ(fs::read_symlink(root() / "link"), "a.txt");

  struct Case {
    std::string id;
    error::ErrorCode code;
    std::string message;
  };
  // "1234" is valid hex but too short, and it is refused as an id and not looked up as an
  // abbreviation. Forty a's are well formed, so that row gets as far as the search for the commit.
  const Case cases[] = {
      {"not-hex", error::ErrorCode::git, "invalid oid not-hex: "},
      {"1234", error::ErrorCode::git, "invalid oid 1234: "},
      {std::string(40, 'a'), error::ErrorCode::git, "find commit " + std::string(40, 'a') + ": "},
  };
  for (const auto& c : cases) {
    auto failed = seed_workspace_from_commit(root(), bare, c.id);
    ASSERT_FALSE(failed) << c.id;
    EXPECT_EQ(failed.error().code(), c.code);
    EXPECT_THAT(failed.error().text(), ::testing::StartsWith(c.message));
  }
  auto no_repo = seed_workspace_from_commit(root(), tmp_ / "missing", commit);
  ASSERT_FALSE(no_repo);
  EXPECT_EQ(no_repo.error().code(), error::ErrorCode::git2);
}

TEST_F(ApplyDeltaTest, SeedingNeverWritesThroughALinkInTheFolder) {
  auto repo = testing::RepoBuilder::init(tmp_ / "repo");
  repo.write("dir/b.txt", "b\n");
  const std::string commit = repo.commit("files");
  put(outside() / "b.txt", "safe");
  // The commit's "dir/b.txt" runs through this link, so following it would overwrite the file
  // outside. The seeding has to fail and not replace the link.
  fs::create_directory_symlink(outside(), root() / "dir");
  auto seeded = seed_workspace_from_commit(root(), repo.path() / ".git", commit);
  EXPECT_FALSE(seeded);
  EXPECT_EQ(testing::read_file(outside() / "b.txt"), "safe");
}

TEST(LegacyWorkspacePath, IsOneFolderBelowWorkspaces) {
  auto path = legacy_workspace_path("/data", "sess-1");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, fs::path("/data/workspaces/sess-1"));
  // The id must be one plain path component. Joining "/etc" would replace the whole path, and
  // "x/.." would lead back to the workspaces folder itself.
  for (std::string_view bad : {"..", "a/b", "/etc", "", "x/.."}) EXPECT_FALSE(legacy_workspace_path("/data", bad)) << bad;
}

}  // namespace
}  // namespace quaverlin::workspace_delta
