#include "substrate/publish/publish_line.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "environment/pushed_tracking.hpp"
#include "environment/ref_updates.hpp"
#include "environment/repo_refs.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "records/record.hpp"
#include "substrate/checkpoint/checkpoint_message.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "substrate/zorv/payload_commit.hpp"
#include "time/clock.hpp"

namespace quaverlin::substrate::publish {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::oid_hex;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::substrate::publish";

PublishResult<environment::Repository> open_bare(const fs::path& bare) {
  auto repo = environment::open_repository(bare);
  if (!repo) return publish_fail(PublishError::open_repo(bare.string(), repo.error().text()));
  return std::move(*repo);
}

template <class Visit>
bool each_ref(git_repository* repo, const std::string& glob, Visit visit) {
  git_reference_iterator* raw = nullptr;
  if (git_reference_iterator_glob_new(&raw, repo, glob.c_str()) != 0) return false;
  GitPtr<git_reference_iterator> it(raw);
  git_reference* ref = nullptr;
  int rc = 0;
  while ((rc = git_reference_next(&ref, it.get())) != GIT_ITEROVER) {
    if (rc != 0) continue;
    GitPtr<git_reference> owned(ref);
    visit(ref);
  }
  return true;
}

std::string forced(const std::string& ref) { return fmt::format("+{0}:{0}", ref); }

bool resolves(git_repository* repo, const std::string& name) {
  git_oid id{};
  return git_reference_name_to_id(&id, repo, name.c_str()) == 0;
}

}  // namespace

namespace {

// Whether origin's tip of the branch is a checkpoint of the session's own
// line (the line's tip or one of its ancestors): the session's own work,
// published by a push whose record was lost, never commits from elsewhere.
bool is_checkpoint_of_line(git_repository* repo, const std::string& remote_hex, const git_oid& line_tip) {
  git_oid remote{};
  if (git_oid_fromstrn(&remote, remote_hex.data(), remote_hex.size()) != 0) return false;
  if (git_oid_equal(&remote, &line_tip) == 0 && git_graph_descendant_of(repo, &line_tip, &remote) != 1) return false;
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &remote) != 0) return false;
  GitPtr<git_commit> commit(raw);
  return has_kind_trailer(environment::git_text(git_commit_message(commit.get())));
}

// Whether origin's tip of the branch is a checkpoint imported from outside
// (a teammate's push) that the line does not hold: the import put it on a
// line of its own, and publishing this line would drop those commits from
// the branch others have.
bool drops_imported_commits(git_repository* repo, const std::string& remote_hex, const git_oid& line_tip) {
  git_oid remote{};
  if (git_oid_fromstrn(&remote, remote_hex.data(), remote_hex.size()) != 0) return false;
  if (git_oid_equal(&remote, &line_tip) != 0 || git_graph_descendant_of(repo, &line_tip, &remote) == 1) return false;
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &remote) != 0) return false;
  GitPtr<git_commit> commit(raw);
  return checkpoint::parse_checkpoint_message(environment::git_text(git_commit_message(commit.get()))).kind == "external";
}

// Whether one of the session's lines holds `id`: an import puts what it
// imports on one, so a tip no line holds was never imported here.
bool held_by_a_line(git_repository* repo, std::string_view sid, const git_oid& id) {
  bool held = false;
  each_ref(repo, lines_glob(sid), [&](git_reference* ref) {
    const git_oid* tip = git_reference_target(ref);
    if (held || tip == nullptr) return;
    held = git_oid_equal(tip, &id) != 0 || git_graph_descendant_of(repo, tip, &id) == 1;
  });
  return held;
}

// Imports made before imported checkpoints had payloads left them out of
// the Timeline, where the merge that lets the session publish again is
// chosen: each imported checkpoint up to origin's tip that has none gets the
// payload an import gives now, oldest first (each inherits its parent's),
// so that the way on the refusal names is there. The next push of the
// session's refs takes them to origin.
void give_imports_their_payloads(git_repository* repo, std::string_view sid, const git_oid& remote) {
  constexpr int kMostImported = 10'000;
  std::vector<git_oid> missing;
  git_oid at = remote;
  for (int step = 0; step < kMostImported && !resolves(repo, payload_ref_name(sid, oid_hex(at))); ++step) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo, &at) != 0) break;
    GitPtr<git_commit> commit(raw);
    const auto parsed = checkpoint::parse_checkpoint_message(environment::git_text(git_commit_message(commit.get())));
    if (parsed.kind != "external") break;
    missing.push_back(at);
    if (git_commit_parentcount(commit.get()) == 0) break;
    at = *git_commit_parent_id(commit.get(), 0);
  }
  for (auto id = missing.rbegin(); id != missing.rend(); ++id) {
    if (auto written = zorv::write_inherited_payload_commit(repo, sid, *id, "external"); !written) {
      logging::logger(kLogTarget)->warn("substrate publish: no payload for imported checkpoint {}: {}", oid_hex(*id),
                                        written.error().display());
      return;
    }
  }
}

// Whether origin's tip of a rewritten line already holds the rewrite: it is
// the rewritten tip, or a later tip of the same line this device has too
// (another push of the session's refs took the line on after the update).
bool holds_rewrite(git_repository* repo, const std::string& remote_hex, std::string_view rewritten_hex,
                   const git_oid& local) {
  if (remote_hex == rewritten_hex) return true;
  git_oid remote{};
  git_oid rewritten{};
  if (git_oid_fromstrn(&remote, remote_hex.data(), remote_hex.size()) != 0 ||
      git_oid_fromstrn(&rewritten, rewritten_hex.data(), rewritten_hex.size()) != 0) {
    return false;
  }
  // A tip this repository lacks (another device's checkpoint) holds
  // nothing known here; asked of the graph, it would only leave an error.
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repo) != 0) return false;
  GitPtr<git_odb> owned(odb);
  if (git_odb_exists(odb, &remote) != 1) return false;
  if (git_graph_descendant_of(repo, &remote, &rewritten) != 1) return false;
  return git_oid_equal(&local, &remote) != 0 || git_graph_descendant_of(repo, &local, &remote) == 1;
}

// Whether `local` is the rewritten tip or a later commit on top of it: a
// line that only moved on past its rewrite.
bool builds_on_rewrite(git_repository* repo, const git_oid& local, std::string_view rewritten_hex) {
  git_oid rewritten{};
  if (git_oid_fromstrn(&rewritten, rewritten_hex.data(), rewritten_hex.size()) != 0) return false;
  return git_oid_equal(&local, &rewritten) != 0 || git_graph_descendant_of(repo, &local, &rewritten) == 1;
}

// The payload refs of the line's checkpoints that origin's tip does not
// hold yet: what a push of this line alone needs beside it.
std::vector<std::string> line_payload_refspecs(git_repository* repo, std::string_view sid, const git_oid& local,
                                               const std::optional<std::string>& remote_hex) {
  std::vector<std::string> specs;
  git_revwalk* raw = nullptr;
  if (git_revwalk_new(&raw, repo) != 0) return specs;
  GitPtr<git_revwalk> walk(raw);
  if (git_revwalk_push(walk.get(), &local) != 0) return specs;
  git_oid remote{};
  // A remote tip this device lacks hides nothing: every payload of the line
  // is offered, and origin keeps those it has.
  if (remote_hex && git_oid_fromstrn(&remote, remote_hex->data(), remote_hex->size()) == 0) {
    (void)git_revwalk_hide(walk.get(), &remote);
  }
  git_oid id{};
  while (git_revwalk_next(&id, walk.get()) == 0) {
    const std::string name = payload_ref_name(sid, oid_hex(id));
    if (resolves(repo, name)) specs.push_back(forced(name));
  }
  return specs;
}

}  // namespace

bool has_kind_trailer(std::string_view message) {
  return checkpoint::parse_checkpoint_message(message).has_kind_trailer;
}

PublishResult<std::string> current_line_ref(git_repository* bare, std::string_view sid) {
  git_worktree* raw = nullptr;
  if (git_worktree_lookup(&raw, bare, std::string(sid).c_str()) != 0) return publish_fail(PublishError::no_current_line(sid));
  GitPtr<git_worktree> wt(raw);
  git_repository* repo_raw = nullptr;
  if (git_repository_open_from_worktree(&repo_raw, wt.get()) != 0) return publish_fail(PublishError::no_current_line(sid));
  environment::Repository repo(repo_raw);
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, repo.get(), "HEAD") != 0) return publish_fail(PublishError::no_current_line(sid));
  GitPtr<git_reference> owned(head);
  if (git_reference_type(head) != GIT_REFERENCE_SYMBOLIC) return publish_fail(PublishError::no_current_line(sid));
  const std::string target = git_reference_symbolic_target(head);
  if (!target.starts_with(lines_prefix(sid))) return publish_fail(PublishError::no_current_line(sid));
  return target;
}

std::vector<std::string> payload_refspecs(git_repository* repo, std::string_view sid) {
  std::vector<std::string> specs;
  each_ref(repo, payloads_glob(sid), [&](git_reference* ref) { specs.push_back(forced(git_reference_name(ref))); });
  return specs;
}

namespace {

// The name of a ref kept for one line of a session, beside its other refs:
// refs/quaverlin/sessions/<sid>/<kind>/<line-id>/<tip>; none for a name that
// is no line of a session.
std::optional<std::string> line_tip_ref_name(std::string_view line_ref, std::string_view kind, std::string_view tip) {
  if (!line_ref.starts_with(kSessionsPrefix)) return std::nullopt;
  const auto rest = line_ref.substr(kSessionsPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const auto sid = rest.substr(0, slash);
  const auto tail = rest.substr(slash);
  if (!tail.starts_with("/lines/")) return std::nullopt;
  const auto line_id = tail.substr(7);
  if (line_id.empty() || line_id.find('/') != std::string_view::npos) return std::nullopt;
  return fmt::format("{}{}/{}/{}/{}", kSessionsPrefix, sid, kind, line_id, tip);
}

// The dropped tips recorded for the line, by ref name and id.
std::vector<std::pair<std::string, git_oid>> dropped_tips_of(git_repository* repo, const std::string& line_ref) {
  std::vector<std::pair<std::string, git_oid>> tips;
  const auto glob = dropped_tip_ref_name(line_ref, "*");
  if (!glob) return tips;
  each_ref(repo, *glob, [&](git_reference* ref) {
    if (const git_oid* id = git_reference_target(ref)) tips.emplace_back(git_reference_name(ref), *id);
  });
  return tips;
}

}  // namespace

std::optional<std::string> base_update_archive_ref_name(std::string_view line_ref, std::string_view old_tip) {
  return line_tip_ref_name(line_ref, "base-update-archive", old_tip);
}

std::optional<std::string> dropped_tip_ref_name(std::string_view line_ref, std::string_view dropped_tip) {
  return line_tip_ref_name(line_ref, "dropped", dropped_tip);
}

PublishResult<void> record_dropped_tip(git_repository* repo, const std::string& line_ref, const git_oid& dropped_tip) {
  const auto name = dropped_tip_ref_name(line_ref, oid_hex(dropped_tip));
  if (!name) {
    return publish_fail(PublishError::git_text("record dropped tip",
                                               "line ref is not under refs/quaverlin/sessions/*/lines/*"));
  }
  git_reference* ref = nullptr;
  if (int rc = git_reference_create(&ref, repo, name->c_str(), &dropped_tip, 1, "substrate drop: origin still holds");
      rc != 0) {
    return publish_fail(PublishError::git("record dropped tip", rc));
  }
  git_reference_free(ref);
  return {};
}

void forget_dropped_tips(git_repository* repo, const std::string& line_ref) {
  for (const auto& [name, id] : dropped_tips_of(repo, line_ref)) {
    git_reference* ref = nullptr;
    if (git_reference_lookup(&ref, repo, name.c_str()) != 0) continue;
    GitPtr<git_reference> owned(ref);
    if (int rc = git_reference_delete(ref); rc != 0 && rc != GIT_ENOTFOUND) {
      logging::logger(kLogTarget)->warn("substrate drop: cannot remove {}: {}", name, environment::git2_error_text(rc));
    }
  }
}

bool origin_holds_dropped_tip(git_repository* repo, const std::string& line_ref, const git_oid& local,
                              const git_oid& remote) {
  const auto tips = dropped_tips_of(repo, line_ref);
  if (tips.empty() || git_oid_equal(&local, &remote) != 0) return false;
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repo) != 0) return false;
  GitPtr<git_odb> owned(odb);
  if (git_odb_exists(odb, &remote) != 1 || git_graph_descendant_of(repo, &local, &remote) == 1) return false;
  return std::any_of(tips.begin(), tips.end(), [&](const auto& tip) {
    return git_oid_equal(&tip.second, &remote) != 0 || git_graph_descendant_of(repo, &tip.second, &remote) == 1;
  });
}

namespace {

// What a publish reads of the session, and writes for it, holding the
// session's write lock: the line's tip it sends, its records as it found
// them, and the publish-log entry built on that log.
struct PublishPlan {
  std::string line_ref;
  GitPtr<git_commit> tip;
  std::string tip_hex;
  std::optional<git_oid> published;
  std::optional<git_oid> log;
  git_oid log_commit{};
};

bool same_target(const std::optional<git_oid>& a, const std::optional<git_oid>& b) {
  return a.has_value() == b.has_value() && (!a || git_oid_equal(&*a, &*b) != 0);
}

PublishResult<PublishPlan> plan_publish(git_repository* bare, std::string_view sid, std::string_view branch_name,
                                        const std::optional<std::string>& expected_tip) {
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(bare)), sid);
  if (!lock) return publish_fail(PublishError::git_text("session write lock", lock.error().text()));
  auto line_ref = current_line_ref(bare, sid);
  if (!line_ref) return publish_fail(line_ref.error());
  if (is_wip_update_line_ref(*line_ref)) return publish_fail(PublishError::no_current_line(sid));
  git_reference* raw_line = nullptr;
  git_object* tip_obj = nullptr;
  int rc = git_reference_lookup(&raw_line, bare, line_ref->c_str());
  GitPtr<git_reference> line(raw_line);
  if (rc == 0) rc = git_reference_peel(&tip_obj, line.get(), GIT_OBJECT_COMMIT);
  if (rc != 0) return publish_fail(PublishError::git("resolve line ref tip", rc));
  PublishPlan plan{.line_ref = std::move(*line_ref), .tip = GitPtr<git_commit>(reinterpret_cast<git_commit*>(tip_obj))};
  plan.tip_hex = oid_hex(*git_commit_id(plan.tip.get()));
  // Read under the lock: a checkpoint saved, restored or dropped since the
  // user picked theirs would otherwise go out in its place.
  if (expected_tip && plan.tip_hex != *expected_tip) return publish_fail(PublishError::checkpoint_moved());
  if (!has_kind_trailer(environment::git_text(git_commit_message(plan.tip.get())))) {
    return publish_fail(PublishError::no_checkpoint(sid));
  }
  git_tree* raw_tree = nullptr;
  if (int trc = git_commit_tree(&raw_tree, plan.tip.get()); trc != 0) {
    return publish_fail(PublishError::git("load publish tree", trc));
  }
  GitPtr<git_tree> tree(raw_tree);
  if (git_tree_entry_byname(tree.get(), ".zorv") != nullptr) return publish_fail(PublishError::runtime_files());
  plan.published = peel_ref_name(bare, published_ref_name(sid));
  plan.log = peel_ref_name(bare, publish_log_ref_name(sid));
  GitPtr<git_commit> previous_log;
  if (plan.log) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, bare, &*plan.log) == 0) previous_log.reset(c);
  }
  const std::string ts = time::now_rfc3339();
  const PublishLogEntry entry{1, std::string(sid), std::string(branch_name), plan.line_ref, plan.tip_hex, ts};
  auto signature = repository_signature(bare);
  if (!signature) return publish_fail(PublishError::git_text("signature (publish-log)", "no signature could be built"));
  const std::string message = fmt::format("Published {} at {} by {}", plan.tip_hex.substr(0, 8), ts, signature->name);
  DocumentCommit doc{signature.get(), message, {nullptr, nullptr}, 0};
  if (previous_log) doc.parents[doc.parent_count++] = previous_log.get();
  doc.parents[doc.parent_count++] = plan.tip.get();
  std::string_view step;
  if (int wrc = write_document_commit(bare, "publish.json", records::to_json_pretty(entry), doc, plan.log_commit, step);
      wrc != 0) {
    const std::string label = step == "blob"          ? "write publish.json blob"
                              : step == "treebuilder" ? "treebuilder (publish-log)"
                              : step == "insert"      ? "tb.insert (publish.json)"
                              : step == "write tree"  ? "tb.write (publish-log)"
                              : step == "find tree"   ? "find_tree (publish-log)"
                                                      : "commit (publish-log)";
    return publish_fail(PublishError::git(label, wrc));
  }
  return plan;
}

// Whether the session still is as the plan read it: its records unmoved
// (no other publish or import came between) and its line still there (the
// session not deleted meanwhile). Asked in the push turn, which every push
// of these records holds.
bool plan_still_holds(git_repository* bare, std::string_view sid, const PublishPlan& plan) {
  return resolves(bare, plan.line_ref) && same_target(peel_ref_name(bare, published_ref_name(sid)), plan.published) &&
         same_target(peel_ref_name(bare, publish_log_ref_name(sid)), plan.log);
}

// Moves a record from what the plan read to what origin took. One something
// else moved meanwhile is left as it is found: only a ref at what the plan
// read is known to stand for what this push replaced.
PublishResult<void> record_pushed(git_repository* bare, const std::string& name, const std::optional<git_oid>& read,
                                  const git_oid& pushed, const char* reflog, const char* label) {
  const int rc = read ? environment::move_reference(bare, name, pushed, *read, reflog)
                      : environment::create_reference(bare, name, pushed, reflog);
  if (rc == 0) return {};
  if (rc != GIT_EMODIFIED && rc != GIT_EEXISTS && rc != GIT_ENOTFOUND) return publish_fail(PublishError::git(label, rc));
  git_error_clear();
  const auto now = peel_ref_name(bare, name);
  if (!now || git_oid_equal(&*now, &pushed) == 0) {
    logging::logger(kLogTarget)->warn("substrate publish: {} moved during the push to {}; left as found", name,
                                      now ? oid_hex(*now) : std::string("(none)"));
  }
  return {};
}

struct PlannedPush {
  PublishPlan plan;
  SessionPushTurn turn;
};

// The session's lock is held only to read the line and write the log entry:
// origin may take minutes, and checkpoints wait for that lock. The push
// turn is never held while the lock is awaited (a deletion's delivery waits
// for the turn holding the lock), so the records are read again in the
// turn; another publish that moved them meanwhile makes this one start over
// on top of them.
PublishResult<PlannedPush> plan_in_turn(git_repository* bare, std::string_view sid, std::string_view branch_name,
                                        const std::optional<std::string>& expected_tip) {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto plan = plan_publish(bare, sid, branch_name, expected_tip);
    if (!plan) return publish_fail(plan.error());
    auto turn = wait_for_push_turn(bare, sid);
    if (!turn) return publish_fail(PublishError::push_queue_busy(sid));
    if (plan_still_holds(bare, sid, *plan)) return PlannedPush{std::move(*plan), std::move(*turn)};
  }
  return publish_fail(PublishError::git_text("publish", "the session's publish records kept moving; publish again"));
}

// A forced publish that found origin's branch elsewhere than the tip this
// session last saw of it (`seen`, none: no branch): commits there this
// session has not seen, which only a pull brings in. Told as the external
// commits a publish without force finds.
PublishError unseen_commits(std::string_view branch_name, const std::optional<std::string>& seen,
                            std::string_view remote_tip) {
  auto error = PublishError::external_commits(seen, branch_name, remote_tip);
  error.message = fmt::format(
      "The branch '{}' on origin holds commits this session has not seen (origin is at {}, this session last saw "
      "{}): nothing was pushed. Pull first, then push again.",
      branch_name, remote_tip, seen ? *seen : std::string("no branch there"));
  error.unseen_by_forced_push = true;
  return error;
}

// A name stored before every way in checked it may be one git reads as
// another branch (a NUL ends it there) or one holding the program's own
// records: checked again here, before anything is pushed to it.
std::optional<PublishError> unusable_branch(std::string_view branch_name) {
  if (!environment::check_branch_name(branch_name)) {
    return PublishError::unusable_branch(branch_name, "it is not a valid git branch name");
  }
  if (environment::is_hidden_branch(branch_name)) {
    return PublishError::unusable_branch(branch_name, "the program keeps its own records on it");
  }
  return std::nullopt;
}

}  // namespace

PublishResult<PublishOutcome> publish_session_line(const fs::path& bare_path, std::string_view sid,
                                                   std::string_view branch_name,
                                                   const environment::ForgeTokenLookup& tokens, bool force,
                                                   const std::optional<std::string>& expected_tip) {
  if (branch_name.empty()) return publish_fail(PublishError::no_branch(sid));
  if (auto unusable = unusable_branch(branch_name)) return publish_fail(*unusable);
  auto repo = open_bare(bare_path);
  if (!repo) return publish_fail(repo.error());
  git_repository* bare = repo->get();
  auto planned = plan_in_turn(bare, sid, branch_name, expected_tip);
  if (!planned) return publish_fail(planned.error());
  const PublishPlan& plan = planned->plan;
  std::optional<SessionPushTurn> turn(std::move(planned->turn));
  const git_oid* tip_id = git_commit_id(plan.tip.get());
  const std::string& tip_hex = plan.tip_hex;
  const std::string branch_ref = fmt::format("refs/heads/{}", branch_name);
  const std::string published_ref = published_ref_name(sid);
  const std::string log_ref = publish_log_ref_name(sid);
  std::optional<std::string> published;
  if (plan.published) published = oid_hex(*plan.published);
  const std::string tracking_ref = environment::origin_tracking_ref(branch_name);
  const auto tracking_before = environment::resolve_ref_oid(bare, tracking_ref);
  // The branch is replaced only from the tip expected here, checked on the
  // push's own connection: a commit pushed to it meanwhile from outside is
  // reported, never overwritten. Without force that is the tip origin lists
  // now, once it is known to hold nothing from outside.
  RemoteRefMap expected;
  // With force, whatever the branch holds goes, but only over the tip this
  // session last saw of it: origin's branch as this repository last fetched
  // it (what a rebase was built on), else the session's last publish, else
  // no branch at all.
  std::optional<std::string> seen;
  if (force) {
    seen = tracking_before ? std::optional<std::string>(oid_hex(*tracking_before)) : published;
    expected = RemoteRefMap{{branch_ref, seen.value_or("")}};
  } else {
    auto remote_tip = list_remote_refs(bare, branch_ref, tokens);
    if (!remote_tip) return publish_fail(remote_tip.error());
    if (*remote_tip) {
      git_oid remote{};
      const bool known = git_oid_fromstrn(&remote, (*remote_tip)->data(), (*remote_tip)->size()) == 0;
      const bool outside = (!published || *published != **remote_tip) && !is_checkpoint_of_line(bare, **remote_tip, *tip_id);
      const bool unmerged = known && drops_imported_commits(bare, **remote_tip, *tip_id);
      // Commits imported already (here, or on a device whose record of the
      // publish has not followed) are merged next, never imported again.
      if (outside && !(unmerged && held_by_a_line(bare, sid, remote))) {
        return publish_fail(PublishError::external_commits(published, branch_name, **remote_tip));
      }
      if (unmerged) {
        // Written under the session's lock, which is not awaited in the turn.
        turn.reset();
        auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(bare)), sid);
        if (!lock) return publish_fail(PublishError::git_text("session write lock", lock.error().text()));
        give_imports_their_payloads(bare, sid, remote);
        return publish_fail(PublishError::unmerged_import(branch_name));
      }
    }
    expected = RemoteRefMap{{branch_ref, remote_tip->value_or("")}};
  }
  std::vector<std::string> refspecs = {fmt::format("+{}:{}", tip_hex, branch_ref),
                                       fmt::format("+{}:{}", tip_hex, published_ref),
                                       fmt::format("{}:{}", oid_hex(plan.log_commit), log_ref)};
  for (auto& spec : payload_refspecs(bare, sid)) refspecs.push_back(std::move(spec));
  // The record follows what origin took for the branch alone: a branch it
  // took is published even when it refused the session's own records (an
  // origin whose policy keeps out the program's ref namespace). They are
  // recorded here all the same; `published` goes again with the next push
  // of the session's refs, and the log with the next publish, built on it.
  auto took_branch = [&](const PublishError& error) {
    if (error.kind != PublishError::Kind::push_rejected) return false;
    for (const auto& [ref, status] : error.refused) {
      if (ref == branch_ref) return false;
    }
    logging::logger(kLogTarget)->warn("substrate publish: origin took {} but refused {}", branch_ref, error.message);
    return true;
  };
  auto pushed = push_to_origin_expecting(bare, refspecs, tokens, expected);
  if (force && pushed && *pushed && (*pushed)->empty()) {
    // Origin no longer has the branch the session saw: nothing there is
    // lost, so it goes as a new branch, still only while origin has none.
    pushed = push_to_origin_expecting(bare, refspecs, tokens, RemoteRefMap{{branch_ref, ""}});
  }
  if (!pushed && !took_branch(pushed.error())) return publish_fail(pushed.error());
  if (pushed && *pushed) {
    const std::string holds = (*pushed)->empty() ? "(deleted)" : **pushed;
    if (force) return publish_fail(unseen_commits(branch_name, seen, holds));
    return publish_fail(PublishError::external_commits(published, branch_name, holds));
  }
  // Moved before the turn ends: a push of the session's refs waiting behind
  // this one sends `published` as it finds it here (it would take origin's
  // back), and a merge in the turn checks the branch against it. What went
  // is recorded: the tip read, also when the line moved on since.
  const struct {
    const std::string& name;
    const std::optional<git_oid>& read;
    const git_oid* id;
    const char* reflog;
    const char* label;
  } moves[] = {
      {published_ref, plan.published, tip_id, "substrate publish: advance published ref", "update published ref"},
      {log_ref, plan.log, &plan.log_commit, "substrate publish: log entry", "update publish-log ref"},
  };
  for (const auto& move : moves) {
    if (auto moved = record_pushed(bare, move.name, move.read, *move.id, move.reflog, move.label); !moved) {
      return publish_fail(moved.error());
    }
  }
  // Origin's tracking ref is a local copy: one left behind is logged, and
  // the next fetch brings it up.
  environment::move_tracking_in_turn(bare, tracking_ref, tracking_before, *tip_id, "substrate publish: tracking");
  return PublishOutcome{tip_hex, oid_hex(plan.log_commit), refspecs.size()};
}

PublishResult<std::size_t> push_changed_session_refs(git_repository* repo, std::string_view sid,
                                                     const environment::ForgeTokenLookup& tokens,
                                                     const RemoteRefMap* remote_refs) {
  const auto turn = wait_for_push_turn(repo, sid);
  if (!turn) return publish_fail(PublishError::push_queue_busy(sid));
  std::vector<std::string> refspecs;
  for (const auto& name : {meta_ref_name(sid), published_ref_name(sid)}) {
    if (resolves(repo, name)) refspecs.push_back(forced(name));
  }
  std::vector<std::string> lines;
  each_ref(repo, lines_glob(sid), [&](git_reference* ref) {
    const std::string name = git_reference_name(ref);
    if (!is_wip_update_line_ref(name)) lines.push_back(name);
  });
  const std::string prefix = lines_prefix(sid);
  // A line forced over origin's tip goes only while origin still holds the
  // tip listed: another device's checkpoint pushed onto it meanwhile is
  // never overwritten.
  RemoteRefMap leases;
  // Lines whose dropped tips origin gives up with this push.
  std::vector<std::string> taking_rewinds;
  for (const auto& line : lines) {
    const std::string line_id = line.substr(prefix.size());
    std::vector<std::string> archives;
    std::vector<std::string> archived_tips;
    if (line_id.find('/') == std::string::npos) {
      each_ref(repo, fmt::format("{}base-update-archive/{}/*", session_ref_prefix(sid), line_id), [&](git_reference* ref) {
        git_object* obj = nullptr;
        if (git_reference_peel(&obj, ref, GIT_OBJECT_COMMIT) != 0) return;
        archived_tips.push_back(oid_hex(*git_object_id(obj)));
        git_object_free(obj);
        archives.push_back(forced(git_reference_name(ref)));
      });
    }
    const bool rewound = !dropped_tips_of(repo, line).empty();
    if (archives.empty() && !rewound) {
      refspecs.push_back(fmt::format("{0}:{0}", line));
      continue;
    }
    auto local = peel_ref_name(repo, line);
    if (!local) return publish_fail(PublishError::git_text("resolve line ref for base-update retry", "line ref does not resolve"));
    auto remote = list_remote_refs(repo, line, tokens);
    if (!remote) return publish_fail(remote.error());
    const std::string local_hex = oid_hex(*local);
    if (rewound) {
      // A drop here took the line back while origin was out of reach: the
      // line goes over what origin still holds of the dropped checkpoints.
      // Origin anywhere else (it took the rewind, or another device moved
      // the line on) holds nothing to take back, and the line goes as any.
      git_oid remote_id{};
      if (*remote && git_oid_fromstrn(&remote_id, (*remote)->data(), (*remote)->size()) == 0 &&
          origin_holds_dropped_tip(repo, line, *local, remote_id)) {
        refspecs.insert(refspecs.end(), archives.begin(), archives.end());
        refspecs.push_back(forced(line));
        leases[line] = **remote;
        taking_rewinds.push_back(line);
        continue;
      }
      forget_dropped_tips(repo, line);
      if (archives.empty()) {
        refspecs.push_back(fmt::format("{0}:{0}", line));
        continue;
      }
    }
    if (*remote && **remote != local_hex &&
        std::find(archived_tips.begin(), archived_tips.end(), **remote) == archived_tips.end()) {
      refspecs.push_back(fmt::format("{0}:{0}", line));
      continue;
    }
    refspecs.insert(refspecs.end(), archives.begin(), archives.end());
    if (!*remote) {
      refspecs.push_back(fmt::format("{0}:{0}", line));
    } else if (**remote != local_hex) {
      refspecs.push_back(forced(line));
      leases[line] = **remote;
    }
  }
  for (auto& spec : payload_refspecs(repo, sid)) refspecs.push_back(std::move(spec));
  if (refspecs.empty()) return std::size_t{0};
  if (remote_refs != nullptr) {
    std::vector<std::string> kept;
    for (const auto& spec : refspecs) {
      const auto colon = spec.find(':');
      if (colon == std::string::npos) {
        kept.push_back(spec);
        continue;
      }
      std::string source = spec.substr(0, colon);
      const std::string destination = spec.substr(colon + 1);
      if (source.starts_with('+')) source.erase(0, 1);
      if (source.empty()) {
        if (remote_refs->contains(destination)) kept.push_back(spec);
        continue;
      }
      git_oid id{};
      if (int rc = git_reference_name_to_id(&id, repo, source.c_str()); rc != 0) {
        return publish_fail(PublishError::git("resolve push refspec source", rc));
      }
      auto it = remote_refs->find(destination);
      if (it != remote_refs->end() && it->second == oid_hex(id)) {
        logging::logger(kLogTarget)->debug("substrate push: skip unchanged ref {} at {}", destination, it->second);
        continue;
      }
      kept.push_back(spec);
    }
    refspecs = std::move(kept);
    if (refspecs.empty()) return std::size_t{0};
  }
  if (leases.empty()) {
    if (auto pushed = push_to_origin(repo, refspecs, tokens); !pushed) return publish_fail(pushed.error());
    return refspecs.size();
  }
  auto pushed = push_to_origin_expecting(repo, refspecs, tokens, leases);
  if (!pushed) return publish_fail(pushed.error());
  if (const auto& holds = *pushed) {
    // Nothing went: the next push lists origin again and decides afresh.
    std::vector<std::pair<std::string, std::string>> stale;
    for (const auto& [ref, tip] : leases) stale.emplace_back(ref, "stale info");
    return publish_fail(PublishError::push_rejected(
        std::move(stale), fmt::format("origin's line moved since it was listed (it now holds {})",
                                      holds->empty() ? std::string("no such ref") : *holds)));
  }
  for (const auto& line : taking_rewinds) forget_dropped_tips(repo, line);
  return refspecs.size();
}

PublishResult<std::size_t> push_session_refs(const fs::path& bare, std::string_view sid,
                                             const environment::ForgeTokenLookup& tokens) {
  auto repo = open_bare(bare);
  if (!repo) return publish_fail(repo.error());
  return push_changed_session_refs(repo->get(), sid, tokens, nullptr);
}

PublishResult<std::size_t> push_session_meta_refs(const fs::path& bare, const environment::ForgeTokenLookup& tokens) {
  auto repo = open_bare(bare);
  if (!repo) return publish_fail(repo.error());
  auto map = list_origin_refs(repo->get(), tokens);
  if (!map) return publish_fail(map.error());
  std::vector<std::string> sids;
  const bool listed = each_ref(repo->get(), "refs/quaverlin/sessions/*/meta", [&](git_reference* ref) {
    std::string_view name = git_reference_name(ref);
    name.remove_prefix(kSessionsPrefix.size());
    const auto sid = name.substr(0, name.size() - 5);
    if (!sid.empty() && sid.find('/') == std::string_view::npos) sids.emplace_back(sid);
  });
  if (!listed) return publish_fail(PublishError::git_text("references_glob(session meta)", "cannot list meta refs"));
  std::size_t total = 0;
  std::size_t attempted = 0;
  std::size_t failed = 0;
  std::string first_error;
  for (const auto& sid : sids) {
    if (resolves(repo->get(), tombstone_ref_name(sid))) continue;
    ++attempted;
    auto pushed = push_changed_session_refs(repo->get(), sid, tokens, &*map);
    if (pushed) {
      total += *pushed;
      continue;
    }
    logging::logger(kLogTarget)->warn("substrate session meta push failed for short_sid={} bare={}: {}", sid,
                                      bare.string(), pushed.error().message);
    if (failed++ == 0) first_error = pushed.error().message;
  }
  if (failed > 0) return publish_fail(PublishError::session_push_failed(failed, attempted, first_error));
  return total;
}

namespace {

// Whether origin's line at `remote` still takes the rewrite from the local
// line at `local`: it holds the rewrite already (answers true: the line only
// moves forward), or it is at the old tip the archive keeps (answers false:
// the line is forced over it). Anything else is a failure.
PublishResult<bool> rewrite_still_owed(git_repository* repo, const std::string& line_ref, std::string_view old_tip,
                                       std::string_view rewritten_tip, const git_oid& local,
                                       const std::optional<std::string>& remote) {
  const bool line_on_origin = remote && holds_rewrite(repo, *remote, rewritten_tip, local);
  if (!line_on_origin && (!remote || *remote != old_tip)) {
    return publish_fail(PublishError::rewrite_race(remote, line_ref, old_tip));
  }
  // The local line no longer holds the rewrite (a fetch split it off to a
  // line of its own and took this one back to origin's tip): origin's line
  // was never rewritten, so nothing pushed from here delivers it.
  if (!line_on_origin && !builds_on_rewrite(repo, local, rewritten_tip)) {
    return publish_fail(PublishError::rewrite_left_line(line_ref, rewritten_tip, oid_hex(local)));
  }
  return line_on_origin;
}

std::optional<std::string> listed(const RemoteRefMap& map, const std::string& ref) {
  auto it = map.find(ref);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

PublishResult<RewrittenLinePushed> push_rewritten_line(const fs::path& bare, const std::string& line_ref,
                                                       std::string_view old_tip, std::string_view rewritten_tip,
                                                       const environment::ForgeTokenLookup& tokens) {
  if (is_wip_update_line_ref(line_ref)) return RewrittenLinePushed{};
  auto repo = open_bare(bare);
  if (!repo) return publish_fail(repo.error());
  const std::string sid = sid_of_session_ref(line_ref);
  // A session deleted while its retry waited owes origin nothing: pushing
  // its line now would bring the session back on every other device.
  if (resolves(repo->get(), tombstone_ref_name(sid))) return RewrittenLinePushed{.session_deleted = true};
  // A first look before the turn: a retry that can no longer succeed fails
  // without waiting for it.
  {
    auto local = peel_ref_name(repo->get(), line_ref);
    if (!local) return publish_fail(PublishError::git_text("resolve rewritten line ref", "line ref does not resolve"));
    auto remote = list_remote_refs(repo->get(), line_ref, tokens);
    if (!remote) return publish_fail(remote.error());
    if (auto owed = rewrite_still_owed(repo->get(), line_ref, old_tip, rewritten_tip, *local, *remote); !owed) {
      return publish_fail(owed.error());
    }
  }
  auto archive = base_update_archive_ref_name(line_ref, old_tip);
  if (!archive) {
    return publish_fail(PublishError::git_text("parse line ref for base-update archive",
                                               "line ref is not under refs/quaverlin/sessions/*/lines/*"));
  }
  git_oid old{};
  if (git_oid_fromstrn(&old, old_tip.data(), old_tip.size()) != 0) {
    return publish_fail(PublishError::git_text("create base-update archive ref", "old tip is not an object id"));
  }
  git_reference* ref = nullptr;
  if (int rc = git_reference_create(&ref, repo->get(), archive->c_str(), &old, 1,
                                    "substrate base update: archive previous line tip");
      rc != 0) {
    return publish_fail(PublishError::git("create base-update archive ref", rc));
  }
  git_reference_free(ref);
  // Without a turn the archive made above stays: the next push of the
  // session's refs takes the line and its archive to origin.
  const auto turn = wait_for_push_turn(repo->get(), sid);
  if (!turn) return publish_fail(PublishError::push_queue_busy(sid));
  if (resolves(repo->get(), tombstone_ref_name(sid))) return RewrittenLinePushed{.session_deleted = true};
  // The turn may have taken up to a minute: another device may have pushed
  // onto origin's line, and a checkpoint may have moved the local one. What
  // was seen before the turn decides nothing; the line is read again here.
  auto local = peel_ref_name(repo->get(), line_ref);
  if (!local) return publish_fail(PublishError::git_text("resolve rewritten line ref", "line ref does not resolve"));
  auto map = list_origin_refs(repo->get(), tokens);
  if (!map) return publish_fail(map.error());
  const auto remote = listed(*map, line_ref);
  auto line_on_origin = rewrite_still_owed(repo->get(), line_ref, old_tip, rewritten_tip, *local, remote);
  if (!line_on_origin) return publish_fail(line_on_origin.error());
  // Only this line's refs go: the session's other lines are their own
  // pushes' business, and one of them refused by origin must not keep this
  // retry failing for a line origin has.
  const std::string local_hex = oid_hex(*local);
  std::vector<std::string> refspecs;
  if (const auto archived = listed(*map, *archive); !archived || *archived != old_tip) {
    refspecs.push_back(forced(*archive));
  }
  if (!remote || *remote != local_hex) {
    // Origin at the old tip is overwritten only because that tip is
    // archived in the same push; a tip already past the rewrite only
    // moves forward. The line goes at the id read above, the one whose
    // payloads go with it, whatever lands on it meanwhile.
    const std::string line_spec = fmt::format("{}:{}", local_hex, line_ref);
    refspecs.push_back(*line_on_origin ? line_spec : "+" + line_spec);
    for (auto& spec : line_payload_refspecs(repo->get(), sid, *local, remote)) refspecs.push_back(std::move(spec));
  }
  if (refspecs.empty()) return RewrittenLinePushed{};
  if (!*line_on_origin && remote) {
    // Forced only over the old tip as origin still holds it when the push
    // reaches it: another device's checkpoint pushed onto it since the
    // listing is never overwritten.
    auto pushed = push_to_origin_expecting(repo->get(), refspecs, tokens, RemoteRefMap{{line_ref, *remote}});
    if (!pushed) return publish_fail(pushed.error());
    if (const auto& holds = *pushed) {
      return publish_fail(PublishError::rewrite_race(
          holds->empty() ? std::nullopt : std::optional<std::string>(*holds), line_ref, old_tip));
    }
    return RewrittenLinePushed{.refs = refspecs.size()};
  }
  if (auto pushed = push_to_origin(repo->get(), refspecs, tokens); !pushed) return publish_fail(pushed.error());
  return RewrittenLinePushed{.refs = refspecs.size()};
}

PublishResult<std::vector<std::string>> push_rewound_lines(const fs::path& bare, std::string_view sid,
                                                           const std::vector<std::string>& lines,
                                                           std::string_view rewound_to,
                                                           const environment::ForgeTokenLookup& tokens) {
  auto repo = open_bare(bare);
  if (!repo) return publish_fail(repo.error());
  const auto turn = wait_for_push_turn(repo->get(), sid);
  if (!turn) return publish_fail(PublishError::push_queue_busy(sid));
  auto map = list_origin_refs(repo->get(), tokens);
  if (!map) return publish_fail(map.error());
  std::vector<std::string> refspecs;
  RemoteRefMap expected;
  std::vector<std::string> left;
  git_oid to{};
  if (git_oid_fromstrn(&to, rewound_to.data(), rewound_to.size()) != 0) {
    return publish_fail(PublishError::git_text("push rewound lines", "the rewound-to tip is not an object id"));
  }
  // What origin holds of a line decides its dropped tips, which the drop
  // recorded here: taken back below, or held anywhere else, origin gives
  // them up; a line it moved meanwhile keeps them for the session's next
  // push to decide.
  for (const auto& line : lines) {
    const auto remote = listed(*map, line);
    git_oid remote_id{};
    const bool held_dropped = remote && git_oid_fromstrn(&remote_id, remote->data(), remote->size()) == 0 &&
                              origin_holds_dropped_tip(repo->get(), line, to, remote_id);
    if (!held_dropped) forget_dropped_tips(repo->get(), line);
    if (!remote || *remote == rewound_to) continue;
    if (!held_dropped) {
      left.push_back(line);
      continue;
    }
    // Forced, since the line goes back: the tip it goes back to is on
    // origin already (it was pushed before what was dropped on it).
    refspecs.push_back(fmt::format("+{}:{}", rewound_to, line));
    expected[line] = *remote;
  }
  if (refspecs.empty()) return left;
  auto pushed = push_to_origin_expecting(repo->get(), refspecs, tokens, expected);
  if (!pushed) return publish_fail(pushed.error());
  if (*pushed) {
    // A line moved on origin since the listing: nothing went.
    for (const auto& [ref, tip] : expected) left.push_back(ref);
    return left;
  }
  for (const auto& [ref, tip] : expected) forget_dropped_tips(repo->get(), ref);
  return left;
}

PublishResult<bool> push_base_update_claim(const fs::path& bare, std::string_view sid,
                                           const environment::ForgeTokenLookup& tokens) {
  auto repo = open_bare(bare);
  if (!repo) return publish_fail(repo.error());
  const std::string claim = session_ref_prefix(sid) + "base-update-claim";
  if (!resolves(repo->get(), claim)) return false;
  // In the session's push turn, as every push of its refs: a renewal and a
  // release of the claim must not cross on their way to origin.
  const auto turn = wait_for_push_turn(repo->get(), sid);
  if (!turn) return publish_fail(PublishError::push_queue_busy(sid));
  if (auto pushed = push_to_origin(repo->get(), {forced(claim)}, tokens); !pushed) return publish_fail(pushed.error());
  return true;
}

PublishResult<bool> delete_remote_base_update_claim(const fs::path& bare, std::string_view sid,
                                                    const environment::ForgeTokenLookup& tokens) {
  auto repo = open_bare(bare);
  if (!repo) return publish_fail(repo.error());
  const auto turn = wait_for_push_turn(repo->get(), sid);
  if (!turn) return publish_fail(PublishError::push_queue_busy(sid));
  if (auto pushed = push_to_origin(repo->get(), {":" + session_ref_prefix(sid) + "base-update-claim"}, tokens); !pushed) {
    return publish_fail(pushed.error());
  }
  return true;
}

}  // namespace quaverlin::substrate::publish
