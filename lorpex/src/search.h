#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "lorpex/src/reader.h"
#include "lorpex/src/vector_index.h"

namespace lorpex {

struct SearchResult {
  std::uint32_t item = 0;
  float distance = 0.0f;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// The k nearest stored items to the query, nearest first (VECTOR.SEARCH): takes the index's store
// lock in shared mode and its own read transaction.
std::expected<std::vector<SearchResult>, VectorError> search_vectors(const VectorIndex& index,
                                                                     std::span<const float> query,
                                                                     std::size_t k);

// The same search on an open reader inside the caller's transaction.
template <Distance D>
std::expected<std::vector<SearchResult>, IndexError> search_reader(const IndexReader<D>& reader,
                                                                   const Transaction& txn,
                                                                   std::span<const float> query,
                                                                   std::size_t k,
                                                                   std::size_t ef_search);

// The k nearest other items to a stored item, searched on layer 0 from the item itself
// (VECTOR.SEARCHBYID); ItemNotFound when it has no Item node.
template <Distance D>
std::expected<std::vector<SearchResult>, VectorError> search_by_item(const IndexReader<D>& reader,
                                                                     const Transaction& txn,
                                                                     std::uint32_t item,
                                                                     std::size_t k,
                                                                     std::size_t ef_search);

}  // namespace lorpex
