#pragma once
// One checkpoint as the front end sees it; creation and the listing fill the
// same record as the checkpoints of the older database-based form, so the
// front end reads one shape whatever the checkpoint's origin.
#include "db/legacy_checkpoints.hpp"

namespace quaverlin::substrate::checkpoint {

using SessionCheckpointRow = db::SessionCheckpointRow;

}  // namespace quaverlin::substrate::checkpoint
