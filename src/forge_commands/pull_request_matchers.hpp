#pragma once
// Which session a listed pull request belongs to: the one live session of
// the project on its head branch, compared exactly and then, when allowed,
// without regard to ASCII letter case. Two candidates match none, and so does
// a pull request from a fork: its branch only shares the name.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/sessions.hpp"
#include "forge/forge_records.hpp"

namespace quaverlin::forge_commands {

// The head branches of a list, lowered in ASCII, with how many pull requests have each.
[[nodiscard]] std::map<std::string, int> tally_head_branches(const std::vector<forge::PullRequestInfo>& prs);

// An open pull request: a candidate has no pull request yet, this one, or
// one that is no longer among `open_numbers`.
[[nodiscard]] const db::SessionRecord* find_session_for_pull_request(const std::vector<db::SessionRecord>& sessions,
                                                                     std::string_view project_id,
                                                                     const forge::PullRequestInfo& pr,
                                                                     const std::set<std::int64_t>& open_numbers,
                                                                     bool allow_case_insensitive);

// A merged or closed pull request: a candidate has no pull request at all.
[[nodiscard]] const db::SessionRecord* find_session_for_terminal_pull_request(
    const std::vector<db::SessionRecord>& sessions, std::string_view project_id, const forge::PullRequestInfo& pr,
    bool allow_case_insensitive);

}  // namespace quaverlin::forge_commands
