/*
 * Keeps a session's deletion as a commit behind a ref under refs/quaverlin/deleted/, with the
 * facts in its delete.json, and carries that ref or its removal to the remote. Writing and
 * removing go through the shared lifecycle helpers, while reading follows the ref to its commit,
 * tree and blob. The flush works through the queued refs in three passes: sets, deletes, then
 * session ref deletes. Before it sends a queued tombstone it compares the devices that know the
 * session with those that deleted it, the same test that decides whether a soft one should be
 * written at all.
 */
#include <algorithm>

#include <fmt/format.h>

#include "records/record.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/lifecycle/lifecycle_support.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "substrate/refs.hpp"
#include "time/clock.hpp"

namespace quaverlin::substrate::lifecycle {

namespace fs = std::filesystem;
using environment::GitPtr;

namespace {

// Also the length cut from a ref name to get the session id, so the trailing slash has to stay.
constexpr std::string_view kDeletedPrefix = "refs/quaverlin/deleted/";
constexpr std::string_view kSessionDeletePrefix = "refs/quaverlin/outbox/session-delete/";

// True when each device that knows the session has deleted it too. Known {a, b} with deleted {a,
// b, c} gives true, with deleted {a} false. std::includes needs both lists sorted in the same
// order.
bool still_deleted_everywhere(const fs::path& bare, std::string_view sid) {
  const auto known = list_devices_knowing_session(bare, sid);
  // An empty set is included in any other, so without this a session no device knows would count
  // as deleted everywhere.
  if (known.empty()) return false;
  const auto deleted = list_devices_deleted_session(bare, sid);
  return std::includes(deleted.begin(), deleted.end(), known.begin(), known.end());
}

// A soft tombstone still waiting to reach origin whose session some device
// no longer deletes is dropped here instead of pushed. Decided and done in
// the lifecycle turn, on the values read in it: an aggregation pushing or
// rewriting the same tombstone meanwhile keeps what it wrote.
LifecycleResult<bool> drop_stale_soft_tombstone(git_repository* repo, const fs::path& bare, const std::string& entry,
                                                const std::string& target) {
  // Held by this local until the function returns, so the reads, the decision and both deletions
  // fall within one turn.
  const auto turn = publish::wait_for_lifecycle_push_turn(repo);
  if (!turn) return std::unexpected(lifecycle_queue_busy());
  auto queued = ref_value(repo, entry, "inspect lifecycle set outbox");
  if (!queued) return std::unexpected(queued.error());
  // The entry has gone since the flush listed it, so there is nothing to drop. False sends the
  // caller on to the ordinary delivery.
  if (!*queued) return false;
  auto current = ref_value(repo, target, "inspect soft tombstone");
  if (!current) return std::unexpected(current.error());
  auto payload = read_tombstone_payload(repo, target);
  // Only a readable, soft tombstone can be dropped. A missing or unparsable payload gives false as
  // well, and a permanent one is kept without asking the devices.
  if (!payload || payload->permanent || still_deleted_everywhere(bare, target.substr(kDeletedPrefix.size()))) {
    return false;
  }
  // The tombstone goes before its queue entry. Should the second deletion fail, the entry remains,
  // and a later flush finds no payload for it and hands it to delivery.
  if (auto d = delete_ref_if_unchanged(repo, target, *current, "delete stale soft tombstone"); !d) {
    return std::unexpected(d.error());
  }
  if (auto d = delete_ref_if_unchanged(repo, entry, *queued, "delete stale lifecycle set outbox"); !d) {
    return std::unexpected(d.error());
  }
  return true;
}

}  // namespace

// The commit message repeats the reason for people reading the log; the readers below take their
// answer from delete.json alone.
LifecycleResult<git_oid> write_session_tombstone(const fs::path& bare, std::string_view sid,
                                                 const std::optional<std::string>& device, std::string_view reason,
                                                 bool permanent) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  // Filled by position, so the values must follow the order of the struct's fields.
  const TombstonePayload payload{2, std::string(sid), time::now_rfc3339(), device, std::string(reason), permanent};
  const std::string message =
      fmt::format("deleted session {}{}\n\nreason: {}\n", sid, permanent ? " (permanent)" : "", reason);
  // The document name must stay the one read_tombstone_payload looks up in the tree.
  return write_lifecycle_document(repo->get(), {tombstone_ref_name(sid), "delete.json",
                                                records::to_json_pretty(payload), message,
                                                "substrate delete: tombstone", "tombstone", "write delete.json blob",
                                                "create tombstone ref"});
}

// Each failure on the way from ref to payload gives nothing, so a caller cannot tell a missing
// tombstone from an unreadable one.
std::optional<TombstonePayload> read_tombstone_payload(git_repository* repo, const std::string& ref_name) {
  auto id = peel_ref_name(repo, ref_name);
  if (!id) return std::nullopt;
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo, &*id) != 0) return std::nullopt;
  GitPtr<git_commit> owned(commit);
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, commit) != 0) return std::nullopt;
  GitPtr<git_tree> owned_tree(tree);
  // The entry is borrowed from the tree and stays valid only while owned_tree lives.
  const git_tree_entry* entry = git_tree_entry_byname(tree, "delete.json");
  if (entry == nullptr) return std::nullopt;
  git_blob* blob = nullptr;
  if (git_blob_lookup(&blob, repo, git_tree_entry_id(entry)) != 0) return std::nullopt;
  GitPtr<git_blob> owned_blob(blob);
  // Checked before the parser sees the content; a blob of exactly the limit still passes.
  if (static_cast<std::size_t>(git_blob_rawsize(blob)) > kMaxDocumentBytes) return std::nullopt;
  // A view into the blob's own memory, not a copy, so parsing has to finish before owned_blob is
  // released.
  const std::string_view text(static_cast<const char*>(git_blob_rawcontent(blob)),
                              static_cast<std::size_t>(git_blob_rawsize(blob)));
  auto payload = records::from_json<TombstonePayload>(text);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

std::optional<TombstonePayload> read_session_tombstone(const fs::path& bare, std::string_view sid) {
  auto repo = environment::open_repository(bare);
  if (!repo) return std::nullopt;
  return read_tombstone_payload(repo->get(), tombstone_ref_name(sid));
}

// A tombstone that cannot be read counts as not permanent, even where tombstone_exists says true
// for the same session.
bool is_session_permanently_deleted(const fs::path& bare, std::string_view sid) {
  auto payload = read_session_tombstone(bare, sid);
  return payload && payload->permanent;
}

// Looks up the ref alone and never opens the payload.
bool tombstone_exists(const fs::path& bare, std::string_view sid) {
  auto repo = environment::open_repository(bare);
  if (!repo) return false;
  git_oid id{};
  return git_reference_name_to_id(&id, repo->get(), tombstone_ref_name(sid).c_str()) == 0;
}

std::vector<std::string> list_tombstoned_sessions(const fs::path& bare) {
  std::vector<std::string> out;
  auto repo = environment::open_repository(bare);
  if (!repo) return out;
  git_reference_iterator* raw = nullptr;
  if (git_reference_iterator_glob_new(&raw, repo->get(), "refs/quaverlin/deleted/*") != 0) return out;
  GitPtr<git_reference_iterator> it(raw);
  const char* name = nullptr;
  // An error in mid-iteration ends the loop just as the end of the list does, so the result may
  // then be partial. The name belongs to the iterator, hence the copy into out.
  while (git_reference_next_name(&name, it.get()) == 0) {
    const std::string_view n = name;
    if (n.starts_with(kDeletedPrefix)) out.emplace_back(n.substr(kDeletedPrefix.size()));
  }
  return out;
}

// An existing tombstone of either kind blocks the write, so a soft one does not replace a
// permanent one.
bool should_write_soft_tombstone(const fs::path& bare, std::string_view sid) {
  return still_deleted_everywhere(bare, sid) && !tombstone_exists(bare, sid);
}

// Success says only that no error occurred: whether anything was sent is dropped here, while the
// flush counts it.
LifecycleResult<void> push_tombstone(const fs::path& bare, std::string_view sid, const Tokens& tokens) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  if (auto delivered = deliver_lifecycle_set(repo->get(), tombstone_ref_name(sid), tokens, false); !delivered) {
    return std::unexpected(delivered.error());
  }
  return {};
}

LifecycleResult<bool> remove_session_tombstone(const fs::path& bare, std::string_view sid) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  return remove_lifecycle_ref(repo->get(), tombstone_ref_name(sid), "delete tombstone ref");
}

LifecycleResult<void> push_tombstone_removal(const fs::path& bare, std::string_view sid, const Tokens& tokens) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  if (auto delivered = deliver_lifecycle_delete(repo->get(), tombstone_ref_name(sid), tokens, false, false);
      !delivered) {
    return std::unexpected(delivered.error());
  }
  return {};
}

// Best effort: neither result reaches the caller. The first tokens serve the device's marker, the
// second the tombstone.
void clear_remote_deletion_markers(const Tokens& first_tokens, const fs::path& bare, std::string_view sid,
                                   std::string_view device, const Tokens& second_tokens) {
  // The tombstone goes whatever became of the marker.
  (void)push_deleted_marker_removal(bare, sid, device, first_tokens);
  (void)push_tombstone_removal(bare, sid, second_tokens);
}

// Returns how many entries were delivered. Of three queued sets, one dropped as stale, one already
// delivered by another push and one sent now, the count is 1. The first error ends the flush,
// skips the later passes and loses the count.
LifecycleResult<std::size_t> flush_lifecycle_outbox(const fs::path& bare, const Tokens& tokens) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  git_repository* r = repo->get();
  std::size_t count = 0;
  auto sets = list_outbox_entries(r, "refs/quaverlin/outbox/lifecycle/set/");
  if (!sets) return std::unexpected(sets.error());
  for (const auto& [entry, target] : *sets) {
    // Only tombstones can go stale this way; other queued targets go straight to delivery.
    if (target.starts_with(kDeletedPrefix)) {
      auto dropped = drop_stale_soft_tombstone(r, bare, entry, target);
      if (!dropped) return std::unexpected(dropped.error());
      // Its ref and its queue entry are both gone, so nothing is left to deliver or count.
      if (*dropped) continue;
    }
    // An entry another push delivered since the listing is skipped.
    auto delivered = deliver_lifecycle_set(r, target, tokens, true);
    if (!delivered) return std::unexpected(delivered.error());
    if (*delivered) ++count;
  }
  auto deletes = list_outbox_entries(r, "refs/quaverlin/outbox/lifecycle/delete/");
  if (!deletes) return std::unexpected(deletes.error());
  for (const auto& pending : *deletes) {
    auto delivered = deliver_lifecycle_delete(r, pending.second, tokens, true, true);
    if (!delivered) return std::unexpected(delivered.error());
    if (*delivered) ++count;
  }
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, r, (std::string(kSessionDeletePrefix) + "*").c_str()); rc != 0) {
    return git_error("list session-delete outbox refs", rc);
  }
  // Names are collected first and the iterator is released with the inner block, so none is open
  // while the deliveries below run.
  std::vector<std::string> sids;
  {
    GitPtr<git_reference_iterator> it(raw);
    const char* name = nullptr;
    while (git_reference_next_name(&name, it.get()) == 0) {
      const std::string_view n = name;
      // Takes direct children only: the prefix followed by "abc" gives "abc", while "abc/x" or the
      // bare prefix is passed over.
      if (n.size() > kSessionDeletePrefix.size() && n.starts_with(kSessionDeletePrefix) &&
          n.substr(kSessionDeletePrefix.size()).find('/') == std::string_view::npos) {
        sids.emplace_back(n.substr(kSessionDeletePrefix.size()));
      }
    }
  }
  for (const auto& sid : sids) {
    auto delivered = deliver_session_ref_deletes_in(r, bare, sid, tokens, true);
    if (!delivered) return std::unexpected(delivered.error());
    if (*delivered) ++count;
  }
  return count;
}

}  // namespace quaverlin::substrate::lifecycle
