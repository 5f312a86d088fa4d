#include "src/main/runtime.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "src/main/cli.h"
#include "src/main/lorpex_log.h"
#include "src/main/paths.h"
#include "src/main/startup.h"
#include "src/nuvrakv_server/backend/commit_threads.h"
#include "src/nuvrakv_server/protocol/utf8.h"
#include "src/nuvrakv_server/server/access/challenge_search.h"
#include "src/nuvrakv_server/logging/logging.h"
#include "src/nuvrakv_server/vector_commands/vector_pool.h"

namespace nuvrakv::app {
namespace {

constexpr std::size_t kMaxWorkers = 4096;
// Each database's queued batches commit one after another, so a few threads
// keep the busiest databases' engine locks busy.
constexpr std::size_t kCommitThreads = 4;

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void install_logging(bool verbose) {
  logging::Filter filter = logging::choose_filter(verbose, environment_value("NUVRAKV_LOG"));
  const logging::Level max_level = filter.max_level();
  logging::install({std::move(filter), logging::colours_wanted(environment_value("NO_COLOR")), nullptr});
  install_lorpex_log_sink(max_level);
}

// One single-threaded context per worker thread, each run until the pool is
// destroyed; tasks still parked in a context are dropped with it, unfinished.
// Each context's reactor is made here: made at a worker's first socket, it
// would need descriptors just when an accept may find none left.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      asio::use_service<asio::detail::reactor>(*contexts_.back());
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& context : contexts_) threads_.emplace_back([c = context.get()] { c->run(); });
  }
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Stops the contexts and waits for their threads; the contexts, with the
  // tasks parked in them, remain until the pool is destroyed.
  void stop() {
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    guards_.clear();
  }

  std::shared_ptr<server::ConnectionExecutors> executors() const {
    std::vector<asio::any_io_executor> executors;
    for (const auto& context : contexts_) executors.emplace_back(context->get_executor());
    return std::make_shared<server::ConnectionExecutors>(std::move(executors));
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Runs the main task on the calling thread and the rest on the workers.
int serve(Args args, std::size_t workers, std::size_t vector_threads) {
  std::expected<StopOutcome, StartupFailure> result = std::unexpected(StartupFailure{"main task did not finish"});
  asio::io_context main_context(1);
  {
    std::optional<WorkerPool> pool;
    try {
      start_vector_pool(vector_threads);
      backend::start_commit_threads(std::min<std::size_t>(kCommitThreads, workers));
      pool.emplace(workers);
    } catch (const std::system_error& e) {
      std::cerr << "Failed building the Runtime: " << e.what() << "\n";
      return 1;
    }
    asio::co_spawn(main_context, async_main(std::move(args), pool->executors()),
                   [&result](std::exception_ptr thrown, std::expected<StopOutcome, StartupFailure> outcome) {
                     result = thrown ? std::unexpected(StartupFailure{"unexpected failure of the main task"})
                                     : std::move(outcome);
                   });
    main_context.run();
    // Vector work still running resumes its connection in a stopped context,
    // which must outlive it.
    pool->stop();
    backend::join_commit_threads();
    join_vector_pool();
    server::join_challenge_search();
  }
  if (!result) {
    std::cerr << "Error: " << result.error().text << "\n";
    return 1;
  }
  return *result == StopOutcome::ListenerFailed ? 1 : 0;
}

// A thread count from the environment variable `name`: a whole number from
// 1 to kMaxWorkers; unset means one per CPU available to the process.
std::expected<std::size_t, std::string> thread_count(std::string_view name, const std::optional<std::string>& env_value) {
  if (!env_value) return available_cpus();
  const std::string& text = *env_value;
  if (!protocol::is_valid_utf8(text)) return std::unexpected(fmt::format("Error: {} is not valid Unicode", name));
  std::size_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || count == 0 || count > kMaxWorkers) {
    return std::unexpected(
        fmt::format("Error: {} must be a whole number from 1 to {}, not \"{}\"", name, kMaxWorkers, text));
  }
  return count;
}

}  // namespace

std::expected<std::size_t, std::string> worker_count(const std::optional<std::string>& env_value) {
  return thread_count("NUVRAKV_WORKER_THREADS", env_value);
}

std::expected<std::size_t, std::string> vector_thread_count(const std::optional<std::string>& env_value) {
  return thread_count("NUVRAKV_VECTOR_THREADS", env_value);
}

int run_main(int argc, const char* const* argv) {
  auto workers = worker_count(environment_value("NUVRAKV_WORKER_THREADS"));
  if (!workers) {
    std::cerr << workers.error() << "\n";
    return 1;
  }
  auto vector_threads = vector_thread_count(environment_value("NUVRAKV_VECTOR_THREADS"));
  if (!vector_threads) {
    std::cerr << vector_threads.error() << "\n";
    return 1;
  }
  auto parsed = parse_args(argc, argv, SecretEnvironment::from_process(), std::cout, std::cerr);
  if (auto* exit = std::get_if<CliExit>(&parsed)) return exit->code;
  Args args = std::get<Args>(std::move(parsed));
  if (auto failure = validate_args(args)) {
    std::cerr << *failure << "\n";
    return 1;
  }
  lower_case_pubkeys(args);
  install_logging(args.verbose);
  return serve(std::move(args), *workers, *vector_threads);
}

}  // namespace nuvrakv::app
