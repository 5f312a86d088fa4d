#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace nuvrakv::async {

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

// A coroutine waiting to be resumed on its own executor, which counts as
// busy meanwhile. `resume_all` posts once per executor, however many of its
// coroutines it resumes: waking a sleeping worker thread costs far more than
// resuming a coroutine, and a commit resumes hundreds on a few threads.
class ParkedCoroutine {
 public:
  template <typename Handler>
  explicit ParkedCoroutine(Handler&& handler)
      : executor_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        resume_(std::forward<Handler>(handler)) {}

  static void resume_all(std::vector<ParkedCoroutine> parked) {
    while (!parked.empty()) {
      asio::any_io_executor executor = parked.front().executor_;
      std::vector<std::move_only_function<void()>> here;
      std::vector<ParkedCoroutine> elsewhere;
      for (ParkedCoroutine& one : parked) {
        if (one.executor_ == executor) {
          here.push_back(std::move(one.resume_));
        } else {
          elsewhere.push_back(std::move(one));
        }
      }
      asio::post(executor, [here = std::move(here)]() mutable {
        for (auto& resume : here) std::move(resume)();
      });
      parked = std::move(elsewhere);
    }
  }

 private:
  asio::any_io_executor executor_;
  std::move_only_function<void()> resume_;
};

}  // namespace nuvrakv::async
