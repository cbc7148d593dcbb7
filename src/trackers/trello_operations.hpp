#pragma once
// The issue operations on Trello (REST): a card is an issue. Detail with
// comments and attachments, listing (filtered and sorted here, Trello has no
// paging), creation, update, comments and custom-field values. The key and
// token travel in the query as Trello requires and never reach a log or a
// message. A card of another board than the connected one is not found, to
// be read or changed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "trackers/issue_inputs.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/tracker_clients.hpp"
#include "trackers/trello_records.hpp"

namespace quaverlin::trackers {

[[nodiscard]] IssueDetail convert_trello_card_to_detail(TrelloCard card, std::vector<IssueAttachment> attachments);
[[nodiscard]] IssueInfo convert_trello_card_to_info(TrelloCard card);
// The preview between 150 and 400 pixels wide, else the last one.
[[nodiscard]] IssueAttachment convert_trello_attachment(TrelloAttachment attachment);

// The message with the client's key and token blanked out.
[[nodiscard]] AppError without_trello_secrets(const TrelloClient& client, AppError error);

Result<std::vector<TrelloList>> fetch_trello_open_lists(const TrelloClient& client);

// Before a change by any path: the card is one of the connected board's,
// else it is not found (not_found).
Result<void> check_trello_board(const TrelloClient& client, std::string_view card_id);
// The ids of the card's members, read with the same check of its board.
Result<std::vector<std::string>> trello_card_member_ids(const TrelloClient& client, std::string_view card_id);

Result<IssueDetail> get_trello_issue_detail(const TrelloClient& client, std::string_view card_id);
Result<IssueListPage> trello_list_issues(const TrelloClient& client, std::string_view state_filter, IssueSort sort,
                                         const std::optional<std::string>& cursor, bool assigned_to_me);
Result<CreatedIssue> create_trello_card(const TrelloClient& client, const CreateIssueInput& input);
Result<IssueDetail> trello_update_card(const TrelloClient& client, std::string_view card_id,
                                       const UpdateIssueInput& input);
Result<IssueComment> trello_add_comment(const TrelloClient& client, std::string_view card_id, std::string_view body);

}  // namespace quaverlin::trackers
