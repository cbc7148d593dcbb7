#include "substrate/checkpoint/restore_checkpoint.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "environment/git_operation.hpp"
#include "environment/repository.hpp"
#include "files/atomic_write.hpp"
#include "files/read_file.hpp"
#include "logging/logger.hpp"
#include "records/record.hpp"
#include "substrate/checkpoint/checkpoint_command.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/checkpoint/restore_gate.hpp"
#include "substrate/merge/session_merge.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/worktree/restore.hpp"
#include "substrate/worktree/wip.hpp"
#include "substrate/zorv/payload_tree.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "substrate/zorv/state_restore.hpp"

namespace quaverlin::substrate::checkpoint {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::oid_hex;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::domain::session_checkpoint";
constexpr std::string_view kCaptureTarget = "quaverlin_lib::domain::session_capture";

AppError internal(std::string_view what, std::string_view cause) {
  return AppError::internal(fmt::format("{}: {}", what, cause));
}

// The live terminal state goes into the session-state folder, so that the
// WIP capture of the restore carries it.
Result<void> capture_terminal_state(SessionTerminal& terminal, std::string_view session_id, const fs::path& worktree) {
  auto agent = terminal.agent_history(session_id, worktree);
  if (!agent) return fail(agent.error());
  // The WIP capture carries it; its previous content is not needed back.
  if (auto captured = capture_history_state(zorv::HistoryKind::agent, worktree, *agent); !captured) {
    return fail(captured.error());
  }
  auto warn = [&](std::string_view what, std::string_view error) {
    logging::logger(kCaptureTarget)->warn("restore: {} into the WIP failed for {}: {}", what, session_id, error);
  };
  auto history = terminal.terminal_history(session_id);
  if (!history) {
    warn("capturing terminal history", history.error().text());
  } else if (*history) {
    if (auto r = zorv::write_history_state(zorv::HistoryKind::terminal, worktree, **history); !r) {
      warn("capturing terminal history", r.error().display());
    }
  }
  auto recording = terminal.capture_recording(session_id);
  if (!recording) {
    warn("capturing DVR recording", recording.error().text());
  } else if (*recording) {
    // The live tape is let go only once its bytes are in the folder; else
    // they go back to the tape.
    if (auto written = write_captured_recording(worktree, (*recording)->file); written) {
      terminal.release_captured_recording(session_id, **recording);
    } else {
      warn("writing DVR recording", written.error().text());
      terminal.restore_recording_after_failed_capture(session_id, **recording);
    }
  }
  if (auto scrollback = terminal.scrollback(session_id)) {
    if (auto r = zorv::write_scrollback_state(worktree, *scrollback); !r) warn("writing scrollback", r.error().display());
  }
  return {};
}

enum class StoredItem { scrollback, terminal_history, agent_history };

// One item stored with a checkpoint: from its payload, else from the legacy
// .zorv folder of its own tree. `repository` is the bare repository or a
// worktree of it.
Result<std::optional<std::string>> read_from_checkpoint(const fs::path& bare, std::string_view sid,
                                                        std::string_view checkpoint_hex, StoredItem item) {
  auto repo = environment::open_repository(bare);
  if (!repo) return fail(internal("open bare repo", repo.error().text()));
  auto payload = zorv::find_payload_commit(repo->get(), sid, checkpoint_hex);
  if (!payload) return fail(AppError::internal(payload.error().display()));
  GitPtr<git_tree> tree;
  std::string prefix;
  if (*payload) {
    auto complete = zorv::complete_payload_tree(repo->get(), payload->get());
    if (!complete) return fail(AppError::internal(complete.error().display()));
    if (*complete) {
      git_tree* raw = nullptr;
      if (git_tree_lookup(&raw, repo->get(), &**complete) == 0) tree.reset(raw);
    }
  }
  if (!tree) {
    git_oid id{};
    git_commit* commit = nullptr;
    if (git_oid_fromstrn(&id, checkpoint_hex.data(), checkpoint_hex.size()) != 0 ||
        git_commit_lookup(&commit, repo->get(), &id) != 0) {
      return std::optional<std::string>{};
    }
    GitPtr<git_commit> owned(commit);
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit) != 0) return std::optional<std::string>{};
    tree.reset(raw);
    prefix = ".zorv/";
  }
  if (item == StoredItem::scrollback) {
    auto bytes = zorv::read_blob_at_path(repo->get(), tree.get(), prefix + "scrollback");
    if (!bytes) return fail(AppError::internal(bytes.error().display()));
    return *bytes;
  }
  const bool agent = item == StoredItem::agent_history;
  auto text = zorv::read_history_chunks_at_path(
      repo->get(), tree.get(), prefix + (agent ? "agent-history" : "terminal-history"),
      prefix.empty() ? (agent ? "load agent history object" : "load terminal history object") : "load history object");
  if (!text) return fail(AppError::internal(text.error().display()));
  return *text;
}

// Makes the terminal state what it was at the checkpoint; never fails the
// restore.
void restore_checkpoint_payload(RestoreServices& services, std::string_view session_id,
                                const CheckpointRestoreContext& context, std::string_view commit_hex) {
  auto logger = logging::logger(kLogTarget);
  RestoredTerminalState state;
  state.worktree = context.worktree_path;
  if (auto hydrated = zorv::restore_payload_to_state_dir(context.worktree_path, context.bare_repo_path,
                                                         context.short_sid, commit_hex)) {
    state.hydrated = *hydrated;
  } else {
    logger->warn("substrate restore: failed to hydrate local payload state for {}: {}", session_id,
                 hydrated.error().display());
  }
  if (auto scrollback = read_checkpoint_scrollback(context.bare_repo_path, context.short_sid, commit_hex)) {
    state.scrollback = *scrollback;
  } else {
    logger->warn("substrate restore: failed to read checkpoint scrollback for {}: {}", session_id,
                 scrollback.error().text());
  }
  if (auto history = read_checkpoint_terminal_history(context.bare_repo_path, context.short_sid, commit_hex)) {
    state.terminal_history = *history;
  } else {
    logger->warn("substrate restore: failed to read checkpoint terminal history for {}: {}", session_id,
                 history.error().text());
  }
  services.restore_outside_state(session_id, state);
}

// What a restore still owes once its worktree has moved: the payload for
// the session-state folder and the checkpoint to mark current. `from` is the
// line HEAD named before the move and `tip` where the restore's new line
// starts. One line each; an empty `current` is none. Once the capture before
// the checkout is taken, `rollback` names the commit of the files it found,
// and the user's index is saved beside the mark (no copy: there was no
// index file); a mark written before that, or by an older version, has no
// such line.
struct PendingRestore {
  std::string payload;
  std::optional<std::string> current;
  std::string from;
  std::string tip;
  std::optional<std::string> rollback;
};

std::string pending_text(const PendingRestore& p) {
  std::string text = fmt::format("{}\n{}\n{}\n{}\n", p.payload, p.current.value_or(""), p.from, p.tip);
  if (p.rollback) text += *p.rollback + "\n";
  return text;
}

std::optional<PendingRestore> parse_pending(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if ((lines.size() != 4 && lines.size() != 5) || lines[0].empty() || lines[3].empty()) return std::nullopt;
  PendingRestore p{lines[0], std::nullopt, lines[2], lines[3], std::nullopt};
  if (!lines[1].empty()) p.current = lines[1];
  if (lines.size() == 5) {
    if (lines[4].size() != GIT_OID_HEXSZ) return std::nullopt;
    p.rollback = lines[4];
  }
  return p;
}

// Beside the session-state folder, not in it: the payload replaces that
// folder whole before the rest is done.
fs::path pending_restore_file(const fs::path& worktree) {
  const fs::path state = zorv::session_state_dir(worktree);
  return state.parent_path() / (state.filename().string() + ".restore-pending");
}

// The user's index as it was before the checkout, for a mark that names
// its rollback.
fs::path pending_index_file(const fs::path& worktree) {
  const fs::path state = zorv::session_state_dir(worktree);
  return state.parent_path() / (state.filename().string() + ".restore-pending-index");
}

// A mark is written before its restore takes the session's lock: a restore
// clears only its own mark, never one a second restore wrote meanwhile.
std::mutex& pending_restore_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct HeadPlace {
  std::string line;  // the ref HEAD names; empty when detached
  std::string tip;
};

HeadPlace head_of(const fs::path& worktree) {
  HeadPlace place;
  auto repo = environment::open_repository(worktree);
  if (!repo) return place;
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, repo->get(), "HEAD") == 0) {
    GitPtr<git_reference> owned(head);
    if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC) place.line = git_reference_symbolic_target(head);
  }
  if (git_oid tip{}; git_reference_name_to_id(&tip, repo->get(), "HEAD") == 0) place.tip = oid_hex(tip);
  return place;
}

// Written durably just before the worktree moves, and again with
// `rollback` once the capture before the checkout is taken. Never fails the
// restore: without it only a kill in the next steps is left unfinished.
std::string mark_restore_pending(std::string_view session_id, const fs::path& worktree, PendingRestore pending,
                                 const worktree::WorktreeRollback* rollback = nullptr) {
  auto logger = logging::logger(kLogTarget);
  pending.from = head_of(worktree).line;
  const fs::path file = pending_restore_file(worktree);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const std::lock_guard lock(pending_restore_mutex());
  pending.rollback.reset();
  if (rollback != nullptr) {
    const fs::path index = pending_index_file(worktree);
    if (rollback->index_bytes) {
      if (auto saved = files::write_file_atomic(index, *rollback->index_bytes); saved) {
        pending.rollback = oid_hex(rollback->files);
      } else {
        logger->warn("substrate restore: failed to save the index of {} beside its restore's mark: {}", session_id,
                     saved.error().display());
      }
    } else if (fs::remove(index, ec); !ec) {
      pending.rollback = oid_hex(rollback->files);
    }
  }
  const std::string text = pending_text(pending);
  if (auto written = files::write_file_atomic(file, text); !written) {
    logger->warn("substrate restore: failed to mark the restore of {} pending: {}", session_id,
                 written.error().display());
  }
  return text;
}

void clear_restore_pending(const fs::path& worktree, std::string_view mine) {
  const fs::path file = pending_restore_file(worktree);
  const std::lock_guard lock(pending_restore_mutex());
  if (auto text = files::read_file(file); !text || *text != mine) return;
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(pending_index_file(worktree), ec);
}

// The restore of `pending` was cut short before its worktree moved: the
// worktree goes back to the capture taken before the checkout, with the
// user's index saved beside the mark. What the disk holds now (part of the
// target, and whatever was written since) is captured first.
Result<void> roll_back_cut_short_restore(std::string_view session_id, const fs::path& worktree,
                                         std::string_view short_sid, const PendingRestore& pending) {
  auto failed = [&](std::string_view cause) {
    return fail(AppError::internal(fmt::format(
        "The restore of session {} was cut short and its worktree could not be put back as captured in {}: {}",
        session_id, *pending.rollback, cause)));
  };
  auto wt = environment::open_work_tree_at(worktree);
  if (!wt) return failed(wt.error().text());
  git_oid files{};
  git_commit* commit = nullptr;
  int rc = git_oid_fromstr(&files, pending.rollback->c_str());
  if (rc == 0) rc = git_commit_lookup(&commit, wt->get(), &files);
  if (rc != 0) return failed(environment::git2_error_text(rc));
  git_commit_free(commit);
  auto captured = worktree::capture_wip(wt->get(), short_sid, std::nullopt, std::nullopt);
  if (!captured) return failed(captured.error().message);
  auto rollback = worktree::prepare_worktree_rollback(wt->get(), files);
  if (!rollback) return failed("the index could not be read");
  std::error_code ec;
  const fs::path index = pending_index_file(worktree);
  if (!fs::exists(index, ec)) {
    rollback->index_bytes.reset();
  } else if (auto saved = files::read_file(index)) {
    rollback->index_bytes = std::move(*saved);
  } else {
    return failed(saved.error().display());
  }
  worktree::roll_worktree_back(wt->get(), *rollback, short_sid);
  auto logger = logging::logger(kLogTarget);
  if (*captured) {
    logger->warn("substrate restore: the worktree of session {} as the cut-short restore left it is in WIP {}",
                 session_id, (*captured)->commit_hex);
  }
  logger->warn("substrate restore: the restore of session {} was cut short before its worktree moved; the worktree "
               "is back as captured in {}",
               session_id, *pending.rollback);
  return {};
}

std::optional<std::string> first_parent_of(const fs::path& bare, std::string_view commit_hex) {
  auto repo = environment::open_repository(bare);
  if (!repo) return std::nullopt;
  git_oid id{};
  git_commit* commit = nullptr;
  if (git_oid_fromstrn(&id, commit_hex.data(), commit_hex.size()) != 0 || git_commit_lookup(&commit, repo->get(), &id) != 0) {
    return std::nullopt;
  }
  GitPtr<git_commit> owned(commit);
  if (git_commit_parentcount(commit) == 0) return std::nullopt;
  return oid_hex(*git_commit_parent_id(commit, 0));
}

Result<std::string> line_tip(const fs::path& bare, const std::string& line_ref) {
  auto repo = environment::open_repository(bare);
  if (!repo) return fail(internal("open bare repo for line switch", repo.error().text()));
  git_oid tip{};
  if (int rc = git_reference_name_to_id(&tip, repo->get(), line_ref.c_str()); rc != 0) {
    return fail(internal("resolve the line to switch to", environment::git2_error_text(rc)));
  }
  return oid_hex(tip);
}

// How a WIP capture comes back: from where a base update rewrote it, else
// as it is when it stands on the base, else only once it has taken the base.
struct WipRoute {
  std::optional<std::string> rebased;
  bool on_base = true;
};

Result<WipRoute> route_wip(git_repository* repo, const CheckpointRestoreContext& c) {
  const auto parent = first_parent_of(c.bare_repo_path, c.checkpoint_oid);
  if (!parent) return fail(internal("find WIP parent for restore", "the capture has no parent"));
  const auto base_tip = resolve_branch_tip(repo, c.base_branch);
  auto rebased = find_rebased_checkpoint(repo, c.short_sid, c.checkpoint_oid, true);
  if (!rebased) return fail(rebased.error());
  if (*rebased) return WipRoute{*rebased, true};
  bool on_base = true;
  if (base_tip && *base_tip != *parent) {
    git_oid p{}, b{};
    git_oid_fromstr(&p, parent->c_str());
    git_oid_fromstr(&b, base_tip->c_str());
    on_base = git_graph_descendant_of(repo, &p, &b) == 1;
  }
  return WipRoute{std::nullopt, on_base};
}

// A merge, rebase or cherry-pick stopped in the worktree: its conflicts and
// the commit it would make are in git's own files, which no checkpoint
// holds. A restore would drop the conflicts and leave git "merging", so that
// completing the merge later records one that brings in nothing. A
// checkpoint merge being settled there likewise: the restore's capture would
// keep its conflict markers as work, and the line moved from the tip it was
// written on leaves it neither to save nor to cancel.
Result<void> refuse_restore_in_unsettled_worktree(const fs::path& worktree) {
  auto repo = environment::open_repository(worktree);
  if (!repo) return {};
  if (auto idle = environment::refuse_during_git_operation(repo->get(), "restoring a checkpoint"); !idle) return idle;
  return merge::refuse_while_merge_settling(repo->get());
}

Result<RestoreCheckpointResult> run_restore(RestoreServices& services, std::string_view session_id,
                                            const CheckpointRestoreContext& c) {
  if (auto idle = refuse_restore_in_unsettled_worktree(c.worktree_path); !idle) return fail(idle.error());
  if (auto r = capture_terminal_state(services.terminal, session_id, c.worktree_path); !r) return fail(r.error());
  // Files still being written while a capture of this restore read them:
  // the WIP holds their last complete read, which the answer says.
  std::vector<std::string> still_changing;
  auto note_changing = [&](const std::optional<worktree::WipCapture>& captured) {
    if (!captured) return;
    for (const auto& path : captured->still_changing) {
      if (std::ranges::find(still_changing, path) == still_changing.end()) still_changing.push_back(path);
    }
  };
  // A worktree without code changes still keeps the terminal state written
  // since the last checkpoint: it becomes a WIP capture of its own.
  auto kept = worktree::capture_session_wip(c.home_dir, c.short_sid, std::nullopt, std::nullopt, true);
  if (!kept) return fail(internal("substrate wip capture failed", kept.error().message));
  note_changing(*kept);
  services.stop_terminal(session_id);
  auto wips = worktree::find_session_wip_ref(c.bare_repo_path, c.short_sid, c.checkpoint_oid);
  if (!wips) return fail(internal("substrate wip lookup failed", wips.error().message));
  auto logger = logging::logger(kLogTarget);
  std::optional<fs::path> recovery;
  // Taken by the worktree's restore and kept until the checkpoint's state
  // is in place beside its files: a second restore meanwhile would leave
  // the files of one and the history of the other.
  std::optional<SessionWriteLock> held;
  auto recovery_text = [&]() -> std::optional<std::string> {
    if (!recovery) return std::nullopt;
    logger->info("substrate restore: ignored files in the way of session {} were moved to {}", session_id,
                 recovery->string());
    return recovery->string();
  };
  auto answer = [&](std::string status, std::optional<std::string> checkpoint, std::optional<std::string> folder) {
    return RestoreCheckpointResult{std::move(status), std::move(checkpoint), std::move(folder), still_changing};
  };
  // This restore's mark, once written; the capture before the checkout
  // writes it again with what puts the worktree back.
  std::optional<PendingRestore> owed;
  std::optional<std::string> marked;
  auto mark = [&](std::string payload, std::optional<std::string> current, std::string tip) {
    owed = PendingRestore{std::move(payload), std::move(current), {}, std::move(tip), std::nullopt};
    marked = mark_restore_pending(session_id, c.worktree_path, *owed);
  };
  auto unmark = [&] {
    if (marked) clear_restore_pending(c.worktree_path, *marked);
  };
  // A switch to the line at `tip` that asks for a base update: marked as the
  // base update marks its move, with no checkpoint to make current.
  auto mark_line_switch = [&](const std::string& tip) { mark(tip, std::nullopt, tip); };
  const worktree::BeforeCheckout before_checkout = [&](const std::optional<worktree::WipCapture>& captured,
                                                       const worktree::WorktreeRollback& rollback) {
    note_changing(captured);
    if (owed) marked = mark_restore_pending(session_id, c.worktree_path, *owed, &rollback);
  };
  if (!wips->empty()) {
    auto repo = environment::open_repository(c.bare_repo_path);
    if (!repo) return fail(internal("open bare repo for wip restore gate", repo.error().text()));
    auto route = route_wip(repo->get(), c);
    if (!route) return fail(route.error());
    if (const auto& rebased = route->rebased) {
      auto lines = find_wip_update_lines_at(repo->get(), c.short_sid, *rebased);
      if (!lines) return fail(lines.error());
      auto archives = list_wip_update_archive_refs(repo->get(), *lines);
      if (!archives) return fail(archives.error());
      std::vector<std::string> consume = *wips;
      consume.insert(consume.end(), archives->begin(), archives->end());
      consume.insert(consume.end(), lines->begin(), lines->end());
      const auto parent = first_parent_of(c.bare_repo_path, *rebased);
      mark(*rebased, parent, parent.value_or(""));
      auto line = worktree::restore_checkpoint_as_uncommitted(c.bare_repo_path, c.home_dir, c.short_sid, *rebased, consume,
                                                              consume, &recovery, &held, before_checkout);
      if (!line) {
        unmark();
        return fail(internal("substrate rebased wip restore failed", line.error().message));
      }
      restore_checkpoint_payload(services, session_id, c, *rebased);
      services.set_current_checkpoint(session_id, parent);
      unmark();
      held.reset();
      logger->info("substrate restore: consumed rebased local WIP for session {}; now on lines/{} with uncommitted WIP contents",
                   session_id, *line);
      return answer("restored", *rebased, recovery_text());
    }
    if (!route->on_base) {
      // The worktree moves to the capture on a line of its own: marked like
      // any move, so that a kill during its checkout is put back at start.
      mark_line_switch(c.checkpoint_oid);
      auto line = worktree::create_temporary_wip_update_line(c.bare_repo_path, c.home_dir, c.short_sid, c.checkpoint_oid,
                                                             before_checkout);
      unmark();
      if (!line) return fail(internal("substrate temporary WIP update line creation failed", line.error().message));
      logger->info("substrate restore: WIP {} requires base update; switched session {} to {}", c.checkpoint_oid,
                   session_id, *line);
      return answer("base-update-required", c.checkpoint_oid, std::nullopt);
    }
  }
  if (!wips->empty()) {
    mark(c.checkpoint_oid, c.checkpoint_oid, first_parent_of(c.bare_repo_path, c.checkpoint_oid).value_or(""));
  }
  auto applied = worktree::restore_wip_as_uncommitted(c.bare_repo_path, c.home_dir, c.short_sid, c.checkpoint_oid,
                                                      &recovery, &held, before_checkout);
  if (!applied || !*applied) unmark();
  if (!applied) return fail(internal("substrate wip restore failed", applied.error().message));
  if (*applied) {
    restore_checkpoint_payload(services, session_id, c, c.checkpoint_oid);
    // The capture stays listed, and the timeline marks it as where the
    // worktree now stands.
    services.set_current_checkpoint(session_id, c.checkpoint_oid);
    unmark();
    held.reset();
    logger->info("substrate restore: consumed local WIP for session {}; now on lines/{} with uncommitted WIP contents",
                 session_id, **applied);
    return answer("restored", c.checkpoint_oid, recovery_text());
  }
  auto gate = check_restore_gate(c.bare_repo_path, c.short_sid, c.base_branch, c.checkpoint_oid);
  if (!gate) return fail(gate.error());
  if (const auto* needs = std::get_if<NeedsBaseUpdate>(&*gate)) {
    auto tip = line_tip(c.bare_repo_path, needs->line_ref);
    if (!tip) return fail(tip.error());
    mark_line_switch(*tip);
    auto switched = worktree::switch_worktree_line(c.bare_repo_path, c.home_dir, c.short_sid, needs->line_ref,
                                                   before_checkout);
    unmark();
    if (!switched) return fail(internal("substrate line switch failed", switched.error().message));
    return answer("base-update-required", c.checkpoint_id, std::nullopt);
  }
  const std::string target = std::get<Proceed>(*gate).commit;
  mark(target, target, target);
  auto line = worktree::restore_worktree_to_checkpoint(c.bare_repo_path, c.home_dir, c.short_sid, target, &recovery,
                                                       &held, before_checkout);
  if (!line) {
    unmark();
    return fail(internal("substrate restore failed", line.error().message));
  }
  restore_checkpoint_payload(services, session_id, c, target);
  services.set_current_checkpoint(session_id, target);
  unmark();
  held.reset();
  services.push_session_refs(session_id, "substrate_restore_checkpoint");
  logger->info("substrate restore: session {} now on lines/{} at {}", session_id, *line, c.checkpoint_id);
  return answer("restored", target, recovery_text());
}

}  // namespace

Result<std::optional<std::string>> read_checkpoint_scrollback(const fs::path& bare, std::string_view sid,
                                                              std::string_view checkpoint_hex) {
  return read_from_checkpoint(bare, sid, checkpoint_hex, StoredItem::scrollback);
}

Result<std::optional<std::string>> read_checkpoint_terminal_history(const fs::path& bare, std::string_view sid,
                                                                    std::string_view checkpoint_hex) {
  return read_from_checkpoint(bare, sid, checkpoint_hex, StoredItem::terminal_history);
}

Result<std::optional<std::string>> read_checkpoint_agent_history(const fs::path& repository, std::string_view sid,
                                                                 std::string_view checkpoint_hex) {
  return read_from_checkpoint(repository, sid, checkpoint_hex, StoredItem::agent_history);
}

Result<std::optional<std::string>> read_agent_history_state(const fs::path& worktree) {
  auto chunks = zorv::list_chunk_files(zorv::session_state_dir(worktree) / "agent-history", "jsonl");
  if (!chunks) return fail(AppError::io(chunks.error().display()));
  if (!chunks->empty()) {
    auto joined = zorv::join_history_chunks(*chunks);
    if (!joined) return fail(AppError::io(joined.error().display()));
    if (*joined) return *joined;
  }
  // Nothing saved beside the worktree: the history stored with the
  // checkpoint the worktree stands on.
  // A folder that is no worktree (a shell's folder, say) has nothing saved.
  auto repo = environment::open_repository(worktree);
  if (!repo) return std::optional<std::string>{};
  git_reference* head = nullptr;
  if (int rc = git_reference_lookup(&head, repo->get(), "HEAD"); rc != 0) {
    return fail(internal("read HEAD", environment::git2_error_text(rc)));
  }
  GitPtr<git_reference> owned_head(head);
  if (git_reference_type(head) != GIT_REFERENCE_SYMBOLIC) return std::optional<std::string>{};
  constexpr std::string_view kPrefix = "refs/quaverlin/sessions/";
  const std::string_view target = git_reference_symbolic_target(head);
  if (!target.starts_with(kPrefix)) return std::optional<std::string>{};
  const auto rest = target.substr(kPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || !rest.substr(slash).starts_with("/lines/")) return std::optional<std::string>{};
  git_oid tip{};
  if (git_reference_name_to_id(&tip, repo->get(), "HEAD") != 0) return std::optional<std::string>{};
  return read_from_checkpoint(worktree, rest.substr(0, slash), oid_hex(tip), StoredItem::agent_history);
}

bool restore_pending(const fs::path& worktree) {
  std::error_code ec;
  return fs::exists(pending_restore_file(worktree), ec);
}

Result<bool> finish_interrupted_restore(RestoreServices& services, std::string_view session_id, const fs::path& bare,
                                        const fs::path& worktree, std::string_view short_sid) {
  if (!restore_pending(worktree)) return false;
  auto lock = SessionWriteLock::acquire(bare, short_sid);
  if (!lock) return fail(lock.error());
  auto text = files::read_file(pending_restore_file(worktree));
  if (!text) {
    // A restore that ended meanwhile took its mark away.
    if (!restore_pending(worktree)) return false;
    return fail(text.error());
  }
  const auto pending = parse_pending(*text);
  const HeadPlace head = head_of(worktree);
  const bool moved = pending && head.line != pending->from && head.tip == pending->tip;
  auto logger = logging::logger(kLogTarget);
  // Still on the line and the commit the capture before the checkout was
  // taken on (the capture is HEAD itself when there was nothing to capture).
  const bool cut_short = !moved && pending && pending->rollback && head.line == pending->from &&
                         (head.tip == *pending->rollback || first_parent_of(bare, *pending->rollback) == head.tip);
  if (cut_short) {
    // Files may have been replaced before the kill: the mark stays until
    // the worktree is back.
    if (auto back = roll_back_cut_short_restore(session_id, worktree, short_sid, *pending); !back) {
      return fail(back.error());
    }
  } else if (moved) {
    CheckpointRestoreContext context;
    context.bare_repo_path = bare;
    context.worktree_path = worktree;
    context.short_sid = std::string(short_sid);
    restore_checkpoint_payload(services, session_id, context, pending->payload);
    services.set_current_checkpoint(session_id, pending->current);
    logger->info("substrate restore: finished the interrupted restore of session {} to {}", session_id,
                 pending->payload);
  } else {
    logger->info("substrate restore: dropped the mark of a restore of session {} whose worktree did not move",
                 session_id);
  }
  clear_restore_pending(worktree, *text);
  return moved;
}

std::string mark_line_move_pending(std::string_view session_id, const fs::path& worktree, std::string_view target,
                                   const worktree::WorktreeRollback& rollback) {
  return mark_restore_pending(session_id, worktree,
                              PendingRestore{std::string(target), std::nullopt, {}, std::string(target), std::nullopt},
                              &rollback);
}

void clear_line_move_pending(const fs::path& worktree, std::string_view mark) { clear_restore_pending(worktree, mark); }

Result<std::string> foresee_restore_status(const CheckpointRestoreContext& c) {
  if (auto idle = refuse_restore_in_unsettled_worktree(c.worktree_path); !idle) return fail(idle.error());
  auto wips = worktree::find_session_wip_ref(c.bare_repo_path, c.short_sid, c.checkpoint_oid);
  if (!wips) return fail(internal("substrate wip lookup failed", wips.error().message));
  if (!wips->empty()) {
    auto repo = environment::open_repository(c.bare_repo_path);
    if (!repo) return fail(internal("open bare repo for wip restore gate", repo.error().text()));
    auto route = route_wip(repo->get(), c);
    if (!route) return fail(route.error());
    return std::string(route->rebased || route->on_base ? "restored" : "base-update-required");
  }
  auto gate = check_restore_gate(c.bare_repo_path, c.short_sid, c.base_branch, c.checkpoint_oid);
  if (!gate) return fail(gate.error());
  return std::string(std::holds_alternative<NeedsBaseUpdate>(*gate) ? "base-update-required" : "restored");
}

Result<RestoreCheckpointResult> substrate_restore_checkpoint(RestoreServices& services, std::string_view session_id,
                                                             const CheckpointRestoreContext& context) {
  json::Object started;
  started.insert_or_assign("session_id", json::Value(session_id));
  services.emit_event("session:restore_started", json::Value(std::move(started)));
  auto result = run_restore(services, session_id, context);
  if (result) {
    RestoreCompletePayload done{std::string(session_id), result->recovery_folder, result->still_changing};
    services.emit_event("session:restore_complete", records::to_value(done));
  } else {
    json::Object done;
    done.insert_or_assign("session_id", json::Value(session_id));
    done.insert_or_assign("error", json::Value(result.error().text()));
    services.emit_event("session:restore_failed", json::Value(std::move(done)));
  }
  return result;
}

}  // namespace quaverlin::substrate::checkpoint
