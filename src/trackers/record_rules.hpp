#pragma once
// Per-element rules of the issue-detail and issue-list reads: a tracker's
// comment or card record as the shared issue records, or nothing for an
// element the read leaves out. None fails or logs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trackers/github_records.hpp"
#include "trackers/gitlab_records.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/jira_records.hpp"
#include "trackers/taiga_records.hpp"
#include "trackers/trello_records.hpp"

namespace quaverlin::trackers {

// Id in decimal; the author's login, "" for a deleted account; body "" when absent.
[[nodiscard]] IssueComment map_github_issue_comment(GhComment comment);
// Nothing for a system note.
[[nodiscard]] std::optional<IssueComment> map_gitlab_issue_note(GlNote note);
// Nothing for an entry without a comment; author the user's name, else its
// user name, else "".
[[nodiscard]] std::optional<IssueComment> map_taiga_history_comment(TaigaHistoryEntry entry);
// Nothing unless `type` is exactly "commentCard"; author the creator's full
// name, else its user name ("" without a creator); body "" without text.
[[nodiscard]] std::optional<IssueComment> map_trello_comment_action(TrelloAction action);
// Author the display name ("" without one); body the document's plain text.
[[nodiscard]] IssueComment map_jira_comment(JiraComment comment);
// The first preview whose width is known and between 150 and 400 pixels,
// else the last one; its address, which may be absent. Nothing without previews.
[[nodiscard]] std::optional<std::string> pick_trello_attachment_thumbnail(
    const std::optional<std::vector<TrelloAttachmentPreview>>& previews);
// The card as a list entry when it sits in the list `list_id`.
[[nodiscard]] std::optional<IssueInfo> select_trello_cards_in_list(TrelloCard card, std::string_view list_id);

}  // namespace quaverlin::trackers
