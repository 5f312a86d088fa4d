#pragma once

// Group commit: the writes to one database that queue while a commit runs
// are applied together, in arrival order, in the next write transaction and
// committed once. The first writer to find no batch running leads: it takes
// the engine lock, takes every queued write and commits them. When writes
// queued meanwhile, a drain task (not a writer, so no client waits for it)
// commits them, and each batch's finish starts the next until the queue is
// empty. Every other writer waits until its batch is committed.

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/backend/backend.h"
#include "src/nuvrakv_server/backend/write_turn.h"
#include "src/nuvrakv_server/async/stored_completion.h"

namespace nuvrakv::backend {

// One queued write, owned by the writer's coroutine until it is done.
struct PendingWrite {
  explicit PendingWrite(Backend::WriteWork& w, WriteTurn* o = nullptr) : work(&w), order(o) {}

  Backend::WriteWork* work;
  WriteTurn* order;  // the client's, passed once the write is queued; may be null
  BackendResult<void> result = {};

  // Set by the queue under its mutex.
  enum class Turn : std::uint8_t { Wait, Done };
  Turn turn = Turn::Wait;
  std::optional<async::ParkedCoroutine> wake = std::nullopt;
};

class WriteQueue {
 public:
  // Queues `write` and passes its turn; true at once when it must lead a
  // batch, else false once it is done (its result is set).
  asio::awaitable<bool> join(PendingWrite& write);
  // The leader, under the engine lock: every queued write, oldest first.
  std::vector<PendingWrite*> take();
  // After the batch's commit, in either order: hand_off() lets the next
  // batch lead (true when writes queued meanwhile: the caller then starts a
  // drain task for them, else the next writer leads), and wake() answers
  // every member but `leader` (none for a drain task).
  bool hand_off();
  void wake(const std::vector<PendingWrite*>& batch, const PendingWrite* leader);

 private:
  std::mutex mutex_;
  std::vector<PendingWrite*> queued_;
  bool leading_ = false;  // a leader exists (it may not have taken its batch yet)
};

}  // namespace nuvrakv::backend
