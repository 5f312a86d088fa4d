/*
 * Ignores SIGPIPE before the server starts, so writes to closed peers return errors instead of
 * killing the process.
 */
#include <csignal>
#include <cstdio>

#include "src/main/runtime.h"

int main(int argc, char** argv) {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::perror("nuvrakv: cannot ignore SIGPIPE");
    return 1;
  }
  return nuvrakv::app::run_main(argc, argv);
}
