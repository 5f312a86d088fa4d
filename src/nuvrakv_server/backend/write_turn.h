#pragma once

// The order of one client's writes while several of them are under way at
// once (a pipeline). Each write has a turn linked to the turn of the write
// before it; a write waits for the earlier turn to pass before it takes any
// lock, and its own turn passes as soon as its write has queued for a
// commit (write_queue.h), or when its command ends without one. So the
// client's writes join the group commit in the client's order and are
// applied in that order, in one batch or across several.

#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/async/stored_completion.h"

namespace nuvrakv::backend {

class WriteTurn {
 public:
  // The turn after `earlier` (none for a client's first write under way).
  explicit WriteTurn(std::shared_ptr<WriteTurn> earlier = nullptr);
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

  // Completes once the earlier turn has passed; at once when it has.
  asio::awaitable<void> wait_for_earlier();
  // The write has queued (or will write nothing): the next may go. Only
  // the first call counts.
  void pass();
  // Whether a later write waits behind this one: a write that leads a
  // batch then lets it queue first, so that both share the commit.
  bool followed() const;

 private:
  mutable std::mutex mutex_;
  bool passed_ = false;
  bool followed_ = false;
  std::optional<async::StoredCompletion<>> next_;  // the later write, waiting
  std::shared_ptr<WriteTurn> earlier_;
};

}  // namespace nuvrakv::backend
