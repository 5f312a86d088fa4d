#pragma once

// What a tree change's page tracker holds: the pages it allocated. The
// B-tree wraps this in its own shared, lock-guarded PageTracker and passes
// the state (with its lock held) to the page store when it frees pages.

#include <unordered_set>
#include <variant>

#include "zelk/src/tree_store/page_store/base.h"

namespace zelk {

struct PageTrackerState {
  struct Ignore {};
  struct Track { std::unordered_set<PageId> pages; };
  struct Closed {};
  std::variant<Ignore, Track, Closed> value;

  static PageTrackerState ignore() { return {Ignore{}}; }
  static PageTrackerState track() { return {Track{}}; }

  // Track: adds the page, which must be new. Closed ends the process.
  void record(PageId page);
  // Track: removes the page, which must be present. Closed ends the process.
  void forget(PageId page);
};

}  // namespace zelk
