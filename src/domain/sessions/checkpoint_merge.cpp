/*
 * Serialises the merge answer; key names come from describe() beside the struct.
 */
#include "domain/sessions/checkpoint_merge.hpp"

namespace quaverlin::domain::sessions {

std::string write_prepare_session_merge_response(const PrepareSessionMergeResponse& response) {
  return records::to_json(response);
}

}  // namespace quaverlin::domain::sessions
