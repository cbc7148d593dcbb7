#include "trackers/attachment_delete.hpp"

#include <string>

#include "trackers/trello_operations.hpp"

namespace quaverlin::trackers {

namespace {

constexpr std::string_view kRefused = "Delete attachment not supported by this tracker";

Result<void> delete_from_jira(const JiraClient& client, std::string_view attachment_id) {
  return send_tracker_change(
      jira_client_delete(client, client.base_url + "/rest/api/3/attachment/" + path_segment(attachment_id)),
      "Jira delete attachment request failed", "Jira delete attachment failed");
}

Result<void> delete_from_trello(const TrelloClient& client, std::string_view card_id, std::string_view attachment_id) {
  auto request = trello_client_request(
      client, "DELETE", "cards/" + path_segment(card_id) + "/attachments/" + path_segment(attachment_id), "");
  auto deleted = send_tracker_change(request, "Trello delete attachment request failed", "Trello delete attachment failed");
  if (!deleted) return fail(without_trello_secrets(client, std::move(deleted.error())));
  return deleted;
}

Result<void> delete_from_taiga(const TaigaClient& client, std::string_view attachment_id) {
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
  if (jira == nullptr && trello == nullptr && taiga == nullptr) {
    return fail(AppError::invalid_operation(std::string(kRefused)));
  }
  if (attachment_id.empty()) return fail(AppError::invalid_operation("Attachment id is empty"));
  if (jira != nullptr) return delete_from_jira(*jira, attachment_id);
  if (trello != nullptr) {
    if (issue_id.empty()) return fail(AppError::invalid_operation("Issue id is empty"));
    return delete_from_trello(*trello, issue_id, attachment_id);
  }
  return delete_from_taiga(*taiga, attachment_id);
}

}  // namespace quaverlin::trackers
