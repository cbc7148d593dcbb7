/*
 * Finds the open tracker issues that read as bugs, and turns bugs recorded in a session's run into
 * new issues. Reading is lenient: a tracker that cannot be connected or listed gives an empty
 * list. Promotion is strict up to the connection, then goes bug by bug, so one refused issue does
 * not stop the rest. Each bug is claimed in the shared registry before the tracker is asked and
 * finished there afterwards, which keeps two callers from filing the same bug twice.
 */
#include "mcp/excavator_issues.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/excavator.hpp"
#include "issue_commands/issues_changed.hpp"
#include "mcp/excavator_commands.hpp"
#include "tracker_connection/connect_issue_tracker.hpp"
#include "trackers/issue_forms.hpp"
#include "trackers/issue_operations.hpp"

namespace quaverlin::mcp {
namespace {

// Only A to Z change ('B', 66, becomes 98, 'b'); other bytes, such as those of multi-byte UTF-8
// characters, pass through untouched.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// Only `text` is lowered, so `part` must be given in lower case. It is a plain substring test:
// "Debugging" holds "bug".
bool holds(const std::string& text, std::string_view part) { return lower(text).find(part) != std::string::npos; }

// The id of the option of field `key` whose label passes `matches`.
std::optional<std::string> option_id(const trackers::FormSchema& form, std::string_view key,
                                     const std::function<bool(const std::string&)>& matches) {
  for (const auto& field : form.fields) {
    if (field.key != key) continue;
    for (const auto& option : field.options) {
      // `matches` sees the label in lower case and must compare against lower case. The first
      // match in form order wins; a missing field or no match ends in nullopt.
      if (matches(lower(option.label))) return option.id;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<KnownIssue> collect_bug_like_issues(std::vector<trackers::IssueInfo> issues) {
  std::vector<KnownIssue> out;
  for (auto& issue : issues) {
    const bool labelled = std::any_of(issue.labels.begin(), issue.labels.end(),
                                      [](const trackers::IssueLabel& l) { return holds(l.name, "bug"); });
    // The title is tested in full before the next line moves it out of the issue; after that move
    // it must not be read again.
    if (labelled || holds(issue.title, "bug") || holds(issue.title, "defect") || holds(issue.title, "regression")) {
      out.push_back(KnownIssue{std::move(issue.title), std::move(issue.url)});
    }
  }
  return out;
}

std::vector<KnownIssue> load_known_issues(app::AppState& state, const std::string& project_id) {
  auto tracker = tracker_connection::connect_issue_tracker(state.db(), project_id);
  if (!tracker) return {};
  // What this one call returns is all that is considered, most recently updated issues first.
  auto page = trackers::list_tracker_issues(tracker->client, "open", trackers::IssueSort::updated_desc, std::nullopt,
                                            false);
  if (!page) return {};
  return collect_bug_like_issues(std::move(page->issues));
}

// An option goes in by the id the form gives it, and only when the form offers it, so an empty
// form leaves the field out. GitLab's issue type is the exception: it is a fixed value and is set
// even then.
trackers::FieldValues default_bug_issue_fields(trackers::IssueTrackerKind kind, const trackers::FormSchema& form) {
  using K = trackers::IssueTrackerKind;
  trackers::FieldValues fields;
  // The whole label must be "bug" once lowered: "Bug" passes, "bug report" does not.
  const auto is_bug = [](const std::string& label) { return label == "bug"; };
  auto bug_label = [&] {
    if (auto id = option_id(form, "labels", is_bug)) fields.insert_or_assign("labels", json::Array{json::Value(*id)});
  };
  switch (kind) {
    case K::gitlab:
      fields.insert_or_assign("issue_type", json::Value("issue"));
      bug_label();
      break;
    case K::linear:
    case K::trello:
    case K::taiga: bug_label(); break;
    case K::jira:
      if (auto id = option_id(form, "issue_type", is_bug)) fields.insert_or_assign("issue_type", json::Value(*id));
      break;
    case K::github: {
      // Looser than `is_bug`: a type labelled "Bug report" passes here too.
      const auto holds_bug = [](const std::string& label) { return label.find("bug") != std::string::npos; };
      if (auto id = option_id(form, "issue_type", holds_bug)) fields.insert_or_assign("issue_type", json::Value(*id));
      break;
    }
  }
  return fields;
}

std::string bug_issue_body(const ExcavatorBug& bug) {
  std::string lines = "L" + std::to_string(bug.start_line);
  if (bug.end_line) lines += "-L" + std::to_string(*bug.end_line);
  return "**File:** `" + bug.file + ":" + lines + "`\n**Severity:** " + bug.severity + "\n\n" + bug.description +
         "\n\n---\n*Found by Excavator*";
}

Result<std::vector<PromoteBugResult>> excavator_promote_bugs(app::AppState& state, const std::string& session_id,
                                                             const std::string& project_id,
                                                             const std::vector<std::string>& bug_ids) {
  // The bugs go to the tracker of the session's own project only.
  if (auto checked = require_session_of_project(state, project_id, session_id); !checked) return fail(checked.error());
  // As a set, an id given twice yields one result. Ids the run does not hold are dropped without
  // an error, so there can be fewer results than ids.
  const std::set<std::string> wanted(bug_ids.begin(), bug_ids.end());
  std::vector<ExcavatorBug> chosen;
  for (auto& bug : excavator_registry().bugs(session_id)) {
    if (wanted.contains(bug.id)) chosen.push_back(std::move(bug));
  }
  if (chosen.empty()) return std::vector<PromoteBugResult>{};
  // A bug made an issue already (from another window, or the web remote)
  // answers that issue: the tracker is asked only for the others.
  std::optional<tracker_connection::ConnectedTracker> tracker;
  trackers::FieldValues defaults;
  // When every chosen bug has its issue already, no connection is made, and the call succeeds even
  // if the tracker is unreachable.
  if (std::any_of(chosen.begin(), chosen.end(), [](const ExcavatorBug& bug) { return !bug.issue_url; })) {
    auto connected = tracker_connection::connect_issue_tracker(state.db(), project_id);
    if (!connected) return fail(std::move(connected.error()));
    tracker.emplace(std::move(*connected));
    auto form = trackers::fetch_issue_form_schema(tracker->client, std::nullopt, std::nullopt);
    // A form that cannot be fetched does not end the promotion: an empty one stands in, and the
    // issues are created with fewer preset fields.
    defaults = default_bug_issue_fields(tracker->kind, form.value_or(trackers::FormSchema{}));
  }

  std::vector<PromoteBugResult> results;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const auto& bug = chosen[k];
    // `chosen` was read before the connection was made, so it may be out of date; the claim tells
    // how the bug stands now.
    const auto claim = excavator_registry().claim_promotion(session_id, bug.id);
    if (claim.state == PromotionClaim::State::promoted) {
      results.push_back({bug.id, claim.issue_url, true, std::nullopt});
    } else if (claim.state == PromotionClaim::State::busy) {
      // The claim belongs to another caller, so it is not finished here.
      results.push_back({bug.id, std::nullopt, false, "This bug is being made an issue already."});
    } else if (!tracker) {
      // It had an issue when chosen: its run was started again since.
      excavator_registry().finish_promotion(session_id, bug.id, std::nullopt);
      results.push_back({bug.id, std::nullopt, false, "This bug is no longer in the run: it was not made an issue."});
    } else {
      trackers::CreateIssueInput input{bug.title, bug_issue_body(bug), defaults, {}};
      auto created = trackers::create_tracker_issue(tracker->client, input);
      // Finished on failure too, with no URL, so that a refused issue does not leave the claim
      // open.
      excavator_registry().finish_promotion(session_id, bug.id,
                                            created ? std::optional<std::string>(created->url) : std::nullopt);
      if (created) {
        issue_commands::emit_issues_changed(state, project_id, created->id);
        results.push_back({bug.id, created->url, true, std::nullopt});
      } else {
        results.push_back({bug.id, std::nullopt, false, created.error().text()});
      }
    }
    // Each branch above pushes exactly one result, so `back()` is this bug's. Progress counts from
    // 1 and includes failures: three chosen bugs announce 1, 2 and 3 of 3.
    events::emit_event(state.events(), events::names::excavator_promote_progress,
                       events::payloads::PromoteProgressPayload{session_id, k + 1, chosen.size(), bug.id,
                                                                results.back().success});
  }
  return results;
}

}  // namespace quaverlin::mcp
