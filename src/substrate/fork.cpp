/*
 * Works out where a fork starts and writes the refs of the new session. The first step picks a
 * line: the one the worktree's HEAD names, or one that holds the current checkpoint.
 * find_fork_target then walks that line for the latest commit not after a given moment, placing
 * commits on the recording's clock where it can. write_fork_refs takes the chosen commit and,
 * under the new session's lock, writes line ref, payload ref, staging ref and meta ref in that
 * order. The functions share no state but the bare repository, which each public one opens for
 * itself.
 */
#include "substrate/fork.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "json/parse.hpp"
#include "substrate/checkpoint/checkpoint_message.hpp"
#include "substrate/ids.hpp"
#include "substrate/merge/checkpoint_merge.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/worktree/checkpoint_staging.hpp"
#include "substrate/worktree/materialize.hpp"
#include "substrate/worktree/wip.hpp"
#include "substrate/zorv/codec.hpp"
#include "substrate/zorv/payload_commit.hpp"
#include "substrate/zorv/payload_tree.hpp"

namespace quaverlin::substrate {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::oid_hex;

namespace {

std::unexpected<ForkError> git_failure(std::string_view step, int rc) {
  return std::unexpected(ForkError{fmt::format("git op {} failed: {}", step, environment::git2_error_text(rc))});
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

GitPtr<git_tree> recording_source_tree(git_repository* repo, std::string_view sid, const git_commit* commit) {
  // A checkpoint's recording may sit in a separate payload commit or in the checkpoint's own tree.
  // The payload is preferred; the own tree is used when none is found. Null means that the chosen
  // tree could not be read.
  auto payload = zorv::find_payload_commit(repo, sid, oid_hex(*git_commit_id(commit)));
  git_tree* tree = nullptr;
  if (payload && *payload) {
    if (git_commit_tree(&tree, payload->get()) == 0) return GitPtr<git_tree>(tree);
    return nullptr;
  }
  if (git_commit_tree(&tree, commit) != 0) return nullptr;
  return GitPtr<git_tree>(tree);
}

// The start of the recording, from the chunks this checkpoint added.
std::optional<std::int64_t> recording_start_ms(git_repository* repo, std::string_view sid, const git_commit* commit) {
  auto own = recording_source_tree(repo, sid, commit);
  if (!own) return std::nullopt;
  auto payload = zorv::find_payload_commit(repo, sid, oid_hex(*git_commit_id(commit)));
  // The folder has to match the tree recording_source_tree chose: "recording" at the top of a
  // payload tree, ".zorv/recording" inside a checkpoint's own tree.
  const std::string folder = payload && *payload ? "recording" : ".zorv/recording";
  GitPtr<git_tree> base;
  GitPtr<git_tree> base_folder;
  // The first parent's recording folder shows which chunks were inherited. If there is no parent
  // or its folder cannot be found, base_folder stays null and every chunk counts as added here.
  if (git_commit_parentcount(commit) > 0) {
    git_commit* parent = nullptr;
    if (git_commit_parent(&parent, commit, 0) == 0) {
      GitPtr<git_commit> owned(parent);
      base = recording_source_tree(repo, sid, parent);
      auto parent_payload = zorv::find_payload_commit(repo, sid, oid_hex(*git_commit_id(parent)));
      if (base) {
        // The parent's layout is worked out separately, since a parent and its child need not
        // store their recordings the same way.
        auto found = zorv::find_tree_at_path(repo, base.get(), parent_payload && *parent_payload ? "recording" : ".zorv/recording");
        if (found) base_folder = std::move(*found);
      }
    }
  }
  auto chunks = zorv::collect_recording_chunks(repo, own.get(), folder);
  if (!chunks) return std::nullopt;
  for (const auto& chunk : *chunks) {
    // Ordinals are padded to four digits to match the entry names in the tree: 7 becomes
    // "0007.cast". A chunk whose name the parent also has is skipped, because its header would
    // give the start of an earlier recording.
    const std::string name = fmt::format("{:04}.cast", chunk.ordinal);
    if (base_folder && git_tree_entry_byname(base_folder.get(), name.c_str()) != nullptr) continue;
    auto text = zorv::decode_recording_plan(chunk.bytes);
    if (!text) continue;
    // The header is the first line of the chunk. Without a newline, find gives npos and substr
    // takes the whole text. A chunk that fails to decode, parse or carry a timestamp is passed
    // over for the next one.
    const std::string_view header = std::string_view(*text).substr(0, text->find('\n'));
    auto value = json::parse(header);
    if (!value || !value->is_object()) continue;
    const json::Value* timestamp = value->as_object().find("timestamp");
    if (timestamp == nullptr) continue;
    if (timestamp->kind() == json::Kind::unsigned_integer || timestamp->kind() == json::Kind::negative_integer) {
      // An unsigned value too large for int64 becomes -1 as a marker. The test below tells it from
      // a true negative by the kind of the value and moves on to the next chunk.
      const std::int64_t seconds = timestamp->kind() == json::Kind::negative_integer
                                       ? timestamp->as_negative()
                                       : (timestamp->as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                              ? -1
                                              : static_cast<std::int64_t>(timestamp->as_unsigned()));
      std::int64_t ms = 0;
      if (seconds < 0 && timestamp->kind() == json::Kind::unsigned_integer) continue;
      if (__builtin_mul_overflow(seconds, 1000, &ms)) continue;
      return ms;
    }
    if (timestamp->is_number()) {
      // Fractional seconds are cut to whole milliseconds: 1700000000.5 becomes 1700000000500.
      const double ms = std::trunc(timestamp->as_double() * 1000);
      // Converting a double outside the int64 range is undefined behaviour. 9.2e18 lies just under
      // that limit of about 9.22e18, so values from there on are clamped before the cast.
      if (ms >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
      if (ms <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(ms);
    }
  }
  return std::nullopt;
}

std::int64_t commit_time_ms(git_repository* repo, std::string_view sid, const git_commit* commit) {
  // With a recording offset, the commit's time is start plus offset: a start of 1700000000000 and
  // an offset of 5000 give 1700000005000. If the message has no offset or no start can be found,
  // the author time in seconds is scaled to milliseconds, clamped on overflow.
  if (auto offset = checkpoint::parse_checkpoint_message(environment::git_text(git_commit_message(commit))).dvr_time_ms) {
    if (auto start = recording_start_ms(repo, sid, commit)) return saturating_add(*start, *offset);
  }
  std::int64_t ms = 0;
  const std::int64_t seconds = git_commit_author(commit)->when.time;
  if (__builtin_mul_overflow(seconds, 1000, &ms)) return seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return ms;
}

}  // namespace

Result<std::string> resolve_fork_source_line(const fs::path& bare, const fs::path& root, std::string_view sid,
                                             const std::optional<std::string>& current_checkpoint) {
  const std::string prefix = lines_prefix(sid);
  const fs::path wt = worktree::session_worktree_dir(root, sid);
  std::error_code ec;
  // The error_code overload does not throw; a failed check reads as "no worktree" and the current
  // checkpoint decides instead.
  if (fs::exists(wt, ec)) {
    if (auto repo = environment::open_work_tree_at(wt)) {
      git_reference* head = nullptr;
      if (git_reference_lookup(&head, repo->get(), "HEAD") == 0) {
        GitPtr<git_reference> owned(head);
        // The lookup does not resolve HEAD, so a checked-out branch shows up as a symbolic ref. A
        // detached HEAD is a direct ref and names no line, so it falls through to the checkpoint
        // search.
        if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC) {
          const std::string target = git_reference_symbolic_target(head);
          // Only a line of this same session is accepted; HEAD on any other ref also falls
          // through.
          if (target.starts_with(prefix)) return target;
        }
      }
    }
  }
  if (!current_checkpoint) return fail(AppError::invalid_operation(fmt::format("Session {} has no current checkpoint to fork from", sid)));
  return find_line_containing(bare, sid, *current_checkpoint);
}

namespace {

// The line of the session (under `prefix`) that holds `checkpoint`: one
// whose tip it is, else the one most recently moved on from it; none when
// no line holds it.
Result<std::optional<std::string>> line_holding(git_repository* repo, const std::string& prefix, const git_oid& checkpoint) {
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, repo, (prefix + "*").c_str()); rc != 0) {
    return fail(AppError::internal(fmt::format("substrate fork: list line refs: {}", environment::git2_error_text(rc))));
  }
  GitPtr<git_reference_iterator> it(raw);
  std::optional<std::string> best;
  bool best_exact = false;
  git_time_t best_time = 0;
  git_reference* ref = nullptr;
  while (git_reference_next(&ref, it.get()) == 0) {
    GitPtr<git_reference> owned(ref);
    git_object* obj = nullptr;
    // Peeling follows symbolic refs and annotated tags down to a commit, which is what makes the
    // cast to git_commit further down valid. Refs that lead to no commit are skipped.
    if (git_reference_peel(&obj, ref, GIT_OBJECT_COMMIT) != 0) continue;
    GitPtr<git_object> tip(obj);
    const bool exact = git_oid_equal(git_object_id(obj), &checkpoint);
    if (!exact && git_graph_descendant_of(repo, git_object_id(obj), &checkpoint) != 1) continue;
    const git_time_t time = git_commit_author(reinterpret_cast<git_commit*>(obj))->when.time;
    // An exact tip outranks a descendant whatever their dates; within the same rank the later
    // author time wins. An exact tip from time 100 beats a descendant from time 200, and a second
    // exact tip from time 150 would replace the first. On equal times the earlier find stays.
    if (!best || (exact && !best_exact) || (exact == best_exact && time > best_time)) {
      best = git_reference_name(ref);
      best_exact = exact;
      best_time = time;
    }
  }
  return best;
}

// The first parent of `commit` when it is one of the session's WIP captures
// (a ref under its WIP prefix points at it); none otherwise.
std::optional<git_oid> restored_capture_parent(git_repository* repo, std::string_view sid, const git_oid& commit) {
  const auto refs = worktree::find_session_wip_ref(repo, sid, commit);
  // A failed lookup and an empty result are treated alike: the commit is not known as a WIP
  // capture, so its parent must not stand in for it.
  if (!refs || refs->empty()) return std::nullopt;
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo, &commit) != 0) return std::nullopt;
  GitPtr<git_commit> owned(c);
  if (git_commit_parentcount(c) == 0) return std::nullopt;
  return *git_commit_parent_id(c, 0);
}

}  // namespace

Result<std::string> find_line_containing(const fs::path& bare, std::string_view sid, const std::string& checkpoint_hex) {
  const std::string prefix = lines_prefix(sid);
  git_oid checkpoint{};
  // The length is checked first, so empty and overlong ids get a plain message without libgit2's
  // error text.
  if (checkpoint_hex.empty() || checkpoint_hex.size() > GIT_OID_HEXSZ) {
    return fail(AppError::invalid_operation(fmt::format("Not a checkpoint id: {}", checkpoint_hex)));
  }
  if (int rc = git_oid_fromstrn(&checkpoint, checkpoint_hex.data(), checkpoint_hex.size()); rc != 0) {
    return fail(AppError::invalid_operation(fmt::format("Not a checkpoint id: {}: {}", checkpoint_hex, environment::git2_error_text(rc))));
  }
  auto repo = environment::open_repository(bare);
  if (!repo) return fail(AppError::internal(fmt::format("substrate fork: open bare repo: {}", repo.error().text())));
  auto line = line_holding(repo->get(), prefix, checkpoint);
  if (!line) return fail(std::move(line.error()));
  // A capture brought back as uncommitted changes lies on no line: the
  // worktree stands on the line at its parent.
  if (!*line) {
    // Tried only after the capture itself was found on no line, so a line that does hold it keeps
    // precedence. The error at the end still names the requested checkpoint, not this parent.
    if (auto parent = restored_capture_parent(repo->get(), sid, checkpoint)) {
      line = line_holding(repo->get(), prefix, *parent);
      if (!line) return fail(std::move(line.error()));
    }
  }
  if (!*line) {
    return fail(AppError::invalid_operation(
        fmt::format("Session {} has no line containing checkpoint {}", sid, oid_hex(checkpoint))));
  }
  return **line;
}

Result<void> require_session_checkpoint(const fs::path& bare, std::string_view sid, const std::string& checkpoint_hex) {
  auto repo = environment::open_repository(bare);
  if (!repo) return fail(AppError::internal(fmt::format("substrate fork: open bare repo: {}", repo.error().text())));
  if (merge::is_session_checkpoint(repo->get(), sid, checkpoint_hex)) return {};
  return fail(AppError::invalid_operation(fmt::format("Session {} has no line containing checkpoint {}", sid, checkpoint_hex)));
}

std::expected<std::optional<std::string>, ForkError> find_fork_target(const fs::path& bare, std::string_view sid,
                                                                      const std::string& line_ref, std::int64_t target_ms) {
  auto repo = environment::open_repository(bare);
  if (!repo) return std::unexpected(ForkError{fmt::format("failed to open bare repo {}: {}", bare.string(), repo.error().text())});
  // A ref from outside the session is answered with "no target", as is one that cannot be pushed
  // onto the walk; neither counts as a failure.
  if (!line_ref.starts_with(lines_prefix(sid))) return std::optional<std::string>{};
  git_revwalk* raw = nullptr;
  if (int rc = git_revwalk_new(&raw, repo->get()); rc != 0) return git_failure("revwalk for fork target", rc);
  GitPtr<git_revwalk> walk(raw);
  if (int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME); rc != 0) {
    return git_failure("revwalk set_sorting", rc);
  }
  // Only the line's own commits are fork points: a merge checkpoint's second
  // parent (a teammate's imported commit) holds none of the session's work.
  git_revwalk_simplify_first_parent(walk.get());
  if (git_revwalk_push_ref(walk.get(), line_ref.c_str()) != 0) return std::optional<std::string>{};
  std::optional<std::pair<std::string, std::int64_t>> candidate;
  git_oid id{};
  int rc = 0;
  // The whole line is walked without stopping at the first fit, because times taken from
  // recordings need not fall steadily towards the root. For a target of 5000 and times 7000, 4800
  // and 4900 from the tip down, the answer is the commit at 4900.
  while ((rc = git_revwalk_next(&id, walk.get())) == 0) {
    git_commit* commit = nullptr;
    if (int lrc = git_commit_lookup(&commit, repo->get(), &id); lrc != 0) return git_failure("find_commit during fork-target walk", lrc);
    GitPtr<git_commit> owned(commit);
    const std::int64_t time = commit_time_ms(repo->get(), sid, commit);
    if (time > target_ms) continue;
    // The strict comparison keeps the commit met first, the one nearer the tip, when two have the
    // same time.
    if (!candidate || time > candidate->second) candidate = std::make_pair(oid_hex(id), time);
  }
  // Only GIT_ITEROVER means that the walk reached its end. Any other code is reported, so a
  // candidate from a partial walk is not passed off as the answer.
  if (rc != GIT_ITEROVER) return git_failure("revwalk collect", rc);
  if (!candidate) return std::optional<std::string>{};
  return std::optional<std::string>(candidate->first);
}

std::expected<ForkRefs, ForkError> write_fork_refs(const fs::path& bare, const ForkRequest& request) {
  const std::string sid = derive_short_sid(request.new_session_id);
  auto repo = environment::open_repository(bare);
  if (!repo) return std::unexpected(ForkError{fmt::format("failed to open bare repo {}: {}", bare.string(), repo.error().text())});
  git_oid fork{};
  git_commit* commit = nullptr;
  // The id must parse and also name a commit present in this repository; both failures give the
  // same error. `commit` is still null at that point, so there is nothing to free.
  if (git_oid_fromstrn(&fork, request.fork_commit.data(), request.fork_commit.size()) != 0 ||
      git_commit_lookup(&commit, repo->get(), &fork) != 0) {
    return std::unexpected(ForkError{fmt::format("fork target oid {} not found in bare repo", request.fork_commit)});
  }
  GitPtr<git_commit> fork_commit(commit);
  // The new session's refs go in under its lock: a checkpoint, a metadata
  // update or a worktree materialisation of that session never sees a line
  // without its meta, nor moves a ref between these writes.
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo->get())), sid);
  if (!lock) return std::unexpected(ForkError{fmt::format("git op {} failed: {}", "session write lock", lock.error().text())});
  const std::string line_id = derive_short_sid(request.new_session_id + ":initial");
  const std::string line_ref = line_ref_name(sid, line_id);
  git_reference* ref = nullptr;
  // The 1 is libgit2's force flag: a ref already at this name is moved to the fork commit instead
  // of making the call fail.
  if (int rc = git_reference_create(&ref, repo->get(), line_ref.c_str(), &fork, 1,
                                    "substrate fork: initial line ref at recording-time commit");
      rc != 0) {
    return git_failure("create fork line ref", rc);
  }
  git_reference_free(ref);
  // Payloads are looked up by session id and checkpoint, so the fork needs a ref under its own id
  // to find the one belonging to its first commit.
  if (auto copied = zorv::copy_payload_ref_for_fork(repo->get(), request.source_short_sid, sid, oid_hex(fork)); !copied) {
    return std::unexpected(ForkError{fmt::format("payload op {} failed: {}", "copy fork payload ref", copied.error().display())});
  }
  // The user's staging kept with the checkpoint comes along (moved onto it
  // when a base update rewrote it): the fork's worktree starts with the
  // index a restore of the checkpoint gives back.
  if (auto staging = worktree::checkpoint_staging(repo->get(), request.source_short_sid, fork)) {
    if (int rc = worktree::keep_staging(repo->get(), checkpoint_staging_ref_name(sid, oid_hex(fork)), fork_commit.get(),
                                        *staging, "substrate fork: staging kept with the checkpoint");
        rc != 0) {
      return git_failure("copy fork staging ref", rc);
    }
  }
  // The caller's meta is the starting point, but the identity fields and the schema version are
  // set here, whatever the request held in them.
  SessionMeta meta = request.meta;
  meta.short_sid = sid;
  meta.session_id = request.new_session_id;
  meta.schema_version = 1;
  auto signature = substrate_signature();
  if (!signature) return git_failure("signature (meta)", -1);
  const std::string message =
      fmt::format("session meta (fork)\n\nshort_sid: {}\nsession_id: {}\nforked_from_short_sid: {}\nforked_at_oid: {}\n", sid,
                  request.new_session_id, request.source_short_sid, oid_hex(fork));
  // The count of 0 gives the document commit no parents, so the fork's meta history starts afresh
  // and the source is named just in the message.
  DocumentCommit doc{signature.get(), message, {nullptr, nullptr}, 0};
  git_oid meta_commit{};
  std::string_view step;
  if (int rc = write_document_commit(repo->get(), "meta.json", session_meta_json(meta), doc, meta_commit, step); rc != 0) {
    // write_document_commit reports the step that failed through `step`; it is mapped to the label
    // for the error, with "commit (meta)" for any step not listed.
    const std::string_view label = step == "blob"          ? "write meta.json blob"
                                   : step == "treebuilder" ? "treebuilder (meta)"
                                   : step == "insert"      ? "tb.insert (meta.json)"
                                   : step == "write tree"  ? "tb.write (meta)"
                                   : step == "find tree"   ? "find_tree (meta)"
                                                           : "commit (meta)";
    return git_failure(label, rc);
  }
  if (int rc = git_reference_create(&ref, repo->get(), meta_ref_name(sid).c_str(), &meta_commit, 1, "substrate fork: meta ref");
      rc != 0) {
    return git_failure("create meta ref", rc);
  }
  git_reference_free(ref);
  return ForkRefs{sid, line_id, line_ref, oid_hex(meta_commit)};
}

}  // namespace quaverlin::substrate
