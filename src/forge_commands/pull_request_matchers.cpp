/*
 * Picks the single session record a pull request can be tied to, or none. Both finders turn away
 * fork pull requests and then hand one shared search their own test of which sessions are
 * eligible. The search keeps no state and returns a pointer into the caller's vector, so the
 * result lasts only as long as that vector is unchanged. The tally gives a caller the counts by
 * which to decide whether matching in any letter case is allowed.
 */
#include "forge_commands/pull_request_matchers.hpp"

#include <functional>

#include "text/unicode_chars.hpp"

namespace quaverlin::forge_commands {
namespace {

bool same_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
  }
  return true;
}

// Exactly one candidate, first by exact branch, then (when allowed) by
// branch in any ASCII letter case; an ambiguous first pass ends the search.
const db::SessionRecord* single_candidate(const std::vector<db::SessionRecord>& sessions, std::string_view project_id,
                                          std::string_view branch, bool allow_case_insensitive,
                                          const std::function<bool(const db::SessionRecord&)>& eligible) {
  // The folded pass runs only when the exact pass found no eligible session. With sessions on
  // "Fix" and "fix" and a pull request on "fix", the first pass settles on "fix" and the second is
  // not reached.
  for (const bool folded : {false, true}) {
    if (folded && !allow_case_insensitive) break;
    const db::SessionRecord* found = nullptr;
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if (!it->branch_name || it->project_id != project_id || it->status == db::SessionStatus::closed) continue;
      if (!(folded ? same_folded(*it->branch_name, branch) : *it->branch_name == branch)) continue;
      // Eligibility comes before the count, so a session the caller rules out cannot make a branch
      // ambiguous.
      if (!eligible(*it)) continue;
      if (found != nullptr) return nullptr;
      found = &*it;
    }
    if (found != nullptr) return found;
  }
  return nullptr;
}

}  // namespace

std::map<std::string, int> tally_head_branches(const std::vector<forge::PullRequestInfo>& prs) {
  std::map<std::string, int> tally;
  for (const auto& pr : prs) {
    std::string key = pr.head_branch;
    for (auto& c : key) c = text::ascii_lower(c);
    ++tally[key];
  }
  return tally;
}

const db::SessionRecord* find_session_for_pull_request(const std::vector<db::SessionRecord>& sessions,
                                                       std::string_view project_id, const forge::PullRequestInfo& pr,
                                                       const std::set<std::int64_t>& open_numbers,
                                                       bool allow_case_insensitive) {
  if (pr.from_fork) return nullptr;
  return single_candidate(sessions, project_id, pr.head_branch, allow_case_insensitive, [&](const db::SessionRecord& s) {
    // With open numbers {7, 9}, pull request 9 may take a session that carries none, 9 or a stale
    // 4, but not one that carries 7.
    return !s.pr_number || *s.pr_number == pr.number || !open_numbers.contains(*s.pr_number);
  });
}

const db::SessionRecord* find_session_for_terminal_pull_request(const std::vector<db::SessionRecord>& sessions,
                                                                std::string_view project_id,
                                                                const forge::PullRequestInfo& pr,
                                                                bool allow_case_insensitive) {
  if (pr.from_fork) return nullptr;
  return single_candidate(sessions, project_id, pr.head_branch, allow_case_insensitive,
                          [](const db::SessionRecord& s) { return !s.pr_number.has_value(); });
}

}  // namespace quaverlin::forge_commands
