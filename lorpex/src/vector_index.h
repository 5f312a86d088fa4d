#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "lorpex/src/distance.h"
#include "lorpex/src/index_error.h"
#include "lorpex/src/lmdb.h"

namespace lorpex {

// The distance of an index.
enum class Metric : std::uint8_t { Cosine = 0, Euclidean = 1, Manhattan = 2 };

std::string_view metric_name(Metric metric);
// The metric of an (already lower-cased) word: cosine/cos, euclidean/euclid/l2, manhattan/l1.
std::optional<Metric> metric_from_word(std::string_view word);

// Calls f with the distance type that serves the metric.
template <class F>
decltype(auto) with_distance(Metric metric, F&& f) {
  switch (metric) {
    case Metric::Euclidean: return f(Euclidean{});
    case Metric::Manhattan: return f(Manhattan{});
    case Metric::Cosine: break;
  }
  return f(Cosine{});
}

// The LMDB side of an index.
struct IndexDatabase {
  Metric metric = Metric::Cosine;
  Database database;
  Environment env;
};

// One open index. Only the two locked values change after it is made.
struct VectorIndex {
  struct Store {
    explicit Store(IndexDatabase db) : database(std::move(db)) {}

    std::shared_mutex lock;
    IndexDatabase database;
  };
  struct NeedsBuild {
    std::shared_mutex lock;
    bool value = false;
  };

  std::shared_ptr<Store> store;
  std::shared_ptr<NeedsBuild> needs_build = std::make_shared<NeedsBuild>();
  std::size_t dimensions = 0;
  std::size_t ef_construction = 100;
  std::size_t ef_search = 50;
  std::size_t m = 16;
  std::size_t m0 = 32;
  Metric metric = Metric::Cosine;
};

// The error of the vector commands; a command replies "ERR " followed by its text.
class VectorError {
 public:
  struct DimensionMismatch {
    std::size_t expected;
    std::size_t got;
  };
  struct ItemNotFound {
    std::uint32_t item;
  };
  struct IndexExists {
    std::string name;
  };
  struct InvalidMetric {
    std::string word;
  };
  struct Database {
    LmdbError error;
  };
  struct Index {
    IndexError error;
  };
  struct Io {
    int code;
  };
  using Variant = std::variant<DimensionMismatch, ItemNotFound, IndexExists, InvalidMetric, Database,
                               Index, Io>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  VectorError(T&& value) : value_(std::forward<T>(value)) {}

  const Variant& value() const { return value_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  std::string text() const;

 private:
  Variant value_;
};

}  // namespace lorpex
