#pragma once

#include "zelk/src/database_core.h"

namespace zelk {

// Registers the persistent savepoints a file holds in the tracker, so that
// no commit reclaims the pages of their states, and checks that the page
// bookkeeping of the other file format is empty. Runs in a write transaction
// that is aborted at the end: the file is unchanged.
StorageResult<void> restore_savepoints(DatabaseCore& core);

}  // namespace zelk
