// Stream entries read in id order (their keys sort as texts: 10-0 before 9-0).

#include <algorithm>

#include "common/try.h"
#include "src/nuvrakv_server/backend/backend.h"

namespace nuvrakv {

// Reads the whole prefix, then sorts and cuts. Stopping the walk once `count` entries were found
// would return 10-0 ahead of 9-0.
asio::awaitable<BackendResult<std::vector<StreamEntry>>> Backend::stream_range(std::string key, std::string start,
                                                                               std::string end,
                                                                               std::optional<std::uint64_t> count) {
  // An unreadable start or end opens the range on that side instead of failing.
  const StreamId low = parse_stream_id(start).value_or(StreamId{});
  const StreamId high = parse_stream_id(end).value_or(StreamId::max());
  co_return co_await read([&](backend::ReadTable& t) -> BackendResult<std::vector<StreamEntry>> {
    const std::string prefix = backend::stream_entry_prefix(key);
    std::vector<StreamEntry> entries;
    RETURN_IF_ERROR(t.walk_prefix(prefix, [&](std::string& record, std::string& value) {
      // The meta record and entries of longer stream names share the prefix; their rest is no id,
      // so they drop out here.
      auto id = parse_stream_id(std::string_view(record).substr(prefix.size()));
      if (id && low <= *id && *id <= high) entries.push_back(StreamEntry{parse_entry_fields(value), *id});
      return backend::Walk::Continue;
    }));
    std::ranges::stable_sort(entries, {}, &StreamEntry::id);
    // Only ever shortens: a count above the size must not add blank entries.
    if (count && entries.size() > *count) entries.resize(*count);
    return entries;
  });
}

}  // namespace nuvrakv
