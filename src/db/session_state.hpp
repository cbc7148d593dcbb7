#pragma once
// A session's state beside its `sessions_v2` row: the transactional state
// kept in `session_transactional_state_v2`, the pull-request link that the
// deletion safety check reads, and the window layout of the UI.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <string_view>

#include "db/handle.hpp"
#include "db/row.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::db {

struct SessionTransactionalStateRow {
  std::string session_id;
  std::optional<std::string> publish_anchor_oid;
  std::optional<std::string> last_seen_remote_oid;
  std::string rewrite_state = "clean";
  std::optional<std::string> current_checkpoint_id;
  std::optional<std::string> last_published_checkpoint_id;
  std::optional<std::string> last_publish_commit_message;
  std::optional<std::string> upstream_base_tip_oid;
  std::optional<std::int64_t> agent_turn_seq;
  std::optional<std::int64_t> command_seq;
  std::optional<std::string> forked_from_session_id;
  std::optional<std::string> forked_from_checkpoint_id;
  std::optional<std::string> fork_kind;
  std::optional<std::string> pre_base_merge_checkpoint_id;
  std::optional<std::string> pre_base_merge_oid;
  std::optional<std::string> pre_base_merge_manifests_json;  // JSON text, passed through unparsed
};

constexpr auto describe(records::tag<SessionTransactionalStateRow>) {
  using R = SessionTransactionalStateRow;
  return records::record<R>(
      "SessionTransactionalStateRow", records::field("session_id", &R::session_id),
      records::field("publish_anchor_oid", &R::publish_anchor_oid),
      records::field("last_seen_remote_oid", &R::last_seen_remote_oid),
      records::field("rewrite_state", &R::rewrite_state),
      records::field("current_checkpoint_id", &R::current_checkpoint_id),
      records::field("last_published_checkpoint_id", &R::last_published_checkpoint_id),
      records::field("last_publish_commit_message", &R::last_publish_commit_message),
      records::field("upstream_base_tip_oid", &R::upstream_base_tip_oid),
      records::field("agent_turn_seq", &R::agent_turn_seq), records::field("command_seq", &R::command_seq),
      records::field("forked_from_session_id", &R::forked_from_session_id),
      records::field("forked_from_checkpoint_id", &R::forked_from_checkpoint_id),
      records::field("fork_kind", &R::fork_kind),
      records::field("pre_base_merge_checkpoint_id", &R::pre_base_merge_checkpoint_id),
      records::field("pre_base_merge_oid", &R::pre_base_merge_oid),
      records::field("pre_base_merge_manifests_json", &R::pre_base_merge_manifests_json));
}

SessionTransactionalStateRow session_transactional_state_from_row(Row& row);

// The session's state joined with its fork origin; a session without a state
// row reads with absent state fields and rewrite state "clean". Nothing for
// an unknown session.
Result<std::optional<SessionTransactionalStateRow>> fetch_session_transactional_state(const Pool& pool,
                                                                                      std::string_view session_id);

// Of `session_ids`, those whose state names a last published checkpoint.
Result<std::unordered_set<std::string>> fetch_published_session_ids(const Pool& pool,
                                                                   std::span<const std::string> session_ids);

// The writers of the state, one per group of columns. Each inserts the row
// when it is missing (other columns take their defaults) and otherwise
// changes only its own columns and `updated_at`.
struct PublishState {
  std::optional<std::string> publish_anchor_oid;
  std::optional<std::string> last_seen_remote_oid;
  std::string rewrite_state = "clean";
  std::optional<std::string> current_checkpoint_id;
};
Result<void> write_session_publish_state(const DbHandle& db, std::string_view session_id, const PublishState& state);
Result<void> write_session_upstream_base_tip(const DbHandle& db, std::string_view session_id,
                                             const std::optional<std::string>& upstream_base_tip_oid);
// The commit message the user published with, proposed again next time.
Result<void> write_session_last_publish_commit_message(const DbHandle& db, std::string_view session_id,
                                                       const std::optional<std::string>& message);
Result<void> write_session_last_published_checkpoint(const DbHandle& db, std::string_view session_id,
                                                     const std::optional<std::string>& checkpoint_id);
// The checkpoint the worktree stands on (none after a restore to the base).
Result<void> write_session_current_checkpoint(const DbHandle& db, std::string_view session_id,
                                              const std::optional<std::string>& checkpoint_id);
// The terminal manager's continuity snapshot: both counters together, each
// only ever raised (a stored count stays when the snapshot's is lower or absent).
Result<void> write_session_turn_counters(const DbHandle& db, std::string_view session_id,
                                         std::optional<std::int64_t> agent_turn_seq,
                                         std::optional<std::int64_t> command_seq);

// The pull-request link of a session, deleted or not.
struct SessionPrLinkRow {
  std::string project_id;
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_state;
};
Result<std::optional<SessionPrLinkRow>> fetch_session_pr_link(const Pool& pool, std::string_view session_id);

// The UI's window layout of a session, kept as opaque texts.
struct WMLayoutStateRow {
  std::string session_id;
  std::optional<std::string> wm_active_mode;
  std::optional<std::string> wm_tabs_state;
  std::optional<std::string> wm_htile_state;
  std::optional<std::string> wm_vtile_state;
  std::optional<std::string> wm_slide_state;
  std::optional<std::string> wm_split_state;
};

constexpr auto describe(records::tag<WMLayoutStateRow>) {
  using R = WMLayoutStateRow;
  return records::record<R>(
      "WMLayoutStateRow", records::field("session_id", &R::session_id),
      records::field("wm_active_mode", &R::wm_active_mode), records::field("wm_tabs_state", &R::wm_tabs_state),
      records::field("wm_htile_state", &R::wm_htile_state), records::field("wm_vtile_state", &R::wm_vtile_state),
      records::field("wm_slide_state", &R::wm_slide_state), records::field("wm_split_state", &R::wm_split_state));
}

WMLayoutStateRow wm_layout_state_from_row(Row& row);
Result<std::optional<WMLayoutStateRow>> fetch_wm_layout_state(const Pool& pool, std::string_view session_id);
// The layout saved most recently among sessions not deleted.
Result<std::optional<WMLayoutStateRow>> fetch_latest_wm_layout_state(const Pool& pool);
// Stores the six texts and the time of the save.
Result<void> save_wm_layout_state(const DbHandle& db, const WMLayoutStateRow& layout);

}  // namespace quaverlin::db
