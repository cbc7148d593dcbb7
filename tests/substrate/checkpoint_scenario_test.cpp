// A session's main road on real repositories: creation, its worktree,
// checkpoints with their payloads, the listing, restores with WIP captures.
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "environment/copied_files.hpp"
#include "environment/repository.hpp"
#include "environment/status.hpp"
#include "records/record.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/checkpoint/list_checkpoints.hpp"
#include "substrate/checkpoint/restore_checkpoint.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_meta.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/materialize.hpp"
#include "substrate/worktree/restore.hpp"
#include "substrate/worktree/wip.hpp"
#include "substrate/zorv/codec.hpp"
#include "substrate/zorv/payload_commit.hpp"
#include "substrate/zorv/payload_tree.hpp"
#include "substrate/zorv/state_dir.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using checkpoint::CheckpointRequest;
using checkpoint::substrate_create_checkpoint;

// The short id that create_session derives from this UUID names the refs and folders, while a
// request carries the UUID itself. The listing takes either form: the tests below call it with
// kSessionId and with sid.
constexpr std::string_view kSessionId = "550e8400-e29b-41d4-a716-446655440000";
// The first line of each recording file made here. Every chunk brings its own copy, yet a joined
// recording must hold it only once.
const std::string kHeader = "{\"version\": 2, \"width\": 80, \"height\": 24, \"timestamp\": 1700000000}\n";

// Sets only the worktree, the session and the title, so a test adds just the description,
// scrollback or recording it is about. The session is fixed to kSessionId: with two sessions in a
// project, this fits only the worktree of the one created from that UUID.
CheckpointRequest request_for(const fs::path& worktree, std::string title) {
  CheckpointRequest r;
  r.worktree = worktree;
  r.session_id = std::string(kSessionId);
  r.title = std::move(title);
  return r;
}

TEST(SubstrateSession, CreationWritesLineMetaAndWorktreeOnTheLine) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  // The short id depends on the UUID alone, so it can be spelled out. It is asserted first because
  // the ref names written out below are built on it.
  ASSERT_EQ(sid, "5a3m403h9pgem");
  // A new session adds no commit of its own: its line starts on the very commit main is on. Both
  // outputs end in the same newline, so they compare as they are.
  EXPECT_EQ(project.git({"rev-parse", "refs/quaverlin/sessions/5a3m403h9pgem/lines/5a3m403h9pgem"}),
            project.git({"rev-parse", "refs/heads/main"}));
  // This is where git keeps the HEAD of a linked worktree. It must be a symbolic ref to the line,
  // since with a detached HEAD a commit made in the worktree would leave the line behind.
  EXPECT_EQ(read_file(project.bare / "worktrees" / sid / "HEAD"),
            "ref: refs/quaverlin/sessions/5a3m403h9pgem/lines/5a3m403h9pgem\n");
  EXPECT_EQ(read_file(project.worktree(sid) / "README.md"), "hello\n");
  EXPECT_FALSE(fs::exists(project.bare / "refs/heads/quaverlin-substrate-worktree" / sid));
  auto meta = read_session_meta(project.bare, sid);
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->source, "branch:main");
  EXPECT_EQ(meta->title, "A session");
  const auto hook = fs::status(project.bare / "hooks" / "reference-transaction");
  // Git skips a hook that is not executable. The mask keeps the nine read, write and execute bits
  // and drops set-id and sticky bits, so 0755 is compared with those nine alone.
  EXPECT_EQ(hook.permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // A second call reuses the worktree as it is.
  write_file(project.worktree(sid) / "scratch.txt", "keep me");
  ASSERT_TRUE(worktree::ensure_session_worktree(project.bare, project.home, sid));
  // An untracked file is in no commit, so a worktree removed and checked out again would have lost
  // it.
  EXPECT_EQ(read_file(project.worktree(sid) / "scratch.txt"), "keep me");
  project.expect_fsck_clean();
}

// Follows two checkpoints through both places they are stored: the code as commits on the
// session's line, the terminal state as payload commits found by the checkpoint's id. The second
// checkpoint then shows how the payloads build on each other and how the listing links the rows.
TEST(SubstrateCheckpoint, StoresCodeOnTheLineAndTerminalStateAsPayload) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const fs::path wt = project.worktree(sid);
  write_file(wt / "src/feature.c", "int feature;\n");
  // State the program keeps inside the worktree. It is written next to real work so that the tree
  // listing below can show it was left out.
  write_file(wt / ".zorv/runtime.json", "{}");
  auto request = request_for(wt, "First feature");
  request.description = "Adds a feature";
  // The recording goes beside the worktree, not into it, so it is not itself a file the checkpoint
  // would capture. The doubled backslashes leave JSON escapes in the file, not real line ends.
  request.recording = recording_file(wt.parent_path(), kHeader + "[0.5, \"o\", \"$ make\\r\\n\"]\n");
  request.scrollback = "$ make\n";
  // With a start time the checkpoint gets an offset into the recording, seen in the row and as a
  // trailer in the message. The clock is not fixed here, so the checks ask only that the offset is
  // there, not for its number.
  request.recording_started_at_ms = 1;
  auto first = substrate_create_checkpoint(request);
  ASSERT_TRUE(first) << first.error().display();
  // The row says manual_restore_point where the commit's trailer, checked below, says manual: the
  // stored word and the reported one differ for the same kind.
  EXPECT_EQ(first->kind, "manual_restore_point");
  ASSERT_TRUE(first->dvr_time_ms);
  // Declared before the commits and trees taken from it, so it is destroyed after them: libgit2
  // objects must not outlive their repository.
  auto repo = environment::open_repository(project.bare).value();
  const std::string line = line_ref_name(sid, sid);
  EXPECT_EQ(environment::oid_hex(*peel_ref_name(repo.get(), line)), first->id);
  // The checkpoint tree holds the code, never the program's own attributes
  // (they live in the repository's info/attributes) nor .zorv.
  const std::string tree = project.git({"ls-tree", "-r", "--name-only", first->id});
  EXPECT_NE(tree.find("src/feature.c"), std::string::npos);
  EXPECT_EQ(tree.find(".gitattributes"), std::string::npos);
  EXPECT_NE(read_file(project.bare / "info" / "attributes").find(".zorv/* merge=ours"), std::string::npos);
  EXPECT_EQ(tree.find(".zorv"), std::string::npos);
  const std::string message = project.git({"log", "-1", "--format=%B", first->id});
  // Title, description and trailers are parted by blank lines, which is how a reader tells the
  // description from the trailers. The comparison stops right before the offset's digits.
  EXPECT_TRUE(message.starts_with("First feature\n\nAdds a feature\n\nQuaverlin-Kind: manual\nQuaverlin-Dvr-Time-Ms: "))
      << message;
  // The payload: metadata, scrollback and the recording in its encoding.
  auto payload = zorv::find_payload_commit(repo.get(), sid, first->id).value();
  // Two different outcomes are kept apart: value() above fails the test when the lookup itself
  // failed, this check when the lookup worked but the checkpoint has no payload.
  ASSERT_TRUE(payload);
  git_tree* payload_tree = nullptr;
  ASSERT_EQ(git_commit_tree(&payload_tree, payload.get()), 0);
  // Takes over freeing the tree. The raw pointer stays valid for the reads below, until this owner
  // goes out of scope.
  environment::GitPtr<git_tree> owned(payload_tree);
  EXPECT_EQ(zorv::read_blob_at_path(repo.get(), payload_tree, "scrollback").value(), "$ make\n");
  const auto metadata = zorv::read_blob_at_path(repo.get(), payload_tree, "metadata.json").value();
  // The comparison is byte for byte, including the two-space indent and the missing newline at the
  // end. The metadata names the checkpoint it belongs to, so it can be written only once the
  // checkpoint's id is known.
  EXPECT_EQ(*metadata, "{\n  \"schemaVersion\": 1,\n  \"checkpointOid\": \"" + first->id +
                           "\",\n  \"payloadSource\": \"checkpoint\"\n}");
  auto chunk = zorv::read_blob_at_path(repo.get(), payload_tree, "recording/0001.cast").value();
  ASSERT_TRUE(chunk);
  // The chunk is stored encoded, so only its leading marker is checked here; its text is compared
  // after the join below.
  EXPECT_TRUE(zorv::has_magic(*chunk, zorv::kRecordingMagic));

  // A second checkpoint adds its recording chunk to the first's.
  write_file(wt / "src/feature.c", "int feature = 2;\n");
  auto second_request = request_for(wt, "Second");
  second_request.recording = recording_file(wt.parent_path(), kHeader + "[1.5, \"o\", \"$ make test\\r\\n\"]\n");
  auto second = substrate_create_checkpoint(second_request);
  ASSERT_TRUE(second) << second.error().display();
  auto second_payload = zorv::find_payload_commit(repo.get(), sid, second->id).value();
  ASSERT_TRUE(second_payload);
  EXPECT_EQ(git_commit_parentcount(second_payload.get()), 1u);
  // Gives the id of a tree with the session's recording up to this checkpoint, so it has to be
  // looked up before it can be read. The first checkpoint's chunk is found through it too.
  auto complete = zorv::complete_payload_tree(repo.get(), second_payload.get()).value();
  ASSERT_TRUE(complete);
  git_tree* complete_tree = nullptr;
  ASSERT_EQ(git_tree_lookup(&complete_tree, repo.get(), &*complete), 0);
  environment::GitPtr<git_tree> owned_complete(complete_tree);
  auto chunks = zorv::collect_recording_chunks(repo.get(), complete_tree, "recording").value();
  ASSERT_EQ(chunks.size(), 2u);
  auto joined = zorv::join_recording_chunks(chunks, "").value();
  // The second file's header is dropped in the join and its event follows the first one's: one
  // header, then the events at 0.5 and 1.5.
  EXPECT_EQ(*joined, kHeader + "[0.5, \"o\", \"$ make\\r\\n\"]\n[1.5, \"o\", \"$ make test\\r\\n\"]\n");

  // Listing: newest first, parents linked.
  auto rows = checkpoint::list_substrate_checkpoints(wt, kSessionId, std::nullopt);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, second->id);
  EXPECT_EQ((*rows)[0].parent_checkpoint_id, first->id);
  EXPECT_EQ((*rows)[1].description, "Adds a feature");
  // The first checkpoint stands on main's commit, which is no checkpoint, so it has no parent to
  // name even though its commit has one.
  EXPECT_FALSE((*rows)[1].parent_checkpoint_id);
  EXPECT_EQ(checkpoint::list_substrate_checkpoints(wt, sid, 1).value().size(), 1u);
  project.expect_fsck_clean();
}

TEST(SubstrateCheckpoint, RefusesAnUnchangedTreeAndRollsTheTerminalStateBack) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const fs::path wt = project.worktree(sid);
  write_file(wt / "a.txt", "a");
  ASSERT_TRUE(substrate_create_checkpoint(request_for(wt, "one")));
  // a.txt is left as the first checkpoint saved it. What differs this time is terminal state and a
  // file under .zorv, and neither counts as a change to the code.
  auto repeat = request_for(wt, "again");
  repeat.scrollback = "new scrollback";
  repeat.recording = recording_file(wt.parent_path(), kHeader + "[9.0, \"o\", \"x\"]\n");
  write_file(wt / ".zorv/only-runtime", "x");
  auto refused = substrate_create_checkpoint(repeat);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "No changes to capture - the working tree is identical to the previous checkpoint.");
  const fs::path state = zorv::session_state_dir(wt);
  EXPECT_FALSE(fs::exists(state / "recording" / "0002.cast"));
  // The first checkpoint was given no scrollback, so rolling back means the file is gone, not that
  // it holds an older text.
  EXPECT_FALSE(fs::exists(state / "scrollback"));
}

// A file the program once copied in, which the project tracks since (a
// base update brought it), is the project's: a change to it goes into the
// checkpoint and shows in the status like any other; a copy the commit
// does not hold stays out.
TEST(SubstrateCheckpoint, ACopiedPathTheProjectTracksSinceIsTheSessionsWork) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const fs::path wt = project.worktree(sid);
  write_file(wt / ".env", "A=1\n");
  // Puts .env into the session's HEAD commit before it is recorded as copied. When it is edited
  // below, it is both on the list of copied files and tracked.
  ASSERT_TRUE(substrate_create_checkpoint(request_for(wt, "tracked env")));
  ASSERT_TRUE(environment::record_copied_file(wt, ".env"));
  write_file(wt / "local.conf", "the program's copy\n");
  ASSERT_TRUE(environment::record_copied_file(wt, "local.conf"));
  write_file(wt / ".env", "A=2\n");
  auto repo = environment::open_repository(wt);
  ASSERT_TRUE(repo);
  const auto status = environment::get_repo_status(repo->get(), std::nullopt).value().files;
  // Both files are recorded as copied and both differ from HEAD, but only the tracked one is
  // reported: local.conf, held by no commit, stays hidden.
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].path, ".env");
  auto saved = substrate_create_checkpoint(request_for(wt, "edited env"));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(project.git({"show", saved->id + ":.env"}), "A=2\n");
  EXPECT_NE(project.git({"ls-tree", "--name-only", saved->id}).find(".env"), std::string::npos);
  EXPECT_EQ(project.git({"ls-tree", "--name-only", saved->id}).find("local.conf"), std::string::npos);
}

// A session's git folder names its work tree in a file its agent can
// write: pointed at another session's folder, neither a checkpoint nor a
// restore of the session reads or writes that folder.
TEST(SubstrateCheckpoint, AWorkTreeRegisteredElsewhereIsNotOpened) {
  SubstrateProject project;
  const std::string a = project.create_session(std::string(kSessionId));
  const std::string b = project.create_session("660e8400-e29b-41d4-a716-446655440001");
  write_file(project.worktree(a) / "a.txt", "a");
  auto first = substrate_create_checkpoint(request_for(project.worktree(a), "one"));
  ASSERT_TRUE(first) << first.error().display();
  write_file(project.worktree(b) / "draft.txt", "the other session's draft");
  // Git reads this file to learn where a linked worktree's own .git file is. From here on the git
  // folder of session a names the folder of session b as its work tree.
  write_file(project.bare / "worktrees" / a / "gitdir", (project.worktree(b) / ".git").string() + "\n");
  // With a real change in place, the refusal below cannot come from an unchanged tree; the text of
  // the error is checked for the same reason.
  write_file(project.worktree(a) / "a.txt", "changed");

  auto refused = substrate_create_checkpoint(request_for(project.worktree(a), "two"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("is registered for"), std::string::npos) << refused.error().display();
  // The restore is refused as well. Had it gone ahead in the other folder, the untracked draft
  // there would have been cleared away like any uncommitted work.
  EXPECT_FALSE(worktree::restore_worktree_to_checkpoint(project.bare, project.home, a, first->id));
  EXPECT_EQ(read_file(project.worktree(b) / "draft.txt"), "the other session's draft");
}

// A folder holding a `.git` that is no repository (an empty `.git` folder; a
// gitfile naming a folder that is not there, as a submodule's does in a
// linked worktree) is an ordinary folder to git, which adds its files: so
// does a checkpoint, leaving out its `.git`, what the ignore rules cover and
// links' targets, and keeping a repository inside it as one. Later changes
// there reach later checkpoints.
TEST(SubstrateCheckpoint, AFolderWhoseGitIsNoRepositoryIsCapturedAsGitAddsIt) {
  for (const bool gitfile : {false, true}) {
    SCOPED_TRACE(gitfile ? "a gitfile to nowhere" : "an empty .git folder");
    SubstrateProject project;
    const std::string sid = project.create_session(std::string(kSessionId));
    const fs::path wt = project.worktree(sid);
    if (gitfile) {
      // The path is relative to sub, so it leads through the worktree's own .git. In a linked
      // worktree that is a file, so no folder can exist below it.
      write_file(wt / "sub/.git", "gitdir: ../.git/modules/sub\n");
    } else {
      fs::create_directories(wt / "sub/.git");
    }
    write_file(wt / "sub/file.txt", "work\n");
    write_file(wt / "sub/deeper/more.txt", "more\n");
    write_file(wt / "sub/.gitignore", "*.log\n");
    write_file(wt / "sub/build.log", "ignored\n");
    // Holds nothing but an empty .git. With that left out the folder has no files, and since git
    // trees hold no empty folders, it is missing from the list below.
    fs::create_directories(wt / "sub/empty/.git");
    fs::create_symlink("../README.md", wt / "sub/readme-link");
    const std::string inner = RepoBuilder::init(wt / "sub/inner").commit_file("x.txt", "x\n", "inner");

    auto saved = substrate_create_checkpoint(request_for(wt, "sub"));
    ASSERT_TRUE(saved) << saved.error().display();
    // The whole list is compared, so what is absent counts too: sub/.git, the ignored build.log,
    // sub/empty and the inner repository's x.txt. Mode 160000 is a repository kept as a commit id,
    // 120000 a link stored as a link.
    EXPECT_EQ(project.git({"ls-tree", "-r", "--format=%(objectmode) %(objecttype) %(path)", saved->id}),
              "100644 blob README.md\n"
              "100644 blob src/main.c\n"
              "100644 blob sub/.gitignore\n"
              "100644 blob sub/deeper/more.txt\n"
              "100644 blob sub/file.txt\n"
              "160000 commit sub/inner\n"
              "120000 blob sub/readme-link\n");
    EXPECT_EQ(project.git({"rev-parse", saved->id + ":sub/inner"}), inner + "\n");

    // One tracked file is changed and one new file is added a level deeper, so the second
    // checkpoint must look into the folder again, not reuse the entries of the first.
    write_file(wt / "sub/file.txt", "changed\n");
    write_file(wt / "sub/deeper/new.txt", "new\n");
    auto next = substrate_create_checkpoint(request_for(wt, "sub again"));
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(project.git({"show", next->id + ":sub/file.txt"}), "changed\n");
    EXPECT_EQ(project.git({"show", next->id + ":sub/deeper/new.txt"}), "new\n");
  }
}

// Three states of a.txt are told apart: v1 in the first checkpoint, v2 at the line's tip, v3 only
// in the worktree. The restore goes to v1 and must keep v3; bringing the capture back must then
// give v3 again as uncommitted work.
TEST(SubstrateRestore, CapturesUncommittedWorkAndStartsANewLine) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const fs::path wt = project.worktree(sid);
  write_file(wt / "a.txt", "v1");
  auto first = substrate_create_checkpoint(request_for(wt, "v1")).value();
  write_file(wt / "a.txt", "v2");
  auto second = substrate_create_checkpoint(request_for(wt, "v2")).value();
  write_file(wt / "a.txt", "v3 not saved");
  write_file(wt / "new.txt", "untracked work");
  write_file(wt / ".gitignore", "ignored.log\n");
  write_file(wt / "ignored.log", "ignored");
  // The index as it is before the restore, compared again once the capture has been brought back.
  const std::string staging = run_git(wt, {"ls-files", "--stage"});

  auto line = worktree::restore_worktree_to_checkpoint(project.bare, project.home, sid, first.id);
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(read_file(wt / "a.txt"), "v1");
  // Untracked work leaves the worktree because the capture holds it. The ignored file is in no
  // capture, so removing it would lose it, and it stays.
  EXPECT_FALSE(fs::exists(wt / "new.txt"));
  EXPECT_TRUE(fs::exists(wt / "ignored.log"));
  EXPECT_EQ(read_file(project.bare / "worktrees" / sid / "HEAD"), "ref: " + line_ref_name(sid, *line) + "\n");
  // The old line keeps its tip.
  EXPECT_EQ(project.git({"rev-parse", line_ref_name(sid, sid)}), second.id + "\n");
  // The uncommitted work is in a WIP capture on the old tip, with a payload.
  const std::string wips = project.git({"for-each-ref", "--format=%(refname) %(objectname)", wip_prefix(sid)});
  ASSERT_FALSE(wips.empty());
  // Each line is a ref name, a space and an id of 40 hex digits; this takes the id on the first
  // line.
  const std::string wip_commit = wips.substr(wips.find(' ') + 1, 40);
  // The capture's parent is the tip the work was done on, v2, not the v1 checkpoint being
  // restored.
  EXPECT_EQ(project.git({"rev-parse", wip_commit + "^"}), second.id + "\n");
  EXPECT_EQ(project.git({"show", wip_commit + ":a.txt"}), "v3 not saved");
  EXPECT_EQ(project.git({"show", wip_commit + ":new.txt"}), "untracked work");
  // A restore gives its capture the title wip. The last of the closing newlines is added by git
  // show, not part of the message.
  EXPECT_EQ(project.git({"show", "-s", "--format=%B", wip_commit}), "wip\n\nQuaverlin-Kind: wip\n\n");
  EXPECT_FALSE(project.git({"rev-parse", payload_ref_name(sid, wip_commit)}).empty());

  // Bringing the capture back as uncommitted changes keeps it listed: it
  // can be merged, forked or restored again.
  auto back = worktree::restore_wip_as_uncommitted(project.bare, project.home, sid, wip_commit);
  ASSERT_TRUE(back) << back.error().message;
  // The result wraps an optional line name: the check above is for failure, this one for an answer
  // without a line. Hence the double dereference below.
  ASSERT_TRUE(*back);
  EXPECT_EQ(read_file(wt / "a.txt"), "v3 not saved");
  EXPECT_EQ(read_file(wt / "new.txt"), "untracked work");
  // The new line starts at the capture's parent, not at the capture, so the captured files show up
  // as changes still to be saved.
  EXPECT_EQ(project.git({"rev-parse", line_ref_name(sid, **back)}), second.id + "\n");
  // The index the capture saw, as a stash applied with its index gives it.
  EXPECT_EQ(run_git(wt, {"ls-files", "--stage"}), staging);
  EXPECT_NE(project.git({"for-each-ref", "--format=%(objectname)", wip_prefix(sid)}).find(wip_commit),
            std::string::npos);
  project.expect_fsck_clean();
}

// Restores back and forth write only what differs between the two
// checkpoints: a file both hold keeps its inode and times, whatever else
// changes around it, and files added, deleted or left untracked in between
// come and go as each checkpoint has them.
TEST(SubstrateRestore, BackAndForthWritesOnlyWhatDiffers) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const fs::path wt = project.worktree(sid);
  write_file(wt / "kept/same.txt", "same");
  write_file(wt / "kept/edited.txt", "first");
  write_file(wt / "gone.txt", "only in the first");
  auto first = substrate_create_checkpoint(request_for(wt, "first")).value();
  write_file(wt / "kept/edited.txt", "second");
  fs::remove(wt / "gone.txt");
  write_file(wt / "added/new.txt", "only in the second");
  auto second = substrate_create_checkpoint(request_for(wt, "second")).value();
  struct stat before {};
  // Taken with lstat before any restore, for a file that is the same in both checkpoints.
  ASSERT_EQ(::lstat((wt / "kept/same.txt").c_str(), &before), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Written anew in each round, so the restore to the first checkpoint has uncommitted work to
    // deal with every time.
    write_file(wt / "untracked.txt", "work of the moment");
    ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project.bare, project.home, sid, first.id));
    EXPECT_EQ(read_file(wt / "kept/edited.txt"), "first");
    EXPECT_EQ(read_file(wt / "gone.txt"), "only in the first");
    // The folder itself has to go, not just the file in it, since the first checkpoint has nothing
    // there.
    EXPECT_FALSE(fs::exists(wt / "added"));
    EXPECT_FALSE(fs::exists(wt / "untracked.txt"));
    ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project.bare, project.home, sid, second.id));
    EXPECT_EQ(read_file(wt / "kept/edited.txt"), "second");
    EXPECT_FALSE(fs::exists(wt / "gone.txt"));
    EXPECT_EQ(read_file(wt / "added/new.txt"), "only in the second");
  }
  struct stat after {};
  ASSERT_EQ(::lstat((wt / "kept/same.txt").c_str(), &after), 0);
  // Inode and time catch different ways of writing: a file replaced by a new one gets another
  // inode, one rewritten in place keeps its inode but gets a new time. The nanoseconds matter
  // because all rounds may pass within one second.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A restore whose checkout fails half-way (the target holds a name no file
// system takes) leaves the worktree, its index and HEAD as they were, and
// starts no line.
TEST(SubstrateRestore, AFailedCheckoutPutsTheWorktreeBackAndMovesNoRef) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const fs::path wt = project.worktree(sid);
  write_file(wt / "a.txt", "v1");
  auto first = substrate_create_checkpoint(request_for(wt, "v1")).value();
  // Runs git in the worktree and strips the closing newlines, so an id it prints can be passed on
  // as an argument or put into a tree listing.
  auto git_in = [&](const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    std::string out = run_git(wt, args, std::move(input));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string changed = git_in({"hash-object", "-w", "--stdin"}, std::string("from the target"));
  std::istringstream entries(git_in({"ls-tree", first.id}));
  std::string listing;
  for (std::string entry; std::getline(entries, entry);) {
    // Copies the first checkpoint's entries but gives a.txt new content, so a checkout that had
    // begun writing would show in it. The tab in the match is what git puts before a path, so a
    // name merely ending in a.txt would not match.
    listing += (entry.ends_with("\ta.txt") ? "100644 blob " + changed + "\ta.txt" : entry) + "\n";
  }
  // Git stores a name of 300 bytes in a tree without complaint, but common file systems allow 255,
  // so the checkout has to fail on it. The entry may go last because mktree sorts what it reads.
  listing += "100644 blob " + changed + "\t" + std::string(300, 'z') + "\n";
  const std::string tree = git_in({"mktree"}, listing);
  const std::string target =
      git_in({"-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", tree, "-p", first.id, "-m", "unwritable"});

  write_file(wt / "a.txt", "not saved");
  write_file(wt / "new.txt", "untracked work");
  // Staging this file makes the index differ from HEAD as well, so an index rebuilt from HEAD
  // would not pass for the old one.
  run_git(wt, {"add", "new.txt"});
  const std::string head = git_in({"symbolic-ref", "HEAD"});
  // The raw bytes are kept, not a listing: they also cover the file times and sizes git caches for
  // each entry.
  const std::string index = read_file(project.bare / "worktrees" / sid / "index");
  const std::string lines = project.git({"for-each-ref", "--format=%(refname)", lines_prefix(sid)});

  auto line = worktree::restore_worktree_to_checkpoint(project.bare, project.home, sid, target);
  ASSERT_FALSE(line);
  EXPECT_EQ(read_file(wt / "a.txt"), "not saved");
  EXPECT_EQ(read_file(wt / "new.txt"), "untracked work");
  EXPECT_EQ(git_in({"symbolic-ref", "HEAD"}), head);
  EXPECT_EQ(read_file(project.bare / "worktrees" / sid / "index"), index);
  EXPECT_EQ(project.git({"for-each-ref", "--format=%(refname)", lines_prefix(sid)}), lines);
}

TEST(SubstrateWip, CapturingTwiceReusesTheCapture) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const fs::path wt = project.worktree(sid);
  // A worktree without changes is no error: the call succeeds and holds no capture.
  EXPECT_FALSE(worktree::capture_session_wip(project.home, sid, std::nullopt, std::nullopt).value());
  write_file(wt / "draft.txt", "draft");
  // The title is trimmed, and a description of blanks counts as none: the message checked below
  // goes from Draft straight to the trailer.
  auto first = worktree::capture_session_wip(project.home, sid, std::string("  Draft  "), std::string("   ")).value();
  ASSERT_TRUE(first);
  auto again = worktree::capture_session_wip(project.home, sid, std::nullopt, std::nullopt).value();
  ASSERT_TRUE(again);
  // The files have not changed since the first capture, so the same one is returned. Asking
  // without a title does not rename it either, as the message still reads Draft.
  EXPECT_EQ(again->wip_id, first->wip_id);
  EXPECT_EQ(project.git({"show", "-s", "--format=%B", first->commit_hex}), "Draft\n\nQuaverlin-Kind: wip\n\n");
  // The worktree's own index is untouched by a capture.
  EXPECT_NE(run_git(wt, {"status", "--porcelain"}).find("?? draft.txt"), std::string::npos);
}

// A capture reused as it is keeps its payload; reused for terminal state
// written for it (the agent's live history, say), it takes that state as
// its payload. A worktree without changes is then still no capture.
TEST(SubstrateWip, AReusedCaptureTakesTheTerminalStateWrittenForIt) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const fs::path wt = project.worktree(sid);
  using worktree::WipTerminalState;
  EXPECT_FALSE(worktree::capture_session_wip(project.home, sid, std::nullopt, std::nullopt, WipTerminalState::written)
                   .value());
  write_file(wt / "draft.txt", "draft");
  // The agent's history is terminal state, not code. It ends up in the payload, so changing it
  // later leaves the captured files as they are.
  ASSERT_TRUE(zorv::write_history_state(zorv::HistoryKind::agent, wt, "{\"turn\":1}\n"));
  auto first = worktree::capture_session_wip(project.home, sid, std::nullopt, std::nullopt).value();
  ASSERT_TRUE(first);
  const std::string payload_ref = payload_ref_name(sid, first->commit_hex);
  const std::string payload = project.git({"rev-parse", payload_ref});
  ASSERT_EQ(checkpoint::read_checkpoint_agent_history(project.bare, sid, first->commit_hex).value(), "{\"turn\":1}\n");
  const std::string history_of_payload = "{\"turn\":1}\n{\"turn\":2}\n";
  // Written before both calls below, so the first of them has the longer history in reach and must
  // still leave the payload alone.
  ASSERT_TRUE(zorv::write_history_state(zorv::HistoryKind::agent, wt, history_of_payload));

  auto as_before = worktree::capture_session_wip(project.home, sid, std::nullopt, std::nullopt).value();
  ASSERT_TRUE(as_before);
  EXPECT_EQ(as_before->wip_id, first->wip_id);
  EXPECT_EQ(project.git({"rev-parse", payload_ref}), payload) << "a capture reused as it is writes nothing";

  auto written =
      worktree::capture_session_wip(project.home, sid, std::nullopt, std::nullopt, WipTerminalState::written).value();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->wip_id, first->wip_id);
  // The payload hangs on a ref named after the capture's commit. Moving that ref gives the capture
  // new terminal state while its commit and id stay the same.
  EXPECT_EQ(written->commit_hex, first->commit_hex);
  EXPECT_NE(project.git({"rev-parse", payload_ref}), payload);
  EXPECT_EQ(checkpoint::read_checkpoint_agent_history(project.bare, sid, first->commit_hex).value(),
            history_of_payload);
  // The whole listing is compared, so a second capture made on the way would show here.
  EXPECT_EQ(project.git({"for-each-ref", "--format=%(refname)", wip_prefix(sid)}),
            wip_prefix(sid) + first->wip_id + "\n");
}

}  // namespace
}  // namespace quaverlin::substrate::testing
