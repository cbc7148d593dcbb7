/*
 * Turns the name of a pull request into an issue link on a session, in two stages.
 * `look_up_pr_issue` finds the key in the text, asks the tracker and packs what it learned into a
 * plain `PrIssueLookup`; `link_pr_session_to_issue` later writes that value to the session's row
 * and registry entry without contacting the tracker. A failed lookup travels inside the value as
 * text, so it ends in a log line and not in an error.
 */
#include "session_commands/pr_issue_link.hpp"

#include <utility>

#include <fmt/format.h>

#include "db/sessions.hpp"
#include "logging/logger.hpp"
#include "projects/config_branch.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::session_commands {

namespace {

auto log() { return logging::logger("quaverlin_lib::domain::session_creation"); }

// These tests compare plain ASCII ranges, so they depend on no locale and accept negative `char`
// values. A byte of a UTF-8 letter such as "é" is therefore no letter here and separates words.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter_or_digit(char c) { return is_letter(c) || is_digit(c); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// The project's Jira key as written, when it is set and not blank.
std::optional<std::string> jira_project_key(const db::Project& project) {
  // A configuration that fails to load counts as having no key, which lets a key of any project
  // prefix match.
  auto config = projects::load_project_config_or_default(project.path);
  if (!config || !config->issue_tracker || !config->issue_tracker->jira_project_key) return std::nullopt;
  const std::string& key = *config->issue_tracker->jira_project_key;
  if (text::trim_white_space(key).empty()) return std::nullopt;
  return key;
}

}  // namespace

std::optional<std::string> extract_issue_key(std::string_view text, std::optional<std::string_view> project_key) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // A key starts with a letter at the start of a word.
    if (!is_letter(text[i]) || (i > 0 && is_letter_or_digit(text[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t dash = i;
    while (dash < n && is_letter_or_digit(text[dash])) ++dash;
    // The run of letters and digits reaches the end of the text, so no "-" follows and no later
    // word can start.
    if (dash == n) return std::nullopt;
    if (text[dash] != '-') {
      // The character at `dash` is a separator such as "/" or "_", so a new word can start right
      // after it: "fix_abc-7" goes on at "abc-7".
      i = dash + 1;
      continue;
    }
    std::size_t end = dash + 1;
    while (end < n && is_digit(text[end])) ++end;
    if (end == dash + 1) {
      // No digit follows the dash, but a key may: in "feature-abc-42" the scan resumes at "abc"
      // and finds ABC-42.
      i = dash + 1;
      continue;
    }
    // Digits that run on into a word ("12x") are no number of an issue.
    if (end < n && is_letter(text[end])) {
      i = end;
      continue;
    }
    if (project_key && !same_ignoring_case(text.substr(i, dash - i), *project_key)) {
      // Another prefix does not end the search. With the project key "ABC", "utf-8-abc-42" passes
      // over "utf-8" and gives ABC-42; without a project key it gives UTF-8.
      i = end;
      continue;
    }
    std::string key(text.substr(i, end - i));
    for (char& c : key) c = upper(c);
    return key;
  }
  return std::nullopt;
}

PrIssueLookup look_up_pr_issue(app::AppState& state, const db::Project& project, const PullRequestDetail& pr) {
  PrIssueLookup lookup;
  const std::optional<std::string> project_key = jira_project_key(project);
  // A view into `project_key`, which has to stay alive and unchanged until both searches are done.
  const std::optional<std::string_view> key_of = project_key ? std::optional<std::string_view>(*project_key)
                                                             : std::nullopt;
  auto key = extract_issue_key(pr.head_branch, key_of);
  // The branch wins: the title is searched only when the branch gives no key, even if the two name
  // different issues.
  if (!key) key = extract_issue_key(pr.title, key_of);
  if (!key) return lookup;
  lookup.key = std::move(*key);
  auto client = connect_issue_tracker(state, project.id);
  if (!client) {
    lookup.not_read = fmt::format("issue {}: issue tracker unavailable: {}", lookup.key, client.error().display());
    return lookup;
  }
  // Only Jira's keys are read from branch names and titles.
  if ((*client)->kind_name() != "jira") return lookup;
  auto detail = (*client)->fetch_issue_detail(lookup.key);
  if (!detail) {
    lookup.not_read = fmt::format("Jira issue {}: lookup failed: {}", lookup.key, detail.error().text());
    return lookup;
  }
  // Issue and tracker type are set together, and only here, so a lookup with an issue also has its
  // type.
  lookup.issue = std::move(*detail);
  lookup.tracker_type = (*client)->kind_name();
  return lookup;
}

Result<session_registry::SessionRecord> link_pr_session_to_issue(session_registry::SessionManager& manager,
                                                                 const db::DbHandle& db,
                                                                 session_registry::SessionRecord session,
                                                                 const PrIssueLookup& lookup) {
  // A link once made stays, whatever the pull request names now.
  if (session.issue_id || lookup.key.empty()) return session;
  if (lookup.not_read) {
    log()->debug("PR session {} was not linked to {}", session.id, *lookup.not_read);
    return session;
  }
  // Reached with a key but no issue and no reason when the tracker is not Jira.
  if (!lookup.issue) return session;
  // Stored by its key, as a launch for the issue and a link made by hand
  // store it.
  const std::string& issue_id = lookup.key;
  // The row goes first: if the write fails, the registry is left untouched and does not show a
  // link that the database lacks.
  if (auto written = db::set_session_issue_link(db, session.id, issue_id, lookup.issue->url, lookup.issue->title,
                                                lookup.tracker_type);
      !written) {
    return fail(std::move(written.error()));
  }
  manager.update_session(session.id, [&](session_registry::SessionRecord& record) {
    record.issue_id = issue_id;
    record.issue_url = lookup.issue->url;
    record.issue_title = lookup.issue->title;
    record.issue_tracker_type = lookup.tracker_type;
  });
  // `session` is the caller's copy, apart from the registry's record, so the same four fields are
  // set again for the returned value.
  session.issue_id = issue_id;
  session.issue_url = lookup.issue->url;
  session.issue_title = lookup.issue->title;
  session.issue_tracker_type = lookup.tracker_type;
  return session;
}

}  // namespace quaverlin::session_commands
