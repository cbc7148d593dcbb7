/*
 * Converts one comment, note, history entry, action or card of a tracker into the shared issue
 * records, and picks a preview image for a Trello attachment. The mapping functions take their
 * record by value and move its texts into the result, so a caller that is done with an element
 * should move it in. An empty optional tells the caller to skip that element, not that something
 * failed. Jira comment bodies and Trello cards are handed on to the converters of their own
 * trackers.
 */
#include "trackers/record_rules.hpp"

#include <algorithm>

#include "trackers/jira_issues.hpp"
#include "trackers/trello_operations.hpp"

namespace quaverlin::trackers {

IssueComment map_github_issue_comment(GhComment comment) {
  return {std::to_string(comment.id), comment.user ? std::move(comment.user->login) : "",
          std::move(comment.body).value_or(""), std::move(comment.created_at)};
}

std::optional<IssueComment> map_gitlab_issue_note(GlNote note) {
  if (note.system) return std::nullopt;
  return IssueComment{std::to_string(note.id), std::move(note.author.username), std::move(note.body),
                      std::move(note.created_at)};
}

std::optional<IssueComment> map_taiga_history_comment(TaigaHistoryEntry entry) {
  if (entry.comment.empty()) return std::nullopt;
  std::string author;
  // A name that is present but empty is still taken; the user name steps in only when the name is
  // absent.
  if (entry.user) author = entry.user->name ? std::move(*entry.user->name) : std::move(entry.user->username).value_or("");
  return IssueComment{std::move(entry.id), std::move(author), std::move(entry.comment), std::move(entry.created_at)};
}

std::optional<IssueComment> map_trello_comment_action(TrelloAction action) {
  if (action.type != "commentCard") return std::nullopt;
  std::string author;
  if (action.member_creator) {
    author = action.member_creator->full_name ? std::move(*action.member_creator->full_name)
                                              : std::move(action.member_creator->username);
  }
  return IssueComment{std::move(action.id), std::move(author), std::move(action.data.text).value_or(""),
                      std::move(action.date)};
}

IssueComment map_jira_comment(JiraComment comment) {
  return {std::move(comment.id), comment.author ? std::move(comment.author->display_name).value_or("") : "",
          adf_to_plain_text(comment.body), std::move(comment.created).value_or("")};
}

std::optional<std::string> pick_trello_attachment_thumbnail(
    const std::optional<std::vector<TrelloAttachmentPreview>>& previews) {
  if (!previews || previews->empty()) return std::nullopt;
  // The first match in the given order wins, not the widest: widths 100, 200 and 300 give the 200
  // one, while 70 and 600 give the 600 one as the last. A preview of unknown width can be picked
  // only as that last one.
  const auto in_range = std::find_if(previews->begin(), previews->end(), [](const TrelloAttachmentPreview& p) {
    return p.width && *p.width >= 150 && *p.width <= 400;
  });
  // The early return for an empty list is what makes back() valid here.
  return (in_range != previews->end() ? *in_range : previews->back()).url;
}

std::optional<IssueInfo> select_trello_cards_in_list(TrelloCard card, std::string_view list_id) {
  // A card that names no list matches none, and the costlier conversion is left to cards that
  // match.
  if (!card.id_list || *card.id_list != list_id) return std::nullopt;
  return convert_trello_card_to_info(std::move(card));
}

}  // namespace quaverlin::trackers
