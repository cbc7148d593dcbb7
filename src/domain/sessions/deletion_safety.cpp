/*
 * Serialises the deletion check; describe() beside the struct names the keys.
 */
#include "domain/sessions/deletion_safety.hpp"

namespace quaverlin::domain::sessions {

std::string write_deletion_safety_check(const DeletionSafetyCheck& check) { return records::to_json(check); }

}  // namespace quaverlin::domain::sessions
