#pragma once

#include <cstddef>
#include <string>

namespace bench {

struct Options {
  std::size_t n = 100000;          // items of the latent and cluster comparison
  std::size_t uniform_n = 20000;   // items of the uniform comparison
  std::size_t churn_n = 20000;     // items of the latent delete and entry point runs
  std::size_t queries = 1000;
  std::size_t threads = 8;
  bool single_thread_build = true;
  std::size_t repeats = 1;
  std::string dataset;  // empty: all
  std::string metric;   // empty: both
  std::string part;     // empty: all of compare, uniform, churn

  bool runs(const std::string& what, const std::string& selected) const {
    return selected.empty() || selected == what;
  }
};

}  // namespace bench
