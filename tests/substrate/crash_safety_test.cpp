// A process doing checkpoints, restores and WIP captures is killed at random
// moments, dozens of times; the repository must stay sound and no file the
// session wrote may be lost.
#include <charconv>
#include <csignal>
#include <fstream>
#include <random>
#include <set>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "environment/repository.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/checkpoint/list_checkpoints.hpp"
#include "substrate/checkpoint/checkpoint_message.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/materialize.hpp"
#include "substrate/worktree/restore.hpp"
#include "substrate/worktree/wip.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using environment::GitPtr;
constexpr std::string_view kSessionId = "c0ffee00-1234-4567-89ab-cdef01234567";

// A file the child wrote whole: its name and content.
struct JournalRecord {
  std::string name;
  std::string content;
};

// One record per line, with a line end before it too: the kill may cut a
// record short (even one write is cut at a page boundary), and the next
// child's first record must still start a line of its own.
void journal_file(int fd, const std::string& name, const std::string& content) {
  const std::string record = "\n" + name + "\t" + std::to_string(content.size()) + "\t" + content + "\n";
  (void)!::write(fd, record.data(), record.size());
}

// The records written whole; one cut short by the kill is left out (its
// file was written, but how is not known).
std::vector<JournalRecord> read_journal(const fs::path& journal, std::size_t& cut_short) {
  std::vector<JournalRecord> records;
  std::ifstream in(journal);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto first_tab = line.find('\t');
    const auto second_tab = first_tab == std::string::npos ? first_tab : line.find('\t', first_tab + 1);
    std::size_t size = 0;
    if (second_tab != std::string::npos) {
      const auto size_text = std::string_view(line).substr(first_tab + 1, second_tab - first_tab - 1);
      std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    }
    if (second_tab == std::string::npos || line.size() - second_tab - 1 != size) {
      ++cut_short;
      continue;
    }
    records.push_back({line.substr(0, first_tab), line.substr(second_tab + 1)});
  }
  return records;
}

// The child's work: new files under fresh names (it never overwrites or
// deletes one itself), each journaled once written, then one substrate step.
[[noreturn]] void run_session_forever(const SubstrateProject& project, const std::string& sid, unsigned seed,
                                      const fs::path& journal) {
  std::mt19937 random(seed);
  const fs::path wt = project.worktree(sid);
  const int log = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  for (unsigned n = 0;; ++n) {
    const std::string name = "f" + std::to_string(seed) + "_" + std::to_string(n) + ".txt";
    const std::string content = "content " + std::to_string(random()) + std::string(random() % 4000, 'x');
    write_file(wt / name, content);
    journal_file(log, name, content);
    const unsigned step = random() % 10;
    if (step < 6) {
      checkpoint::CheckpointRequest request;
      request.worktree = wt;
      request.session_id = std::string(kSessionId);
      request.title = "checkpoint " + name;
      request.recording = recording_file(wt.parent_path(), "{\"version\": 2}\n[" + std::to_string(n) + ".0, \"o\", \"" + name + "\"]\n");
      request.scrollback = "scrollback " + name;
      (void)checkpoint::substrate_create_checkpoint(request);
    } else if (step < 8) {
      auto rows = checkpoint::list_substrate_checkpoints(wt, kSessionId, std::nullopt);
      if (rows && !rows->empty()) {
        (void)worktree::restore_worktree_to_checkpoint(project.bare, project.home, sid,
                                                       (*rows)[random() % rows->size()].id);
      }
    } else if (step < 9) {
      (void)worktree::capture_session_wip(project.home, sid, std::string("wip ") + name, std::nullopt);
    } else {
      (void)worktree::ensure_session_worktree(project.bare, project.home, sid);
    }
  }
}

// Every name and content any commit of the session's lines and WIP refs holds.
std::set<std::pair<std::string, std::string>> files_in_session_history(const fs::path& bare, const std::string& sid) {
  std::set<std::pair<std::string, std::string>> found;
  auto repo = environment::open_repository(bare).value();
  git_revwalk* raw = nullptr;
  git_revwalk_new(&raw, repo.get());
  GitPtr<git_revwalk> walk(raw);
  git_revwalk_push_glob(walk.get(), lines_glob(sid).c_str());
  git_revwalk_push_glob(walk.get(), wip_glob(sid).c_str());
  git_oid id{};
  while (git_revwalk_next(&id, walk.get()) == 0) {
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repo.get(), &id) != 0) continue;
    GitPtr<git_commit> owned(commit);
    git_tree* tree = nullptr;
    git_commit_tree(&tree, commit);
    GitPtr<git_tree> owned_tree(tree);
    for (std::size_t i = 0; i < git_tree_entrycount(tree); ++i) {
      const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
      if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) continue;
      git_blob* blob = nullptr;
      if (git_blob_lookup(&blob, repo.get(), git_tree_entry_id(entry)) != 0) continue;
      found.emplace(git_tree_entry_name(entry), std::string(static_cast<const char*>(git_blob_rawcontent(blob)),
                                                            static_cast<std::size_t>(git_blob_rawsize(blob))));
      git_blob_free(blob);
    }
  }
  return found;
}

// Lock files of git writers that died, made old as if time had passed.
void age_lock_files(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".lock") {
      fs::last_write_time(it->path(), fs::file_time_type::clock::now() - std::chrono::hours(1), ec);
    }
  }
}

// Every line tip and WIP capture that is a checkpoint has its payload.
void expect_sound_session_refs(const SubstrateProject& project, const std::string& sid, std::size_t& checkpoints) {
  auto repo = environment::open_repository(project.bare).value();
  checkpoints = 0;
  for (const auto& glob : {lines_glob(sid), wip_glob(sid)}) {
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_glob_new(&raw, repo.get(), glob.c_str()) != 0) continue;
    GitPtr<git_reference_iterator> it(raw);
    git_reference* ref = nullptr;
    while (git_reference_next(&ref, it.get()) == 0) {
      GitPtr<git_reference> owned(ref);
      git_object* obj = nullptr;
      ASSERT_EQ(git_reference_peel(&obj, ref, GIT_OBJECT_COMMIT), 0) << git_reference_name(ref);
      GitPtr<git_object> commit(obj);
      const char* message = git_commit_message(reinterpret_cast<git_commit*>(obj));
      if (!checkpoint::parse_checkpoint_message(message ? message : "").has_kind_trailer) continue;
      ++checkpoints;
      const std::string hex = environment::oid_hex(*git_object_id(obj));
      git_oid payload{};
      EXPECT_EQ(git_reference_name_to_id(&payload, repo.get(), payload_ref_name(sid, hex).c_str()), 0)
          << git_reference_name(ref) << " is at " << hex << " without its payload";
    }
  }
}

TEST(SubstrateCrashSafety, KilledWritersLeaveASoundRepositoryAndLoseNoFile) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  ASSERT_FALSE(sid.empty());
  const fs::path journal = project.temp / "journal.tsv";
  std::mt19937 random(20261217);
  constexpr int kKills = 30;
  std::size_t checkpoints = 0;
  for (int round = 0; round < kKills; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) run_session_forever(project, sid, static_cast<unsigned>(round), journal);
    // Each round first lets the child get going (on a loaded machine that can
    // take a while), then kills it at a random moment of its work.
    const auto journal_before = fs::exists(journal) ? fs::file_size(journal) : 0;
    for (int wait = 0; wait < 300 && (!fs::exists(journal) || fs::file_size(journal) == journal_before); ++wait) {
      ::usleep(10000);
    }
    ::usleep(static_cast<useconds_t>(random() % 80000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
    const auto problems = fsck_problems(project.bare);
    ASSERT_TRUE(problems.empty()) << "round " << round << ": " << problems.front();
    expect_sound_session_refs(project, sid, checkpoints);
    age_lock_files(project.bare);
  }
  // Nothing any round wrote is gone: each file is in the worktree or in the
  // session's history with exactly the content written.
  const auto history = files_in_session_history(project.bare, sid);
  std::size_t cut_short = 0;
  const auto records = read_journal(journal, cut_short);
  for (const auto& [name, content] : records) {
    const bool on_disk = read_file(project.worktree(sid) / name) == content;
    EXPECT_TRUE(on_disk || history.contains({name, content})) << name << " was lost";
  }
  // Only a kill cuts a record short, once a round at most.
  EXPECT_LE(cut_short, static_cast<std::size_t>(kKills));
  // How far each round gets depends on the machine's load; the rounds must
  // have written files and checkpoints for the checks above to mean anything.
  EXPECT_GT(records.size(), 0U);
  EXPECT_GT(checkpoints, 0U);
  // The session still works after all that.
  ASSERT_TRUE(worktree::ensure_session_worktree(project.bare, project.home, sid));
  write_file(project.worktree(sid) / "after.txt", "after the crashes");
  checkpoint::CheckpointRequest request;
  request.worktree = project.worktree(sid);
  request.session_id = std::string(kSessionId);
  request.title = "after";
  auto saved = checkpoint::substrate_create_checkpoint(request);
  EXPECT_TRUE(saved) << saved.error().display();
  project.expect_fsck_clean();
}

}  // namespace
}  // namespace quaverlin::substrate::testing
