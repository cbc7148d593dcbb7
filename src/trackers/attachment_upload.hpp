#pragma once
// Uploading a file held in memory as an attachment of an issue: Jira, Trello
// and Taiga take one multipart/form-data POST (Jira and Trello after checking
// that the issue is the connected project's or board's, Taiga after looking
// the story up by its reference in the project); GitHub, GitLab and Linear
// are refused before anything is sent.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

// One part of a multipart/form-data body: a text field, or a file when it
// has a file name.
struct MultipartPart {
  std::string name;
  std::string content;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

// The body and its Content-Type header value (with the boundary). Names and
// file names are escaped as browsers do: '"' as %22, CR as %0D, LF as %0A.
struct MultipartBody {
  std::string content_type;
  std::string body;
};
[[nodiscard]] MultipartBody encode_multipart(const std::vector<MultipartPart>& parts);

// Whether `text` is a MIME type ("type/subtype", tokens, optional
// parameters); the reason when it is not.
[[nodiscard]] std::optional<std::string> mime_type_fault(std::string_view text);

Result<IssueAttachment> upload_tracker_attachment(const IssueTrackerClient& client, std::string_view issue_id,
                                                  std::string_view file_name, std::string_view content_type,
                                                  std::string_view data);

}  // namespace quaverlin::trackers
