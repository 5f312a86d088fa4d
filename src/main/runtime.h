#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace nuvrakv::app {

// The runtime's worker count from NUVRAKV_WORKER_THREADS (absent when unset):
// a positive decimal number; unset means one worker per CPU available to the
// process. The error is the message for standard error.
std::expected<std::size_t, std::string> worker_count(const std::optional<std::string>& env_value);

// The vector commands' thread count from NUVRAKV_VECTOR_THREADS, by the same
// rule.
std::expected<std::size_t, std::string> vector_thread_count(const std::optional<std::string>& env_value);

// The whole process after SIGPIPE is ignored: parses and validates the
// command line, sets up logging, builds the runtime, runs the server until it
// stops and returns the process's exit code.
int run_main(int argc, const char* const* argv);

}  // namespace nuvrakv::app
