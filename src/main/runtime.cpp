#include "src/main/runtime.h"

#include <sched.h>

#include <charconv>
#include <memory>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "src/main/cli.h"
#include "src/main/paths.h"
#include "src/main/startup.h"
#include "src/nuvrakv_server/protocol/utf8.h"
#include "src/nuvrakv_server/server/logging.h"

namespace nuvrakv::app {
namespace {

constexpr std::size_t kMaxWorkers = 4096;

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void install_logging(bool verbose) {
  logging::install({logging::choose_filter(verbose, environment_value("NUVRAKV_LOG")),
                    logging::colours_wanted(environment_value("NO_COLOR")), nullptr});
}

// One single-threaded context per worker thread, each run until the pool is
// destroyed; tasks still parked in a context are dropped with it, unfinished.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& context : contexts_) threads_.emplace_back([c = context.get()] { c->run(); });
  }
  ~WorkerPool() {
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
    guards_.clear();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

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
int serve(Args args, std::size_t workers) {
  std::expected<StopOutcome, StartupFailure> result = std::unexpected(StartupFailure{"main task did not finish"});
  asio::io_context main_context(1);
  {
    std::optional<WorkerPool> pool;
    try {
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
  }
  if (!result) {
    std::cerr << "Error: " << result.error().text << "\n";
    return 1;
  }
  return *result == StopOutcome::ListenerFailed ? 1 : 0;
}

}  // namespace

std::expected<std::size_t, std::string> worker_count(const std::optional<std::string>& env_value) {
  if (!env_value) return available_cpus();
  const std::string& text = *env_value;
  if (!protocol::is_valid_utf8(text)) return std::unexpected("Error: NUVRAKV_WORKER_THREADS is not valid Unicode");
  std::size_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || count == 0 || count > kMaxWorkers) {
    return std::unexpected(fmt::format("Error: NUVRAKV_WORKER_THREADS must be a whole number from 1 to {}, not \"{}\"",
                                       kMaxWorkers, text));
  }
  return count;
}

int run_main(int argc, const char* const* argv) {
  auto workers = worker_count(environment_value("NUVRAKV_WORKER_THREADS"));
  if (!workers) {
    std::cerr << workers.error() << "\n";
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
  return serve(std::move(args), *workers);
}

}  // namespace nuvrakv::app
