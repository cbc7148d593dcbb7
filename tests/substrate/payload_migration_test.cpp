// Re-encoding a session's plain payloads (written before the codec) in place:
// the local recording chunks and every payload commit, whose refs move to
// the rewritten commits; a mark keeps later runs off the git part.

#include "substrate/zorv/payload_migration.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "environment/repository.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/zorv/codec.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "support/small_stack.hpp"

namespace quaverlin::substrate::testing {
namespace {

using environment::GitPtr;
using environment::oid_hex;

// Plain text, one header line and two event lines. The tests append to it to get recordings whose
// blobs differ.
constexpr std::string_view kCast = "{\"version\":2,\"width\":80,\"height\":24}\n[0.5,\"o\",\"aGk=\"]\n[0.9,\"o\",\"aGk=\"]\n";
constexpr std::string_view kHistory = "{\"ts\":1,\"text\":\"ls\"}\n";

// The helpers that return a value use EXPECT, since a fatal ASSERT compiles only in functions
// returning void. After a failure the id stays zeroed and the test goes on.
git_oid blob(git_repository* repo, std::string_view bytes) {
  git_oid id{};
  EXPECT_EQ(git_blob_create_from_buffer(&id, repo, bytes.data(), bytes.size()), 0);
  return id;
}

// One mode applies to all entries, so a tree mixing blobs and subtrees can't be built here.
// Entries may come in any order, as the treebuilder sorts them when writing.
git_oid tree_of(git_repository* repo, const std::vector<std::pair<std::string, git_oid>>& entries, bool is_tree) {
  git_treebuilder* raw = nullptr;
  EXPECT_EQ(git_treebuilder_new(&raw, repo, nullptr), 0);
  GitPtr<git_treebuilder> tb(raw);
  for (const auto& [name, id] : entries) {
    EXPECT_EQ(git_treebuilder_insert(nullptr, raw, name.c_str(), &id, is_tree ? GIT_FILEMODE_TREE : GIT_FILEMODE_BLOB), 0);
  }
  git_oid out{};
  EXPECT_EQ(git_treebuilder_write(&out, raw), 0);
  return out;
}

// A payload commit as an older device wrote it: plain recording and history.
git_oid plain_payload(git_repository* repo, const std::string& cast, const git_oid* parent) {
  // Both names hold the same bytes, so a later difference between them can come only from how the
  // migration treats the name: "0001.cast" is re-encoded, "12.cast" is not.
  const git_oid recording = tree_of(repo, {{"0001.cast", blob(repo, cast)}, {"12.cast", blob(repo, cast)}}, false);
  const git_oid history = tree_of(repo, {{"0001.jsonl", blob(repo, kHistory)}}, false);
  // The root is assembled by hand because it holds two trees and a blob, which tree_of can't mix.
  git_oid root{};
  {
    git_treebuilder* raw = nullptr;
    git_treebuilder_new(&raw, repo, nullptr);
    GitPtr<git_treebuilder> tb(raw);
    git_treebuilder_insert(nullptr, raw, "recording", &recording, GIT_FILEMODE_TREE);
    git_treebuilder_insert(nullptr, raw, "terminal-history", &history, GIT_FILEMODE_TREE);
    const git_oid scrollback = blob(repo, "plain scrollback");
    git_treebuilder_insert(nullptr, raw, "scrollback", &scrollback, GIT_FILEMODE_BLOB);
    git_treebuilder_write(&root, raw);
  }
  git_tree* tree = nullptr;
  git_tree_lookup(&tree, repo, &root);
  GitPtr<git_tree> owned(tree);
  auto signature = environment::default_signature();
  std::vector<const git_commit*> parents;
  // Declared outside the branch so that the parent commit stays alive until git_commit_create has
  // read the borrowed pointer in parents.
  GitPtr<git_commit> parent_commit;
  if (parent != nullptr) {
    git_commit* p = nullptr;
    git_commit_lookup(&p, repo, parent);
    parent_commit.reset(p);
    parents.push_back(p);
  }
  git_oid out{};
  // The null ref name means no reference moves. The commit is a loose end until a caller points a
  // ref at it or names it as a parent.
  EXPECT_EQ(git_commit_create(&out, repo, nullptr, signature.get(), signature.get(), nullptr, "quaverlin payload", tree,
                              parents.size(), parents.data()),
            0);
  return out;
}

// Resolves "ref:path" and copies the blob by its length, so encoded bytes containing zeros arrive
// whole. A failed lookup gives "missing", which fails the caller's comparison instead of crashing.
// The path must name a blob, because the cast isn't checked.
std::string blob_at(git_repository* repo, const std::string& ref, const std::string& path) {
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo, (ref + ":" + path).c_str()) != 0) return "missing";
  GitPtr<git_object> owned(obj);
  const auto* b = reinterpret_cast<const git_blob*>(obj);
  return std::string(static_cast<const char*>(git_blob_rawcontent(b)), static_cast<std::size_t>(git_blob_rawsize(b)));
}

TEST(PayloadMigration, PlainPayloadsAreReencodedInPlaceOnce) {
  SubstrateProject project;
  const std::string sid = project.create_session("7d3c2b1a-0f9e-4d8c-b7a6-5e4d3c2b1a09");
  auto repo = environment::open_repository(project.bare).value();
  // One extra event line gives the second commit a recording of its own, so the loop below can
  // tell whether each ref kept its own content.
  const std::string second_cast = std::string(kCast) + "[1.5,\"o\",\"aGk=\"]\n";
  const git_oid first = plain_payload(repo.get(), std::string(kCast), nullptr);
  const git_oid second = plain_payload(repo.get(), second_cast, &first);
  const std::string ref_a = "refs/quaverlin/sessions/" + sid + "/payloads/" + std::string(40, 'a');
  const std::string ref_b = "refs/quaverlin/sessions/" + sid + "/payloads/" + std::string(40, 'b');
  git_reference* made = nullptr;
  ASSERT_EQ(git_reference_create(&made, repo.get(), ref_a.c_str(), &first, 1, nullptr), 0);
  git_reference_free(made);
  ASSERT_EQ(git_reference_create(&made, repo.get(), ref_b.c_str(), &second, 1, nullptr), 0);
  git_reference_free(made);
  // A local chunk in plain text, and a file whose name is no chunk name.
  const auto local = zorv::session_state_dir(project.worktree(sid)) / "recording";
  std::filesystem::create_directories(local);
  write_file(local / "0001.cast", kCast);
  write_file(local / "1.cast", kCast);

  auto moved = zorv::migrate_recording_payloads(project.bare, project.worktree(sid), sid);
  ASSERT_TRUE(moved) << moved.error().display();
  // Counts the two payload refs moved. The local chunk re-encoded in the same run isn't included,
  // or this would be 3.
  EXPECT_EQ(*moved, 2U);
  for (const auto& [ref, cast] : {std::pair{ref_a, std::string(kCast)}, std::pair{ref_b, second_cast}}) {
    const std::string stored = blob_at(repo.get(), ref, "recording/0001.cast");
    EXPECT_TRUE(zorv::has_magic(stored, zorv::kRecordingMagic)) << ref;
    // The magic alone shows only that the bytes changed form; decoding shows that the recording
    // survived intact.
    EXPECT_EQ(zorv::decode_recording_plan(stored).value(), cast);
    EXPECT_TRUE(zorv::has_magic(blob_at(repo.get(), ref, "terminal-history/0001.jsonl"), zorv::kBlobMagic));
    EXPECT_EQ(blob_at(repo.get(), ref, "recording/12.cast"), cast) << "no chunk name: left alone";
    EXPECT_EQ(blob_at(repo.get(), ref, "scrollback"), "plain scrollback");
  }
  // The rewritten second commit stands on the rewritten first one; both
  // share one re-encoded history blob.
  EXPECT_EQ(blob_at(repo.get(), ref_b + "^", "recording/0001.cast"), blob_at(repo.get(), ref_a, "recording/0001.cast"));
  EXPECT_TRUE(zorv::has_magic(read_file(local / "0001.cast"), zorv::kRecordingMagic));
  EXPECT_EQ(read_file(local / "1.cast"), kCast);
  // The mark points at the same object as the session's meta ref, and the second run below starts
  // with that ref unchanged.
  EXPECT_EQ(oid_hex(*environment::resolve_ref_oid(repo.get(), zorv::codec_migrated_mark_ref(sid))),
            oid_hex(*environment::resolve_ref_oid(repo.get(), meta_ref_name(sid))));

  // The mark keeps the next run off git; the local chunks are looked at again.
  write_file(local / "0002.cast", kCast);
  // Forces ref_a back to the plain commit. Had the second run entered the git part, it would have
  // rewritten this ref and counted it, so the 0 and the unchanged id together show that the part
  // was skipped.
  ASSERT_EQ(git_reference_create(&made, repo.get(), ref_a.c_str(), &first, 1, nullptr), 0);
  git_reference_free(made);
  auto again = zorv::migrate_recording_payloads(project.bare, project.worktree(sid), sid);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0U);
  EXPECT_EQ(oid_hex(*environment::resolve_ref_oid(repo.get(), ref_a)), oid_hex(first));
  // The run returned 0 and still encoded the new local chunk, so a zero count doesn't mean that
  // nothing was written.
  EXPECT_TRUE(zorv::has_magic(read_file(local / "0002.cast"), zorv::kRecordingMagic));
  project.expect_fsck_clean();
}

// A payload line is as long as the session's checkpoints: recompacted on a
// thread with a small stack, thousands of them are walked all the same, and
// each commit is re-encoded once.
TEST(PayloadMigration, ALongPayloadLineIsRecompactedWithoutRecursion) {
  SubstrateProject project;
  auto repo = environment::open_repository(project.bare).value();
  git_oid tip = plain_payload(repo.get(), std::string(kCast), nullptr);
  // The suffix cycles through 0 to 6, so recordings repeat: i = 0 and i = 7 store the same blob.
  // The commits still all differ, because each has a different parent.
  for (int i = 0; i < 4000; ++i) tip = plain_payload(repo.get(), std::string(kCast) + std::to_string(i % 7), &tip);
  std::optional<git_oid> recompacted;
  zorv::RecompactMemos memos;
  // A walk that called itself for each parent would nest 4001 calls deep here. The result leaves
  // through the optional, which stays empty on an error, so the check after the call reports it.
  quaverlin::testing::run_with_small_stack([&] {
    if (auto done = zorv::recompact_payload_commit(repo.get(), tip, memos)) recompacted = *done;
  });
  ASSERT_TRUE(recompacted);
  EXPECT_FALSE(git_oid_equal(&*recompacted, &tip));
  // The first commit plus the 4000 from the loop, with one memo entry for each.
  EXPECT_EQ(memos.commits.size(), 4001U);
}

}  // namespace
}  // namespace quaverlin::substrate::testing
