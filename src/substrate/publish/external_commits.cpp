/*
 * Finds commits that reached a session's branch on origin without going through a publish, and
 * settles them one of two ways. Inspection asks origin for the branch, fetches it and compares its
 * tip with the session's published ref; import and discard both start from that answer. Import
 * rewrites each commit as a checkpoint on top of the published tip, pushes the result and then
 * moves the worktree and local refs; discard pushes the published tip back over the branch. Both
 * wait for the session's push turn, ask origin again afterwards, and push only against the tip
 * that was inspected.
 */
#include "substrate/publish/external_commits.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "environment/fetch_turn.hpp"
#include "environment/pushed_tracking.hpp"
#include "environment/remote_callbacks.hpp"
#include "environment/repository.hpp"
#include "substrate/ids.hpp"
#include "substrate/publish/origin.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/worktree/checkout.hpp"
#include "substrate/worktree/materialize.hpp"
#include "substrate/worktree/restore.hpp"
#include "substrate/worktree/wip.hpp"
#include "substrate/zorv/payload_commit.hpp"
#include "text/utf8.hpp"

namespace quaverlin::substrate::publish {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::oid_hex;

namespace {

// Bounds both walks below. The first-parent walk gives up with false, which blocks the import; the
// listing stops growing. A straight line that passes the first walk fits whole in the second: a
// published tip found 9,999 parents down leaves 9,999 commits to list.
constexpr std::size_t kMaxExternalWalk = 10000;

// Turns a failure to open into this module's own error, with the path in it. Each public function
// opens its own handle, and import and discard do so again after the inspection has closed its
// one.
PublishResult<environment::Repository> open_bare(const fs::path& bare) {
  auto repo = environment::open_repository(bare);
  if (!repo) return publish_fail(PublishError::open_repo(bare.string(), repo.error().text()));
  return std::move(*repo);
}

// Text made only of whitespace gives an empty string, which the listing below replaces with its
// placeholder title.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// Brings origin's commits into the local repository, where the walks below look them up by id. For
// a branch `fix` the refspec is `+refs/heads/fix:refs/remotes/origin/fix`; the plus lets the
// tracking ref follow a branch that was rewritten and no longer fast-forwards.
PublishResult<void> fetch_branch(git_repository* repo, std::string_view branch,
                                 const environment::ForgeTokenLookup& tokens) {
  git_remote* raw = nullptr;
  if (int rc = git_remote_lookup(&raw, repo, "origin"); rc != 0) {
    return publish_fail(PublishError::git("find_remote(origin) for external fetch", rc));
  }
  GitPtr<git_remote> remote(raw);
  environment::RemoteCallbackState state(tokens);
  git_fetch_options options = GIT_FETCH_OPTIONS_INIT;
  options.callbacks = environment::remote_callbacks(state);
  const std::string spec = fmt::format("+refs/heads/{0}:refs/remotes/origin/{0}", branch);
  const char* specs[] = {spec.c_str()};
  // The array only points into `spec`, so the string has to outlive the fetch.
  const git_strarray array{const_cast<char**>(specs), 1};
  if (int rc = environment::fetch_in_turn(remote.get(), &array, &options); rc != 0) {
    return publish_fail(PublishError::git("fetch external branch", rc));
  }
  return {};
}

// Origin's branch must still be where the inspection saw it.
PublishResult<void> expect_remote_tip(git_repository* repo, const ExternalBranchState& state,
                                      const environment::ForgeTokenLookup& tokens) {
  // Asks origin itself, not the tracking ref, which is only as fresh as the last fetch. A branch
  // that is gone counts as moved too and is reported as "(deleted)". This refuses early, before
  // work is spent; the push still carries its own expectation for what happens in between.
  const std::string branch_ref = "refs/heads/" + state.branch_name;
  auto now = list_remote_refs(repo, branch_ref, tokens);
  if (!now) return publish_fail(now.error());
  if (*now && **now == state.remote_tip) return {};
  return publish_fail(PublishError::external_commits(state.published_oid, state.branch_name,
                                                     now->value_or("(deleted)")));
}

// The forced push that replaces origin's branch goes through only while the
// branch is still at the inspected tip: a commit pushed there meanwhile is
// never dropped.
PublishResult<void> push_over_remote_tip(git_repository* repo, const ExternalBranchState& state,
                                         const std::vector<std::string>& refspecs,
                                         const environment::ForgeTokenLookup& tokens) {
  // The answer has three outcomes: an error when the push failed, no value when it went through,
  // and otherwise the tip origin held instead, as an empty string if the branch is gone. The last
  // one is reported like any other outside commit, so the caller can inspect again.
  const RemoteRefMap expected{{"refs/heads/" + state.branch_name, state.remote_tip}};
  auto pushed = push_to_origin_expecting(repo, refspecs, tokens, expected);
  if (!pushed) return publish_fail(pushed.error());
  if (!*pushed) return {};
  return publish_fail(PublishError::external_commits(state.published_oid, state.branch_name,
                                                     (*pushed)->empty() ? "(deleted)" : **pushed));
}

// The length is checked first because the library also accepts a shorter string and fills the rest
// with zeros, which would turn an abbreviated id into a different, valid-looking one.
std::optional<git_oid> parse(std::string_view hex) {
  git_oid id{};
  if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, hex.data(), hex.size()) != 0) return std::nullopt;
  return id;
}

// Whether origin's branch goes on from the published tip: the tip is on the
// first-parent chain down from `tip`, as an import needs it.
PublishResult<bool> follows_published(git_repository* repo, git_oid at, std::string_view published_hex) {
  // Not held at all (a rewritten branch, or a tip this repository lacks):
  // no chain to walk down to the root.
  const auto published = parse(published_hex);
  if (!published) return false;
  // The library does not count a commit as its own descendant, so equality is tested apart. A
  // lookup error, such as a published commit missing here, is also "not 1": it means no
  // continuation, not a failed inspection, and its error text is cleared so that no later report
  // picks it up.
  if (git_oid_equal(&at, &*published) == 0 && git_graph_descendant_of(repo, &at, &*published) != 1) {
    git_error_clear();
    return false;
  }
  // With published P and outside commits A and B on top, `at` goes B, A, P and the answer is true
  // on the third step. A published tip reachable only through a merge's second parent passes the
  // test above but is missed here, and the walk ends at the root with false.
  for (std::size_t steps = 0; steps < kMaxExternalWalk; ++steps) {
    if (oid_hex(at) == published_hex) return true;
    git_commit* raw = nullptr;
    if (int rc = git_commit_lookup(&raw, repo, &at); rc != 0) {
      return publish_fail(PublishError::git("find external commit while inspecting", rc));
    }
    GitPtr<git_commit> commit(raw);
    if (git_commit_parentcount(raw) == 0) return false;
    // The id is copied out while the commit that owns it is still alive.
    at = *git_commit_parent_id(raw, 0);
  }
  return false;
}

// The commits origin's branch holds and the published tip does not, oldest
// first: what a discard drops there, and on a continuation what an import
// takes. The newest merge among them is noted. A published tip this
// repository lacks hides nothing.
PublishResult<void> commits_not_published(git_repository* repo, const git_oid& tip, std::string_view published_hex,
                                          ExternalBranchState& state) {
  git_revwalk* raw_walk = nullptr;
  if (int rc = git_revwalk_new(&raw_walk, repo); rc != 0) {
    return publish_fail(PublishError::git("walk external commits", rc));
  }
  GitPtr<git_revwalk> walk(raw_walk);
  (void)git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL);
  if (int rc = git_revwalk_push(walk.get(), &tip); rc != 0) {
    return publish_fail(PublishError::git("walk external commits", rc));
  }
  // Hiding the published tip leaves out everything reachable from it. When it cannot be hidden the
  // walk simply runs on towards the root, so a rewritten branch still gets a list.
  if (const auto published = parse(published_hex); published && git_revwalk_hide(walk.get(), &*published) != 0) {
    git_error_clear();
  }
  git_oid id{};
  while (state.commits.size() < kMaxExternalWalk && git_revwalk_next(&id, walk.get()) == 0) {
    git_commit* raw = nullptr;
    if (int rc = git_commit_lookup(&raw, repo, &id); rc != 0) {
      return publish_fail(PublishError::git("find external commit while inspecting", rc));
    }
    GitPtr<git_commit> commit(raw);
    // Outside commits may carry any bytes: only valid UTF-8 reaches the
    // report, which the front end reads as JSON text.
    const char* summary = git_commit_summary(raw);
    std::string title = summary && text::is_valid_utf8(summary) ? trimmed(summary) : std::string();
    if (title.empty()) title = "(no commit message)";
    const git_signature* author = git_commit_author(raw);
    std::optional<std::string> author_name;
    // A name that is not valid UTF-8 is left unset, where a title gets a placeholder.
    if (author && author->name && text::is_valid_utf8(author->name)) author_name = author->name;
    const bool is_merge = git_commit_parentcount(raw) > 1;
    state.commits.push_back({oid_hex(id), title, std::move(author_name), is_merge});
    // The walk yields children before parents, so the first merge met is the newest and later ones
    // do not replace it.
    if (is_merge && !state.first_merge_oid) state.first_merge_oid = oid_hex(id);
  }
  // For A, B, C pushed in that order the walk gave C, B, A. The import needs A first, since each
  // rewritten commit becomes the parent of the next.
  std::reverse(state.commits.begin(), state.commits.end());
  return {};
}

}  // namespace

// An empty result means there is nothing to settle: the session was never published, the branch is
// not on origin, or its tip is the published one. An error means the question could not be
// answered. Although it reads as a query, it updates the tracking ref by fetching and may move the
// local published ref, and it does so without the session's write lock.
PublishResult<std::optional<ExternalBranchState>> inspect_external_commits(const fs::path& bare, std::string_view sid,
                                                                           std::string_view branch_name,
                                                                           const environment::ForgeTokenLookup& tokens) {
  auto repo = open_bare(bare);
  if (!repo) return publish_fail(repo.error());
  git_repository* r = repo->get();
  const std::string published_ref = published_ref_name(sid);
  auto published = peel_ref_name(r, published_ref);
  if (!published) return std::optional<ExternalBranchState>{};
  const std::string branch_ref = fmt::format("refs/heads/{}", branch_name);
  auto remote_tip = list_remote_refs(r, branch_ref, tokens);
  if (!remote_tip) return publish_fail(remote_tip.error());
  if (!*remote_tip) return std::optional<ExternalBranchState>{};
  if (auto fetched = fetch_branch(r, branch_name, tokens); !fetched) return publish_fail(fetched.error());
  auto remote_published = list_remote_refs(r, published_ref, tokens);
  if (!remote_published) return publish_fail(remote_published.error());
  std::string published_hex = oid_hex(*published);
  // Origin's published ref wins over a local one that differs, and the local ref is forced to it;
  // if origin has none, the local value stands. Without this, commits already published according
  // to origin would be taken for outside ones.
  if (*remote_published && **remote_published != published_hex) {
    const git_oid id = *parse(**remote_published);
    git_reference* ref = nullptr;
    if (int rc = git_reference_create(&ref, r, published_ref.c_str(), &id, 1,
                                      "substrate external check: refresh published ref");
        rc != 0) {
      return publish_fail(PublishError::git("refresh published ref from remote", rc));
    }
    git_reference_free(ref);
    published_hex = **remote_published;
    // The branch and the published ref agree on origin, so only the local ref was behind. An
    // import that pushed but failed before advancing its local published ref ends here on the next
    // inspection.
    if (**remote_published == **remote_tip) return std::optional<ExternalBranchState>{};
  }
  if (**remote_tip == published_hex) return std::optional<ExternalBranchState>{};
  ExternalBranchState state{std::string(branch_name), published_hex, **remote_tip, {}, {}, {}, false};
  const git_oid tip = *parse(**remote_tip);
  auto continuation = follows_published(r, tip, published_hex);
  if (!continuation) return publish_fail(continuation.error());
  auto listed = commits_not_published(r, tip, published_hex, state);
  if (!listed) return publish_fail(listed.error());
  // A broken continuation is named before a merge, as it is the wider obstacle. The commits are
  // listed in either case, so that a discard can show what it would drop from a branch that cannot
  // be imported.
  if (!*continuation) {
    state.import_block_reason = "the remote branch is not a straight continuation of the last Quaverlin publish";
  } else if (state.first_merge_oid) {
    state.import_block_reason = fmt::format("commit {} is a merge commit, which Quaverlin cannot import safely",
                                            state.first_merge_oid->substr(0, 8));
  }
  // Not importable therefore implies that a reason is set, which the import relies on when it
  // reads the reason unchecked.
  state.importable = !state.import_block_reason;
  return std::optional<ExternalBranchState>(std::move(state));
}

// The order of steps decides what a failure leaves behind. Up to the push, only unreferenced
// commits, payload refs (dropped again) and a worktree capture are made. The push is the turning
// point: origin then holds the import, so later failures restore the files where needed but keep
// the payload refs. Local refs move last. An empty result means the inspection found nothing to
// import.
PublishResult<std::optional<ImportOutcome>> import_external_commits(const fs::path& bare, const fs::path& worktrees_root,
                                                                    std::string_view sid, std::string_view branch_name,
                                                                    const environment::ForgeTokenLookup& tokens) {
  auto inspected = inspect_external_commits(bare, sid, branch_name, tokens);
  if (!inspected) return publish_fail(inspected.error());
  if (!*inspected) return std::optional<ImportOutcome>{};
  const ExternalBranchState& state = **inspected;
  if (!state.importable) {
    return publish_fail({PublishError::Kind::import_blocked,
                         fmt::format("cannot import external commits on refs/heads/{}: {}", branch_name,
                                     *state.import_block_reason)});
  }
  auto repo = open_bare(bare);
  if (!repo) return publish_fail(repo.error());
  git_repository* r = repo->get();
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(r)), sid);
  if (!lock) return publish_fail(PublishError::git_text("session write lock", lock.error().text()));
  // The session's refs on origin change in its push turn, as every other
  // push of them does (a checkpoint's push goes on meanwhile otherwise).
  const auto turn = wait_for_push_turn(r, sid);
  if (!turn) return publish_fail(PublishError::push_queue_busy(sid));
  const auto published = parse(state.published_oid);
  if (!published) return publish_fail(PublishError::git_text("parse published oid", "not an object id"));
  // The inspection ran before the lock and the push turn were held, and waiting for them may have
  // taken a while.
  if (auto moved = expect_remote_tip(r, state, tokens); !moved) return publish_fail(moved.error());
  std::string line_ref;
  bool switched = false;
  // The current line is extended only if it still stands at the published tip. If the session has
  // gone on to a newer checkpoint, the import gets a line of its own, and neither the current line
  // nor the worktree is touched.
  if (auto current = current_line_ref(r, sid)) {
    auto tip = peel_ref_name(r, *current);
    if (tip && git_oid_equal(&*tip, &*published)) {
      line_ref = *current;
      switched = true;
    }
  }
  // Skipped when the current line is used. A name counts as free when no ref answers to it; after
  // 16 taken names the import gives up. A name taken between this check and the creation below is
  // still refused there, as that call does not overwrite.
  for (int attempt = 0; line_ref.empty() && attempt < 16; ++attempt) {
    const std::string candidate = line_ref_name(sid, new_short_sid());
    git_oid existing{};
    const int rc = git_reference_name_to_id(&existing, r, candidate.c_str());
    if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) line_ref = candidate;
    else if (rc != 0) return publish_fail(PublishError::git("check import line ref", rc));
  }
  if (line_ref.empty()) return publish_fail(PublishError::git_text("create import line ref", "could not allocate a unique line ref"));
  auto signature = repository_signature(r);
  if (!signature) return publish_fail(PublishError::git_text("signature (external import)", "no signature could be built"));
  git_oid parent = *published;
  std::vector<git_oid> imported_ids;
  // With published P and outside commits A and B, this writes A' with parents P and A, then B'
  // with parents A' and B. Each keeps the tree of its original, so B' holds exactly the files of
  // B.
  for (const auto& external : state.commits) {
    const auto id = parse(external.oid);
    if (!id) return publish_fail(PublishError::git_text("parse external commit oid", external.oid));
    git_commit* raw = nullptr;
    if (int rc = git_commit_lookup(&raw, r, &*id); rc != 0) return publish_fail(PublishError::git("find external commit", rc));
    GitPtr<git_commit> commit(raw);
    git_tree* tree = nullptr;
    if (int rc = git_commit_tree(&tree, raw); rc != 0) return publish_fail(PublishError::git("load external commit tree", rc));
    GitPtr<git_tree> owned_tree(tree);
    // Looks at the top level of each commit's tree, not just the last one's, so an entry added and
    // removed again within the range still blocks the import.
    if (git_tree_entry_byname(tree, ".zorv") != nullptr) return publish_fail(PublishError::runtime_files());
    git_commit* parent_raw = nullptr;
    if (int rc = git_commit_lookup(&parent_raw, r, &parent); rc != 0) {
      return publish_fail(PublishError::git("find imported parent", rc));
    }
    GitPtr<git_commit> parent_commit(parent_raw);
    const char* message = git_commit_message(raw);
    std::string body = message && text::is_valid_utf8(message) ? message : "(no message)";
    // The message must end its line before the blank line that sets the trailers apart: `Fix`
    // becomes `Fix`, an empty line, then the two trailers. The second trailer records the original
    // id.
    if (!body.ends_with('\n')) body.push_back('\n');
    body += fmt::format("\nQuaverlin-Kind: external\nQuaverlin-Imported-From-Oid: {}\n", external.oid);
    // The outside commit stays in the checkpoint's history as its second
    // parent: the branch pushed below is then a fast-forward of what the
    // teammate has, and the session's line still runs along first parents.
    const git_commit* parents[] = {parent_raw, raw};
    git_oid imported{};
    // No ref name is passed, so nothing points at the new commit yet and a later failure leaves no
    // visible trace of it. The outside author is kept; the committer is the repository's own
    // signature.
    if (int rc = git_commit_create(&imported, r, nullptr, git_commit_author(raw), signature.get(), nullptr, body.c_str(),
                                   tree, 2, parents);
        rc != 0) {
      return publish_fail(PublishError::git("write external checkpoint", rc));
    }
    imported_ids.push_back(imported);
    parent = imported;
  }
  // The refspecs name the new tip by its id, because no local ref points at it until the push is
  // through. Branch, line, published ref and payloads go in one push.
  const std::string tip = oid_hex(parent);
  // Each imported checkpoint gets a payload, as every checkpoint has, so
  // that the Timeline lists it and a merge naming it points at a listed
  // checkpoint; the payloads travel with the import's push.
  std::vector<std::string> refspecs{fmt::format("+{}:refs/heads/{}", tip, branch_name),
                                    fmt::format("+{}:{}", tip, line_ref),
                                    fmt::format("+{}:{}", tip, published_ref_name(sid))};
  std::vector<std::string> payload_refs;
  // Undoes the payload refs of this import on every failure up to and including the push. It
  // captures the list by reference, so it covers just the names recorded so far, and a ref that is
  // already gone is passed over.
  const auto drop_payload_refs = [&] {
    for (const auto& name : payload_refs) {
      git_reference* payload_ref = nullptr;
      if (git_reference_lookup(&payload_ref, r, name.c_str()) != 0) continue;
      git_reference_delete(payload_ref);
      git_reference_free(payload_ref);
    }
  };
  for (const auto& id : imported_ids) {
    if (auto written = zorv::write_inherited_payload_commit(r, sid, id, "external"); !written) {
      drop_payload_refs();
      return publish_fail(PublishError::git_text("write external checkpoint payload", written.error().display()));
    }
    payload_refs.push_back(payload_ref_name(sid, oid_hex(id)));
    refspecs.push_back(fmt::format("+{0}:{0}", payload_refs.back()));
  }
  // Uncommitted work is captured before anything moves, on the tip it was
  // made on: a capture that fails leaves the line, the branch and the files
  // as they were, and none is made after the line has gone elsewhere.
  std::optional<environment::Repository> switched_worktree;
  // Files change only when the current line advances. A worktree that cannot be opened for another
  // reason than the one below leaves `switched_worktree` empty, and the import goes on with the
  // refs alone.
  if (switched) {
    const fs::path dir = worktree::session_worktree_dir(worktrees_root, sid);
    auto wt = environment::open_work_tree_at(dir);
    if (wt) {
      switched_worktree = std::move(*wt);
    } else if (wt.error().code() == error::ErrorCode::invalid_operation) {
      // Its git folder names another folder as its work tree: the forced
      // checkout below would write there and delete its untracked files.
      drop_payload_refs();
      return publish_fail(PublishError::open_repo(dir.string(), wt.error().text()));
    }
  }
  // Set whenever `switched_worktree` is, since a failed capture returns; the rollbacks further
  // down dereference it on that ground.
  std::optional<worktree::WorktreeRollback> rollback;
  if (switched_worktree) {
    auto captured = worktree::capture_wip(switched_worktree->get(), sid, std::nullopt, std::nullopt);
    if (!captured) {
      drop_payload_refs();
      return publish_fail(PublishError::git_text("capture worktree before import checkout", captured.error().message));
    }
    auto kept = worktree::worktree_rollback_for(switched_worktree->get(), sid, *captured);
    if (!kept) {
      drop_payload_refs();
      return publish_fail(PublishError::git_text("capture worktree before import checkout", kept.error().message));
    }
    rollback = std::move(*kept);
  }
  const std::string tracking_ref = environment::origin_tracking_ref(branch_name);
  // Read before the push, so that the update at the end can be given the value the tracking ref
  // held until then.
  const auto tracking_before = environment::resolve_ref_oid(r, tracking_ref);
  if (auto pushed = push_over_remote_tip(r, state, refspecs, tokens); !pushed) {
    drop_payload_refs();
    return publish_fail(pushed.error());
  }
  // The files first, the line after: a process killed in between leaves the
  // imported changes uncommitted on the published tip, never the old files
  // under the imported tip (which would read as the teammate's work undone).
  // A checkout that fails puts the worktree back and moves no local ref.
  if (switched_worktree) {
    auto& wt = switched_worktree;
    git_object* target = nullptr;
    if (int rc = git_object_lookup(&target, wt->get(), &parent, GIT_OBJECT_COMMIT); rc != 0) {
      return publish_fail(PublishError::git("checkout imported external commits", rc));
    }
    GitPtr<git_object> owned(target);
    std::string screen_error;
    if (int rc = worktree::checkout_forced(wt->get(), target, screen_error); rc != 0) {
      worktree::roll_worktree_back(wt->get(), *rollback, sid);
      // A result of -1 with text in `screen_error` is reported with that text; any other failure
      // is reported by its library code.
      return rc == -1 && !screen_error.empty()
                 ? publish_fail(PublishError::git_text("checkout imported external commits", screen_error))
                 : publish_fail(PublishError::git("checkout imported external commits", rc));
    }
  }
  // The current line moves only from the published tip it was found at.
  git_reference* ref = nullptr;
  // Both calls refuse to overwrite a surprise. An existing line needs the force flag to move at
  // all, and the expected old value limits that to the published tip; a new line is created
  // without force, so a name that has appeared since is an error.
  const int line_rc = switched ? git_reference_create_matching(&ref, r, line_ref.c_str(), &parent, 1, &*published,
                                                               "substrate import external commits: advance line")
                               : git_reference_create(&ref, r, line_ref.c_str(), &parent, 0,
                                                      "substrate import external commits: advance line");
  if (line_rc != 0) {
    // The files already show the import while the line still stands at the old tip, so they go
    // back as well.
    if (switched_worktree) worktree::roll_worktree_back(switched_worktree->get(), *rollback, sid);
    return publish_fail(PublishError::git("advance import line ref", line_rc));
  }
  git_reference_free(ref);
  // Should this fail, origin already has the new value, and the next inspection copies it into the
  // local ref.
  if (int rc = git_reference_create(&ref, r, published_ref_name(sid).c_str(), &parent, 1,
                                    "substrate import external commits: advance published");
      rc != 0) {
    return publish_fail(PublishError::git("advance published ref after import", rc));
  }
  git_reference_free(ref);
  environment::move_tracking_in_turn(r, tracking_ref, tracking_before, parent,
                                     "substrate import external commits: tracking");
  return std::optional<ImportOutcome>(ImportOutcome{tip, line_ref, state.commits.size(), switched});
}

// Returns false when there was nothing to discard and true once the branch is back. It does not
// ask whether the commits are importable, so it also settles a rewritten branch or one with
// merges. The session's line and files stay as they are, which is why it takes the push turn but
// not the write lock.
PublishResult<bool> discard_external_commits(const fs::path& bare, std::string_view sid, std::string_view branch_name,
                                             const environment::ForgeTokenLookup& tokens,
                                             const std::optional<std::string>& expected_tip) {
  auto inspected = inspect_external_commits(bare, sid, branch_name, tokens);
  if (!inspected) return publish_fail(inspected.error());
  if (!*inspected) return false;
  const ExternalBranchState& state = **inspected;
  // Commits pushed after the user's look were never shown as lost: the
  // lease below then holds the tip the user saw.
  if (expected_tip && *expected_tip != state.remote_tip) {
    return publish_fail(PublishError::external_commits(state.published_oid, state.branch_name, state.remote_tip));
  }
  auto repo = open_bare(bare);
  if (!repo) return publish_fail(repo.error());
  const auto turn = wait_for_push_turn(repo->get(), sid);
  if (!turn) return publish_fail(PublishError::push_queue_busy(sid));
  const auto published = parse(state.published_oid);
  if (!published) return publish_fail(PublishError::git_text("parse published oid for discard", "not an object id"));
  if (auto moved = expect_remote_tip(repo->get(), state, tokens); !moved) return publish_fail(moved.error());
  const std::string tracking_ref = environment::origin_tracking_ref(branch_name);
  const auto tracking_before = environment::resolve_ref_oid(repo->get(), tracking_ref);
  // The plus is needed because the branch moves backwards: with origin at B on top of published P,
  // this pushes P over B.
  if (auto pushed = push_over_remote_tip(repo->get(), state,
                                         {fmt::format("+{}:refs/heads/{}", state.published_oid, branch_name)}, tokens);
      !pushed) {
    return publish_fail(pushed.error());
  }
  // Moves the tracking ref back too, so that it does not go on naming the commits just dropped.
  environment::move_tracking_in_turn(repo->get(), tracking_ref, tracking_before, *published,
                                     "substrate discard external commits: tracking");
  return true;
}

}  // namespace quaverlin::substrate::publish
