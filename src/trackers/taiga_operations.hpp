#pragma once
// The issue operations on Taiga (REST): a user story is an issue, addressed
// by its project reference number. Detail with history comments,
// attachments and custom attributes, listing, creation, update with status
// choice, and comments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "trackers/issue_inputs.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/taiga_records.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

[[nodiscard]] IssueDetail convert_taiga_story_to_detail(TaigaUserStory story, std::string_view base_url,
                                                        std::string_view project_id,
                                                        std::vector<IssueComment> comments,
                                                        std::vector<IssueAttachment> attachments);
[[nodiscard]] IssueInfo convert_taiga_story_to_info(TaigaUserStory story, std::string_view base_url,
                                                    std::string_view project_id);
// The id in decimal, no content type; name, address, size, date and card
// thumbnail as Taiga gives them.
[[nodiscard]] IssueAttachment map_taiga_attachment(TaigaAttachment attachment);

struct TaigaStoryRef {
  std::int64_t id = 0;
  std::int64_t version = 1;
};
// The story's internal id and version from its reference number.
Result<TaigaStoryRef> resolve_taiga_story_by_ref(const TaigaClient& client, std::string_view ref);
Result<std::vector<TaigaProjectStatus>> fetch_taiga_userstory_statuses(const TaigaClient& client);
// The files attached to the story of that internal id.
Result<std::vector<TaigaAttachment>> fetch_taiga_story_attachments(const TaigaClient& client, std::int64_t story_id);

Result<IssueDetail> get_taiga_issue_detail(const TaigaClient& client, std::string_view ref);
Result<IssueListPage> taiga_list_issues(const TaigaClient& client, std::string_view state_filter, IssueSort sort,
                                        const std::optional<std::string>& cursor, bool assigned_to_me);
Result<CreatedIssue> create_taiga_story(const TaigaClient& client, const CreateIssueInput& input);
Result<IssueDetail> taiga_update_story(const TaigaClient& client, std::string_view ref, const UpdateIssueInput& input);
Result<IssueComment> taiga_add_comment(const TaigaClient& client, std::string_view ref, std::string_view body);

}  // namespace quaverlin::trackers
