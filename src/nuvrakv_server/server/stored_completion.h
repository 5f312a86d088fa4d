#pragma once

#include <functional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace nuvrakv::server {

// A completion handler kept to be finished later, from any thread. Finishing
// posts it to its own executor, which counts as busy until then, so a waiting
// coroutine keeps its io_context running. Invariant: `complete` runs once.
// (The executor is taken before the handler is moved into the closure.)
template <typename... Args>
class StoredCompletion {
 public:
  template <typename Handler>
  explicit StoredCompletion(Handler&& handler)
      : run_([work = asio::prefer(asio::get_associated_executor(handler),
                                  asio::execution::outstanding_work.tracked),
              h = std::forward<Handler>(handler)](Args... args) mutable {
          asio::post(work, [h = std::move(h), ... args = std::move(args)]() mutable {
            std::move(h)(std::move(args)...);
          });
        }) {}

  void complete(Args... args) {
    auto run = std::move(run_);
    run(std::move(args)...);
  }

 private:
  std::move_only_function<void(Args...)> run_;
};

}  // namespace nuvrakv::server
