// The readers of issue trackers' answers on any bytes read as JSON: every
// record the tracker operations decode from GitHub, GitLab, Jira, Linear,
// Taiga and Trello, each mapped to the system's issues as the operations
// do, the statuses and current users the status list and the assignment
// read, and Jira's rich-text documents flattened to plain text. They never
// crash, and a mapped issue or status is written as JSON that reads back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "json/parse.hpp"
#include "records/record.hpp"
#include "trackers/github_operations.hpp"
#include "trackers/github_records.hpp"
#include "trackers/gitlab_operations.hpp"
#include "trackers/gitlab_records.hpp"
#include "trackers/jira_issues.hpp"
#include "trackers/jira_records.hpp"
#include "trackers/linear_operations.hpp"
#include "trackers/linear_records.hpp"
#include "trackers/taiga_operations.hpp"
#include "trackers/taiga_records.hpp"
#include "trackers/trello_operations.hpp"
#include "trackers/trello_records.hpp"
#include "trackers/tracker_clients.hpp"

namespace {

using namespace quaverlin;
using namespace quaverlin::trackers;

constexpr std::string_view kBase = "https://tracker.example.test";
// Built once, before the first input, and const, so no input can change what the Jira mappings of
// a later one see.
const JiraClient kJira = new_jira_client("tracker.example.test", "me@example.test", "token", "PRJ");

// Turns a refusal into an empty optional and drops its error, since a value that does not fit T is
// an ordinary outcome here. The record is built fresh from the const value, so a caller may move
// its fields out without disturbing what later readers see.
template <class T>
std::optional<T> read(const json::Value& value) {
  auto record = records::from_value<T>(value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// For records that are decoded but not mapped: acceptance and refusal both pass, and only a crash
// or a sanitizer's report stops the run.
template <class T>
void decode(const json::Value& value) {
  (void)read<T>(value);
}

// Proves that the written JSON is accepted by T's own reader. It does not compare the two records,
// so a field that came back changed would go unnoticed here.
template <class T>
void written_reads_back(const T& record, std::string_view what) {
  fuzz::check(records::from_json<T>(records::to_json(record)).has_value(), what);
}

void issue(IssueDetail detail) { written_reads_back(detail, "a mapped issue is written as JSON that reads back"); }
void info(IssueInfo entry) { written_reads_back(entry, "a mapped list entry is written as JSON that reads back"); }
void status(IssueStatusOption option) {
  written_reads_back(option, "a status option is written as JSON that reads back");
}

}  // namespace

// Parses the bytes once and offers the one value to each tracker's readers in turn. Nothing in the
// input picks a tracker, so a value that fits several record types is mapped for each of them, and
// a refusal by one reader never keeps the next from running.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text);
  // Text that is not JSON reaches no record reader. Zero is still the right answer, as libFuzzer
  // takes it to mean the input ran normally.
  if (!parsed) return 0;
  const json::Value& value = *parsed;

  // GitHub and GitLab issues.
  if (auto gh = read<GhIssue>(value)) {
    // The list entry is mapped first, from the intact record, because the next line moves the
    // record away. Swapped, this call would see a moved-from issue.
    info(map_github_issue_info(*gh));
    issue(map_github_issue(std::move(*gh), {}));
  }
  if (auto list = read<std::vector<GhIssue>>(value)) {
    // Each entry is mapped only once, so it can be moved straight out of the local list.
    for (auto& entry : *list) info(map_github_issue_info(std::move(entry)));
  }
  decode<GhComment>(value);
  decode<std::vector<GhComment>>(value);
  decode<GhUser>(value);
  decode<std::vector<GhContentEntry>>(value);
  if (auto gl = read<GlIssue>(value)) {
    info(map_gitlab_issue_info(*gl));
    issue(map_gitlab_issue(std::move(*gl), {}));
  }
  // The list form is only decoded; the mapping of a GitLab issue is reached through the single
  // issue above.
  decode<std::vector<GlIssue>>(value);
  decode<GlNote>(value);
  decode<std::vector<GlNote>>(value);
  decode<std::vector<GlBoard>>(value);
  decode<std::vector<GlBoardList>>(value);

  // Jira: issues, searches, and the rich text of any document.
  if (auto jira = read<JiraIssue>(value)) {
    info(map_jira_issue_info(*jira, kJira));
    issue(map_jira_issue(std::move(*jira), kJira));
  }
  if (auto search = read<JiraSearchResult>(value)) {
    for (auto& entry : search->issues) info(map_jira_issue_info(std::move(entry), kJira));
  }
  decode<JiraComment>(value);
  decode<JiraCreatedIssue>(value);
  decode<JiraCreatemetaFieldsResp>(value);
  decode<JiraIssueTypesPage>(value);
  decode<JiraLabelsPage>(value);
  decode<JiraTransitionsResponse>(value);
  decode<JiraKnownFields>(value);
  decode<std::vector<JiraAssignableUser>>(value);
  decode<std::vector<JiraAttachment>>(value);
  decode<std::vector<JiraIssueTypeStatuses>>(value);
  (void)adf_to_plain_text(value);
  (void)adf_node_to_text(value);
  (void)adf_nodes_to_text(value);
  (void)simplify_jira_field_value(value);

  // Linear's GraphQL answers.
  if (auto linear = read<GqlResponse<IssueData>>(value); linear && linear->data) {
    // An answer may decode and still hold no data, so the condition above tests both before the
    // issue is touched. As with the other trackers, the mapping that moves the issue comes last.
    info(convert_linear_issue_to_info(linear->data->issue));
    issue(convert_linear_issue_to_detail(std::move(linear->data->issue)));
  }
  decode<GqlResponse<IssuesData>>(value);
  if (auto team = read<GqlResponse<TeamStatesData>>(value); team && team->data) {
    // A workflow state becomes a status option by its id and name alone, both moved out of this
    // local answer.
    for (auto& state : team->data->team.states.nodes) status({std::move(state.id), std::move(state.name)});
  }
  decode<GqlResponse<TeamLabelsData>>(value);
  decode<GqlResponse<TeamMembersData>>(value);
  decode<GqlResponse<IssueCreateData>>(value);
  decode<GqlResponse<CommentCreateData>>(value);

  // Taiga and Trello.
  if (auto story = read<TaigaUserStory>(value)) {
    info(convert_taiga_story_to_info(*story, kBase, "7"));
    issue(convert_taiga_story_to_detail(std::move(*story), kBase, "7", {}, {}));
  }
  decode<std::vector<TaigaUserStory>>(value);
  // The mapping is run for crashes only; its result is not written and read back as issues are.
  if (auto attachment = read<TaigaAttachment>(value)) (void)map_taiga_attachment(std::move(*attachment));
  decode<std::vector<TaigaHistoryEntry>>(value);
  if (auto statuses = read<std::vector<TaigaProjectStatus>>(value)) {
    // The id is a number here, unlike the ids moved as they are for Linear and Trello, so it is
    // turned into text: id 12 named "Done" gives the option {"12", "Done"}.
    for (auto& entry : *statuses) status({std::to_string(entry.id), std::move(entry.name)});
  }
  decode<TaigaCustomAttrValues>(value);
  decode<TaigaCreatedStory>(value);
  decode<TaigaMe>(value);
  if (auto card = read<TrelloCard>(value)) {
    info(convert_trello_card_to_info(*card));
    issue(convert_trello_card_to_detail(std::move(*card), {}));
  }
  if (auto attachment = read<TrelloAttachment>(value)) (void)convert_trello_attachment(std::move(*attachment));
  decode<std::vector<TrelloCustomField>>(value);
  if (auto lists = read<std::vector<TrelloList>>(value)) {
    // A Trello list stands in for a status: its id and name fill the option.
    for (auto& list : *lists) status({std::move(list.id), std::move(list.name)});
  }
  decode<TrelloMe>(value);
  return 0;
}
