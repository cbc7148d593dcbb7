/*
 * Keeps the bug hunt runs and the promotions under way behind a single mutex. A run begins with
 * start_run, takes bugs while active, stays readable after stop_run and goes away with clear_run.
 * Readers get copies made under the lock. Promotion takes two calls, claim_promotion and
 * finish_promotion, so that the slow work between them is done without holding the lock.
 */
#include "mcp/excavator.hpp"

#include "json/write.hpp"

namespace quaverlin::mcp {

RunStart ExcavatorRegistry::start_run(std::string_view session_id, std::vector<KnownIssue> known_issues,
                                      bool drop_bugs) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(session_id);
  if (it == runs_.end()) {
    runs_.emplace(std::string(session_id), ExcavatorStatus{{}, std::move(known_issues), true});
    return RunStart::started;
  }
  auto& run = it->second;
  // Read before the flag is set below: both the dropping of bugs and the answer depend on how the
  // run stood when the call came.
  const bool was_active = run.active;
  if (drop_bugs && !was_active) run.bugs.clear();
  run.known_issues = std::move(known_issues);
  run.active = true;
  return was_active ? RunStart::already_active : RunStart::restarted;
}

void ExcavatorRegistry::stop_run(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (auto it = runs_.find(session_id); it != runs_.end()) it->second.active = false;
}

void ExcavatorRegistry::clear_run(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  // Promotions under way are left alone: their claims stay in promoting_ until finish_promotion
  // releases them.
  if (auto it = runs_.find(session_id); it != runs_.end()) runs_.erase(it);
}

std::expected<std::size_t, BugRefusal> ExcavatorRegistry::record_bug(std::string_view session_id, ExcavatorBug bug) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(session_id);
  if (it == runs_.end()) return std::unexpected(BugRefusal::no_run);
  // A stopped run keeps what it found for the user, but takes nothing new.
  if (!it->second.active) return std::unexpected(BugRefusal::stopped);
  // With 99 bugs held, one more is taken and 100 returned; the next is refused.
  if (it->second.bugs.size() >= kExcavatorBugLimit) return std::unexpected(BugRefusal::run_full);
  it->second.bugs.push_back(std::move(bug));
  return it->second.bugs.size();
}

std::optional<ExcavatorStatus> ExcavatorRegistry::status(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(session_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

// Takes no lock itself, because status does and the mutex is not recursive. No run and a run
// without bugs both give an empty list.
std::vector<ExcavatorBug> ExcavatorRegistry::bugs(std::string_view session_id) const {
  auto s = status(session_id);
  return s ? std::move(s->bugs) : std::vector<ExcavatorBug>{};
}

std::vector<KnownIssue> ExcavatorRegistry::known_issues(std::string_view session_id) const {
  auto s = status(session_id);
  return s ? std::move(s->known_issues) : std::vector<KnownIssue>{};
}

PromotionClaim ExcavatorRegistry::claim_promotion(std::string_view session_id, std::string_view bug_id) {
  std::lock_guard lock(mutex_);
  if (auto it = runs_.find(session_id); it != runs_.end()) {
    for (const auto& bug : it->second.bugs) {
      // Checked before claiming, so a bug with a url already is never claimed a second time.
      if (bug.id == bug_id && bug.issue_url) return {PromotionClaim::State::promoted, *bug.issue_url};
    }
  }
  // The set refuses a pair it holds, so of two calls racing for one bug a single one gets claimed
  // and the other busy.
  const bool claimed = promoting_.emplace(std::string(session_id), std::string(bug_id)).second;
  return {claimed ? PromotionClaim::State::claimed : PromotionClaim::State::busy, {}};
}

void ExcavatorRegistry::finish_promotion(std::string_view session_id, std::string_view bug_id,
                                         std::optional<std::string> issue_url) {
  std::lock_guard lock(mutex_);
  // Released before any early return, so a failed promotion (no url) can be tried again and a run
  // cleared meanwhile leaves no claim behind.
  promoting_.erase({std::string(session_id), std::string(bug_id)});
  if (!issue_url) return;
  auto it = runs_.find(session_id);
  if (it == runs_.end()) return;
  for (auto& bug : it->second.bugs) {
    if (bug.id != bug_id) continue;
    bug.issue_url = std::move(issue_url);
    return;
  }
}

ExcavatorRegistry& excavator_registry() {
  static ExcavatorRegistry registry;
  return registry;
}

json::Value excavator_status_value(const ExcavatorStatus& status) {
  json::Object out;
  out.insert_or_assign("active", status.active);
  out.insert_or_assign("bugs", records::to_value(status.bugs));
  out.insert_or_assign("known_issues", records::to_value(status.known_issues));
  return out;
}

std::string payload_json(const ExcavatorBugFoundPayload& payload) {
  json::Object out;
  out.insert_or_assign("session_id", payload.session_id);
  auto bug = records::to_value(payload.bug);
  // The bug's fields are laid flat beside session_id, not nested under a key of their own. A bug
  // field named session_id would overwrite the one set above.
  for (auto& [key, value] : bug.as_object()) out.insert_or_assign(key, std::move(value));
  return json::to_string(out);
}

}  // namespace quaverlin::mcp
