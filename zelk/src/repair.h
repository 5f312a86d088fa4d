#pragma once

// Bringing the allocation state of a file that was not closed cleanly up to
// date: from the state its last two-phase commit saved, or by repair, which
// rebuilds it from every page the trees of an intact commit slot reach.

#include <functional>
#include <memory>
#include <optional>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/page_store.h"

namespace zelk {

struct RepairProgress {
  double progress = 0;
  bool abort_requested = false;
};
using RepairCallback = std::function<void(RepairProgress&)>;

struct RepairedRoots {
  std::optional<TreeRoot> user_root;
  std::optional<TreeRoot> system_root;
  std::optional<TreeRoot> freed_root;
};

// A fresh page store (needs_recovery set) over the open file for `header`:
// how repair falls back to the other commit slot.
using StoreFactory = std::function<std::shared_ptr<PageStore>(const DatabaseHeader& header)>;

// Whether every tree of the latest slot matches its checksums.
StorageResult<bool> verify_latest_roots(const std::shared_ptr<PageStore>& store);

// Verifies the latest slot (falling back to the other one after a one-phase
// commit, which may replace `store`), rebuilds the allocators from every
// reachable page and every page still awaiting release, and clears
// recovery_required on disk.
std::expected<RepairedRoots, DatabaseOpenFailure> repair(std::shared_ptr<PageStore>& store, const StoreFactory& rebuild,
                                                         const RepairCallback& progress);

// Loads the allocator state saved with the last commit when it is current,
// else repairs and commits the repaired roots once more (two-phase). Clears
// the store's needs_recovery on success.
std::expected<void, DatabaseOpenFailure> bring_allocation_state_up_to_date(std::shared_ptr<PageStore>& store,
                                                                           const StoreFactory& rebuild);

}  // namespace zelk
