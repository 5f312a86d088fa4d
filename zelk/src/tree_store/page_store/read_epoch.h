#pragma once

// Page images that readers use without holding a reference.
//
// A reader of committed pages opens a ReadEpoch::Guard and may then keep
// plain pointers to images it found in the read cache until the guard ends.
// Whatever takes an image out of the read cache hands the cache's reference
// to retire(), which keeps the image until every guard open at that moment
// has ended. Readers so pay one store and one fence per guard instead of a
// lock and a reference count per page.
//
// One domain serves the process: each thread that opens a guard takes a
// record, kept for the thread's life and then reused by a later thread.
// Guards nest; an inner guard costs a counter.

#include <cstddef>

#include "zelk/src/tree_store/page_store/page_buffer.h"

namespace zelk {

class ReadEpoch {
 public:
  class Guard {
   public:
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
  };

  // Keeps the image alive until every guard open now has ended.
  static void retire(SharedPageBuffer image);
  // Frees what no open guard can still reach; answers how many images stay
  // retired. Retiring calls it now and then; tests call it directly.
  static std::size_t reclaim();
};

}  // namespace zelk
