/*
 * Keeps a change's record of its pages: while tracking, a recorded page must be new and a
 * forgotten one present; while ignoring, both calls do nothing.
 */
#include "zelk/src/tree_store/page_store/page_tracker_state.h"

namespace zelk {

void PageTrackerState::record(PageId page) {
  if (std::holds_alternative<Closed>(value)) panic("Page tracker is closed");
  if (auto* track = std::get_if<Track>(&value)) {
    ZELK_ASSERT_MSG(track->pages.insert(page).second, "x.insert(page)");
  }
}

void PageTrackerState::forget(PageId page) {
  if (std::holds_alternative<Closed>(value)) panic("Page tracker is closed");
  if (auto* track = std::get_if<Track>(&value)) {
    ZELK_ASSERT_MSG(track->pages.erase(page) == 1, "x.remove(&page)");
  }
}

}  // namespace zelk
