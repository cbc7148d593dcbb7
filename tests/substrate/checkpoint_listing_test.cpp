// The checkpoint listing against git's own walk of the same refs: every
// commit git reaches from the session's lines and WIP refs, newest first,
// that has a payload ref and a kind line, for every limit; on a long history
// below the line, with a checkpoint no line reaches any more, one merged into
// the base branch, and commits made with a clock hours or years behind.
#include <gtest/gtest.h>

#include "support/file_text.hpp"

#include <ctime>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "records/json_text.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/checkpoint/list_checkpoints.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::lines_of;

constexpr std::string_view kSessionId = "550e8400-e29b-41d4-a716-446655440000";

struct ListingProject {
  SubstrateProject project;
  std::string sid;
  fs::path wt;
  int step = 0;

  explicit ListingProject(std::size_t history) {
    if (history > 0) {
      quaverlin::testing::fast_import_history(project.origin, "main", history, 50, 100);
      project.git({"fetch", "-q", "origin"});
    }
    sid = project.create_session(std::string(kSessionId));
    wt = project.worktree(sid);
  }

  std::string checkpoint() {
    write_file(wt / "src/step.c", fmt::format("int step = {};\n", ++step));
    checkpoint::CheckpointRequest request;
    request.worktree = wt;
    request.session_id = std::string(kSessionId);
    request.title = fmt::format("step {}", step);
    auto row = checkpoint::substrate_create_checkpoint(request);
    EXPECT_TRUE(row) << (row ? "" : row.error().display());
    return row ? row->id : std::string();
  }

  // A commit on the line, as a person would make it with git, dated
  // `hours` before now; a merge of `other` too when given.
  void commit_by_hand(int hours, const std::string& message = "by hand\n", const std::string& other = {}) {
    auto repo = environment::open_repository(project.bare).value();
    const auto tip = *peel_ref_name(repo.get(), line_ref());
    git_commit* parent = nullptr;
    ASSERT_EQ(git_commit_lookup(&parent, repo.get(), &tip), 0);
    environment::GitPtr<git_commit> owned_parent(parent);
    git_commit* merged = nullptr;
    if (!other.empty()) {
      const auto other_id = *peel_ref_name(repo.get(), other);
      ASSERT_EQ(git_commit_lookup(&merged, repo.get(), &other_id), 0);
    }
    environment::GitPtr<git_commit> owned_merged(merged);
    git_tree* tree = nullptr;
    ASSERT_EQ(git_commit_tree(&tree, parent), 0);
    environment::GitPtr<git_tree> owned_tree(tree);
    git_signature* raw = nullptr;
    ASSERT_EQ(git_signature_new(&raw, "Someone", "someone@example.test", std::time(nullptr) - hours * 60 * 60, 0), 0);
    environment::GitPtr<git_signature> signature(raw);
    const git_commit* parents[] = {parent, merged};
    git_oid id{};
    ASSERT_EQ(git_commit_create(&id, repo.get(), nullptr, signature.get(), signature.get(), nullptr, message.c_str(),
                                tree, merged ? 2 : 1, parents),
              0);
    project.git({"update-ref", line_ref(), environment::oid_hex(id)});
  }

  std::string line_ref() const { return "refs/quaverlin/sessions/" + sid + "/lines/" + sid; }

  // git's answer: the commits git rev-list reaches from the lines (without
  // the temporary update lines) and the WIP refs, newest first, that have a
  // payload ref and a kind line.
  std::vector<std::string> expected(std::optional<std::int64_t> limit) const {
    std::set<std::string> payloads;
    const std::string prefix = "refs/quaverlin/sessions/" + sid + "/payloads/";
    for (const auto& name : lines_of(project.git({"for-each-ref", "--format=%(refname)", prefix}))) {
      payloads.insert(name.substr(prefix.size()));
    }
    std::vector<std::string> args{"rev-list", "--date-order"};
    for (const auto& ref : lines_of(project.git({"for-each-ref", "--format=%(refname)",
                                                 "refs/quaverlin/sessions/" + sid + "/lines/",
                                                 "refs/quaverlin/wip/" + sid + "/"}))) {
      if (ref.find("/lines/wipupdate") == std::string::npos) args.push_back(ref);
    }
    args.emplace_back("--");
    std::vector<std::string> out;
    for (const auto& id : lines_of(project.git(args))) {
      if (!payloads.contains(id)) continue;
      if (project.git({"log", "-1", "--format=%B", id}).find("\nQuaverlin-Kind: ") == std::string::npos) continue;
      if (limit && *limit >= 0 && out.size() == static_cast<std::size_t>(*limit)) break;
      out.push_back(id);
    }
    return out;
  }

  // Every limited listing is the start of the whole one, row for row.
  void expect_listing_matches_git() const {
    auto whole = checkpoint::list_substrate_checkpoints(wt, kSessionId, std::nullopt);
    ASSERT_TRUE(whole) << whole.error().display();
    for (std::optional<std::int64_t> limit :
         {std::optional<std::int64_t>{}, std::optional<std::int64_t>{-1}, std::optional<std::int64_t>{0},
          std::optional<std::int64_t>{1}, std::optional<std::int64_t>{3}, std::optional<std::int64_t>{100}}) {
      auto rows = checkpoint::list_substrate_checkpoints(wt, kSessionId, limit);
      ASSERT_TRUE(rows) << rows.error().display();
      std::vector<std::string> ids;
      for (const auto& row : *rows) ids.push_back(row.id);
      EXPECT_EQ(ids, expected(limit)) << "limit " << (limit ? std::to_string(*limit) : "none");
      for (std::size_t i = 0; i < rows->size() && i < whole->size(); ++i) {
        EXPECT_EQ(records::json_text((*rows)[i]), records::json_text((*whole)[i])) << "row " << i;
      }
    }
  }
};

TEST(CheckpointListing, FollowsGitsWalkForEveryLimit) {
  struct Case {
    const char* name;
    std::size_t history;
    void (*shape)(ListingProject&);
  };
  const Case cases[] = {
      {"a line of checkpoints", 0, [](ListingProject& p) {
         for (int i = 0; i < 5; ++i) p.checkpoint();
       }},
      {"a long history below the line", 3000, [](ListingProject& p) {
         for (int i = 0; i < 4; ++i) p.checkpoint();
       }},
      // Checkpoints a line no longer reaches keep their payload refs; the
      // walk must not search the base's history for them.
      {"checkpoints left behind by a line moved back", 3000, [](ListingProject& p) {
         const std::string first = p.checkpoint();
         p.checkpoint();
         p.checkpoint();
         p.project.git({"update-ref", p.line_ref(), first});
         p.project.git({"-C", p.wt.string(), "reset", "-q", "--hard", first});
         p.checkpoint();
       }},
      // Once the session's work is merged into main, main reaches it too.
      {"checkpoints merged into the base branch", 300, [](ListingProject& p) {
         p.checkpoint();
         const std::string second = p.checkpoint();
         p.project.git({"update-ref", "refs/remotes/origin/main", second});
         p.project.git({"update-ref", "refs/heads/main", second});
         p.checkpoint();
       }},
      // A commit made on a machine whose clock is hours behind still leads
      // to the checkpoints below it.
      {"a commit with a clock hours behind", 300, [](ListingProject& p) {
         p.checkpoint();
         p.checkpoint();
         p.commit_by_hand(5);
         p.checkpoint();
       }},
      // A commit dated years back (a rebase or `git am` that kept old dates)
      // hides nothing below it: the walk leaves out only the history every
      // checkpoint stands on, not what is older than them.
      {"a commit dated years back between checkpoints", 300, [](ListingProject& p) {
         p.checkpoint();
         p.commit_by_hand(5 * 365 * 24);
         p.checkpoint();
         p.project.git({"update-ref", p.line_ref(), p.line_ref() + "~1"});
         p.project.git({"-C", p.wt.string(), "reset", "-q", "--hard", p.line_ref()});
         const std::string above = p.checkpoint();
         p.checkpoint();
         p.project.git({"update-ref", "refs/quaverlin/wip/" + p.sid + "/saved", above});
       }},
      // The newest few are read from the top of one line; a WIP ref beside
      // it, a merge below them or a long run of other commits above them
      // leave the order to the whole walk.
      {"a WIP ref beside the line", 300, [](ListingProject& p) {
         p.checkpoint();
         const std::string second = p.checkpoint();
         p.checkpoint();
         p.project.git({"update-ref", "refs/quaverlin/wip/" + p.sid + "/saved", second});
       }},
      // Below the merge the older checkpoints of both its parents come in
      // date order, not the first parent's line.
      {"a merge below the newest checkpoint", 0, [](ListingProject& p) {
         const std::string first = p.checkpoint();
         p.checkpoint();
         const std::string third = p.checkpoint();
         p.project.git({"update-ref", p.line_ref(), first});
         p.project.git({"-C", p.wt.string(), "reset", "-q", "--hard", first});
         p.checkpoint();
         p.project.git({"update-ref", "refs/quaverlin/left-behind", third});
         p.commit_by_hand(0, "merge\n", "refs/quaverlin/left-behind");
         p.project.git({"-C", p.wt.string(), "reset", "-q", "--hard", p.line_ref()});
         p.checkpoint();
       }},
      {"more commits above the newest checkpoint than the top is searched for", 300, [](ListingProject& p) {
         p.checkpoint();
         p.checkpoint();
         for (int i = 0; i < 70; ++i) p.commit_by_hand(0, fmt::format("by hand {}\n", i));
       }},
      {"a line without checkpoints", 300, [](ListingProject&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListingProject p(c.history);
    c.shape(p);
    p.expect_listing_matches_git();
  }
}

}  // namespace
}  // namespace quaverlin::substrate::testing
