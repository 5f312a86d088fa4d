#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "lorpex/src/lorpex.h"
#include "lorpex/src/reader.h"

namespace lorpex {

// The k stored items nearest to the query, nearest first, on an open reader inside the caller's
// transaction: a greedy descent from the entry points, then layer 0 with max(ef_search, k)
// candidates, topped up from unreached items when fewer than k were found. k = 0 finds nothing.
template <Distance D>
std::expected<std::vector<SearchResult>, IndexError> search_reader(const IndexReader<D>& reader,
                                                                   const Transaction& txn,
                                                                   std::span<const float> query,
                                                                   std::size_t k,
                                                                   std::size_t ef_search);

// The k nearest other items to a stored item, searched on layer 0 from the item itself; none when
// the item has no Item node.
template <Distance D>
std::expected<std::optional<std::vector<SearchResult>>, IndexError> search_by_item(
    const IndexReader<D>& reader, const Transaction& txn, std::uint32_t item, std::size_t k,
    std::size_t ef_search);

}  // namespace lorpex
