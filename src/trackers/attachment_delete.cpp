/*
 * Deletes one attachment from an issue through the tracker's REST API. delete_tracker_attachment
 * picks the service from the client variant and refuses unsupported trackers and empty ids before
 * any request. The service's function then checks that the issue belongs to the connected project
 * or board, or resolves it from its ref, and only after that sends the DELETE. For Jira and Taiga
 * the issue's own attachment list is fetched in between, and an id that is not on it ends the work
 * with not_found.
 */
#include "trackers/attachment_delete.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "records/describe.hpp"
#include "records/record.hpp"
#include "trackers/jira_operations.hpp"
#include "trackers/taiga_operations.hpp"
#include "trackers/trello_operations.hpp"

namespace quaverlin::trackers {

namespace {

constexpr std::string_view kRefused = "Delete attachment not supported by this tracker";

// Only the ids of an issue's attachments are read.
struct JiraAttachmentId {
  std::string id;
};
constexpr auto describe(records::tag<JiraAttachmentId>) {
  return records::record<JiraAttachmentId>("JiraAttachmentId", records::field("id", &JiraAttachmentId::id));
}
struct JiraAttachmentFields {
  std::optional<std::vector<JiraAttachmentId>> attachment;
};
constexpr auto describe(records::tag<JiraAttachmentFields>) {
  return records::record<JiraAttachmentFields>("JiraAttachmentFields",
                                               records::field("attachment", &JiraAttachmentFields::attachment));
}
struct JiraIssueAttachments {
  JiraAttachmentFields fields;
};
constexpr auto describe(records::tag<JiraIssueAttachments>) {
  return records::record<JiraIssueAttachments>("JiraIssueAttachments",
                                               records::field("fields", &JiraIssueAttachments::fields));
}

AppError not_on_issue(std::string_view attachment_id, std::string_view issue_id) {
  return AppError::not_found("Attachment " + std::string(attachment_id) + " is not attached to issue " +
                             std::string(issue_id));
}

// Jira and Taiga delete an attachment by its id alone, which is unique across
// the whole site: it must be one of the named issue's, or another issue's
// file would go.
Result<void> delete_from_jira(const JiraClient& client, std::string_view issue_id, std::string_view attachment_id) {
  if (auto checked = check_jira_project(client, issue_id); !checked) return fail(std::move(checked.error()));
  auto issue = fetch_tracker_record<JiraIssueAttachments>(
      jira_client_get(client, client.base_url + "/rest/api/3/issue/" + path_segment(issue_id) + "?fields=attachment"),
      {"Jira issue request failed", "Jira API error", "Failed to parse Jira response"});
  if (!issue) return fail(std::move(issue.error()));
  // value_or returns a new vector, and binding it to a const reference keeps it alive to the end
  // of the function. An absent or empty list makes none_of true, so nothing is deleted.
  const auto& held = issue->fields.attachment.value_or(std::vector<JiraAttachmentId>{});
  if (std::none_of(held.begin(), held.end(), [&](const auto& a) { return a.id == attachment_id; })) {
    return fail(not_on_issue(attachment_id, issue_id));
  }
  return send_tracker_change(
      jira_client_delete(client, client.base_url + "/rest/api/3/attachment/" + path_segment(attachment_id)),
      "Jira delete attachment request failed", "Jira delete attachment failed");
}

// The card is part of the address, so Trello itself keeps the deletion to
// it; the card must be the connected board's.
Result<void> delete_from_trello(const TrelloClient& client, std::string_view card_id, std::string_view attachment_id) {
  if (auto checked = check_trello_board(client, card_id); !checked) return fail(std::move(checked.error()));
  auto request = trello_client_request(
      client, "DELETE", "cards/" + path_segment(card_id) + "/attachments/" + path_segment(attachment_id), "");
  auto deleted = send_tracker_change(request, "Trello delete attachment request failed", "Trello delete attachment failed");
  // The error goes through without_trello_secrets before it leaves this function. A further
  // failure path after a Trello request has to do the same to keep the credentials out of
  // messages.
  if (!deleted) return fail(without_trello_secrets(client, std::move(deleted.error())));
  return deleted;
}

// The caller names the story by its ref, while the attachment list is fetched by the story's id,
// so the ref is resolved first. The DELETE address holds only the attachment id.
Result<void> delete_from_taiga(const TaigaClient& client, std::string_view ref, std::string_view attachment_id) {
  auto story = resolve_taiga_story_by_ref(client, ref);
  if (!story) return fail(std::move(story.error()));
  auto held = fetch_taiga_story_attachments(client, story->id);
  if (!held) return fail(std::move(held.error()));
  // Ids are numbers in the fetched list and text from the caller. They are compared as decimal
  // text, so 42 matches "42" but not "042" or "42 ", and what goes into the address is exactly the
  // id of a listed attachment.
  if (std::none_of(held->begin(), held->end(), [&](const auto& a) { return std::to_string(a.id) == attachment_id; })) {
    return fail(not_on_issue(attachment_id, ref));
  }
  const TrackerRequest request{"DELETE",
                               client.base_url + "/userstories/attachments/" + path_segment(attachment_id),
                               {{"Authorization", "Bearer " + client.auth_token}},
                               std::nullopt};
  return send_tracker_change(request, "Taiga delete attachment request failed", "Taiga delete attachment failed");
}

}  // namespace

Result<void> delete_tracker_attachment(const IssueTrackerClient& client, std::string_view issue_id,
                                       std::string_view attachment_id) {
  const auto* jira = std::get_if<JiraClient>(&client);
  const auto* trello = std::get_if<TrelloClient>(&client);
  const auto* taiga = std::get_if<TaigaClient>(&client);
  // Tested before the ids, so a GitHub, GitLab or Linear client gets this refusal even when an id
  // is empty too.
  if (jira == nullptr && trello == nullptr && taiga == nullptr) {
    return fail(AppError::invalid_operation(std::string(kRefused)));
  }
  if (attachment_id.empty()) return fail(AppError::invalid_operation("Attachment id is empty"));
  if (issue_id.empty()) return fail(AppError::invalid_operation("Issue id is empty"));
  if (jira != nullptr) return delete_from_jira(*jira, issue_id, attachment_id);
  if (trello != nullptr) return delete_from_trello(*trello, issue_id, attachment_id);
  // Taiga is what remains after the tests above. A further service added to the first condition
  // needs its own return before this line, or taiga would be null here.
  return delete_from_taiga(*taiga, issue_id, attachment_id);
}

}  // namespace quaverlin::trackers
