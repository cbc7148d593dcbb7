#include "trackers/issue_command_records.hpp"

namespace quaverlin::trackers {

records::Status read_update_issue_result(records::Decoder&, UpdateIssueResult&) {
  // Only ever written: the front end never sends it back.
  return std::unexpected(records::ReadError{"UpdateIssueResult is never read", std::nullopt});
}

json::Value write_update_issue_result(const UpdateIssueResult& result) {
  const bool success = result.outcome == UpdateIssueResult::Outcome::success;
  return json::Object{{"type", success ? "success" : "conflict"},
                      {success ? "detail" : "latest", records::to_value(result.issue)}};
}

}  // namespace quaverlin::trackers
