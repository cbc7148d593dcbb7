/*
 * Serialises the restore answer; the status becomes the text describe() pairs with it.
 */
#include "domain/sessions/checkpoint_restore.hpp"

namespace quaverlin::domain::sessions {

std::string write_restore_checkpoint_result(const RestoreCheckpointResult& result) { return records::to_json(result); }

}  // namespace quaverlin::domain::sessions
