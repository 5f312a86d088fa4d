/*
 * Spreads a loop over the build's threads and reports one failure for the whole range. The pieces
 * share a stop flag and an error slot: a failing piece raises the flag, then files its error under
 * the mutex, while the others check the flag before each element. The slot is read only after
 * every piece has ended.
 */
#include "lorpex/src/build_pool.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lorpex {

std::size_t build_thread_count() {
  if (const char* text = std::getenv("LORPEX_BUILD_THREADS")) {
    std::size_t n = 0;
    // The setting counts only when the parse consumes the whole string: "4x" stops at the x, "-2"
    // is no unsigned number, and an overflowing value sets ec.
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), n);
    if (ec == std::errc{} && *end == '\0' && n > 0) return n;
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::expected<void, IndexError> parallel_for_each_until_error(
    std::size_t count, const std::function<std::expected<void, IndexError>(std::size_t)>& body) {
  if (count == 0) return {};
  std::atomic<bool> stop{false};
  std::mutex first_error_mutex;
  std::optional<std::pair<std::size_t, IndexError>> first_error;

  auto run_piece = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) {
      if (stop.load(std::memory_order_relaxed)) return;
      auto done = body(i);
      if (!done) {
        stop.store(true, std::memory_order_relaxed);
        std::lock_guard lock(first_error_mutex);
        // Pieces have distinct starts, so the lowest wins whatever the finishing order: a failure
        // in the piece from 0 replaces one already filed by the piece from 500.
        if (!first_error || begin < first_error->first) first_error.emplace(begin, std::move(done.error()));
        return;
      }
    }
  };
  const std::size_t threads = build_thread_count();
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot see the synchronisation inside the prebuilt oneTBB scheduler and takes
  // its task hand-offs for races; under it the pieces run on plain threads, one piece each.
  std::vector<std::thread> workers;
  const std::size_t pieces = std::min(threads, count);
  for (std::size_t p = 0; p < pieces; ++p) {
    // Ten elements in four pieces give [0,2), [2,5), [5,7) and [7,10).
    workers.emplace_back(run_piece, count * p / pieces, count * (p + 1) / pieces);
  }
  for (std::thread& w : workers) w.join();
#else
  tbb::task_arena arena(static_cast<int>(threads));
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count),
                      [&](const tbb::blocked_range<std::size_t>& piece) { run_piece(piece.begin(), piece.end()); });
  });
#endif
  if (first_error) return std::unexpected(std::move(first_error->second));
  return {};
}

}  // namespace lorpex
