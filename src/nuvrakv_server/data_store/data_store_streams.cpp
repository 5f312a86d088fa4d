// Streams of DataStore: the stream records of backend/stream_log.h,
// consumer_groups.h and stream_reports.h, each in one transaction, with the
// entry values enciphered on the way in and deciphered on the way out.

#include <algorithm>

#include "common/try.h"
#include "src/nuvrakv_server/backend/stream_log.h"
#include "src/nuvrakv_server/data_store/data_store.h"

namespace nuvrakv {
namespace {

using backend::ReadTable;
using backend::WriteTable;

// Deciphers every value of every entry; the first failure is the result.
BackendResult<std::vector<StreamEntry>> decrypt_entries(const CipherKey& key, std::vector<StreamEntry> entries) {
  for (StreamEntry& entry : entries) {
    // Both loops bind by reference so that each value is replaced inside entries, which the
    // function owns. Field names pass through unchanged, matching append_stream_entry, which
    // enciphers values only.
    for (auto& [field, value] : entry.fields) {
      ASSIGN_OR_RETURN(value, decrypt_value(key, value));
    }
  }
  return entries;
}

BackendResult<std::vector<StreamEntries>> decrypt_streams(const CipherKey& key, std::vector<StreamEntries> streams) {
  for (StreamEntries& stream : streams) {
    // The entries are moved out, deciphered and assigned back to their stream. On a failure the
    // half-processed vector is discarded and only the error is returned.
    ASSIGN_OR_RETURN(stream.entries, decrypt_entries(key, std::move(stream.entries)));
  }
  return streams;
}

}  // namespace

asio::awaitable<BackendResult<StreamId>> DataStore::append_stream_entry(std::string key, std::string id_text,
                                                                               std::vector<TextPair> fields) {
  // Only the values are enciphered, and all of them before the write starts, so a failure appends
  // nothing.
  for (auto& [field, value] : fields) {
    CO_ASSIGN_OR_RETURN(value, encrypt_value(cipher_key_, std::move(value)));
  }
  // The clock is read once before the write, so time spent waiting for the transaction does not
  // enter the timestamp handed to the backend.
  const std::uint64_t now = now_millis();
  co_return co_await backend_.write(
      [&](WriteTable& t) { return backend::append_stream_entry(t, key, id_text, fields, now); });
}

asio::awaitable<BackendResult<std::optional<StreamMeta>>> DataStore::stream_meta(std::string key) {
  co_return co_await backend_.read([&](ReadTable& t) { return backend::read_stream_meta(t, key); });
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::trim_stream(std::string key,
                                                                            std::uint64_t max_length) {
  co_return co_await backend_.write([&](WriteTable& t) { return backend::trim_stream(t, key, max_length); });
}

asio::awaitable<BackendResult<std::vector<StreamEntry>>> DataStore::stream_range(
    std::string key, std::string start, std::string end, std::optional<std::uint64_t> count) {
  // The range is collected inside one read, and deciphering follows when that read has ended. The
  // count limits the read itself, so no entry beyond it is fetched only to be dropped, unlike in
  // stream_range_newest_first.
  CO_ASSIGN_OR_RETURN(auto entries, co_await backend_.read([&](ReadTable& t) {
    return backend::read_stream_range(t, key, start, end, count);
  }));
  co_return decrypt_entries(cipher_key_, std::move(entries));
}

// Only the entries kept are deciphered.
asio::awaitable<BackendResult<std::vector<StreamEntry>>> DataStore::stream_range_newest_first(
    std::string key, std::string start, std::string end, std::optional<std::uint64_t> count) {
  CO_ASSIGN_OR_RETURN(auto entries, co_await backend_.read([&](ReadTable& t) {
    // No count is passed, because the range is read oldest first and a limit would keep the wrong
    // end. With entries 1 to 5 and a count of 2, the full read is reversed to 5, 4, 3, 2, 1 and
    // then cut to 5, 4.
    return backend::read_stream_range(t, key, start, end, std::nullopt);
  }));
  std::ranges::reverse(entries);
  // Without a count the whole range is kept; a count of 0 leaves an empty result.
  if (count && entries.size() > *count) entries.resize(*count);
  co_return decrypt_entries(cipher_key_, std::move(entries));
}

// Every stream is read before any is deciphered, so a failed read is the
// result even when an earlier stream holds a value that fails to decipher.
asio::awaitable<BackendResult<std::vector<StreamEntries>>> DataStore::read_streams(
    std::vector<TextPair> starts, std::optional<std::uint64_t> count) {
  std::vector<StreamEntries> streams;
  // Each stream has its own read, so the result is not one snapshot: an entry may be added to a
  // later stream while an earlier one is being read. The count applies to each stream, so two
  // streams with a count of 10 can give 20 entries.
  for (auto& [key, start] : starts) {
    CO_ASSIGN_OR_RETURN(auto entries, co_await backend_.read([&](ReadTable& t) {
      return backend::read_stream_range(t, key, start, "+", count);
    }));
    // Streams without entries are left out, so the result can be shorter than starts and must be
    // matched by key, not by position. The key may be moved because the read that used it has
    // finished.
    if (!entries.empty()) streams.push_back(StreamEntries{std::move(key), std::move(entries)});
  }
  co_return decrypt_streams(cipher_key_, std::move(streams));
}

// A NOGROUP on any stream leaves no delivery, pending record or consumer
// record behind.
asio::awaitable<BackendResult<std::vector<StreamEntries>>> DataStore::read_for_group(
    std::vector<TextPair> starts, backend::GroupRead read) {
  // All streams are handled in one write, unlike in read_streams, because reading for a group also
  // records deliveries. An error on a later stream leaves the lambda and takes the earlier
  // streams' changes with it.
  auto work = [&](WriteTable& t) -> BackendResult<std::vector<StreamEntries>> {
    std::vector<StreamEntries> found;
    for (const auto& [key, id] : starts) {
      ASSIGN_OR_RETURN(auto entries, backend::read_for_group(t, key, id, read));
      if (!entries.empty()) found.push_back(StreamEntries{key, std::move(entries)});
    }
    return found;
  };
  // Only the lambda is moved. It refers to starts and read by reference, and both stay alive in
  // the coroutine frame until the write is done.
  CO_ASSIGN_OR_RETURN(auto streams, co_await backend_.write(std::move(work)));
  // The deliveries are committed by now, so a value that fails to decipher makes the call return
  // an error but does not take them back.
  co_return decrypt_streams(cipher_key_, std::move(streams));
}

asio::awaitable<BackendResult<void>> DataStore::create_group(std::string key, std::string group,
                                                                    std::string start, bool make_stream) {
  co_return co_await backend_.write(
      [&](WriteTable& t) { return backend::create_group(t, key, group, start, make_stream); });
}

asio::awaitable<BackendResult<bool>> DataStore::destroy_group(std::string key, std::string group) {
  co_return co_await backend_.write([&](WriteTable& t) { return backend::destroy_group(t, key, group); });
}

asio::awaitable<BackendResult<bool>> DataStore::create_consumer(std::string key, std::string group,
                                                                       std::string consumer) {
  // The time is fixed before the write and passed in, as in append_stream_entry.
  const std::uint64_t now = now_millis();
  co_return co_await backend_.write(
      [&](WriteTable& t) { return backend::create_consumer(t, key, group, consumer, now); });
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::delete_consumer(std::string key, std::string group,
                                                                                std::string consumer) {
  co_return co_await backend_.write([&](WriteTable& t) { return backend::delete_consumer(t, key, group, consumer); });
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::acknowledge_entries(std::string key,
                                                                                    std::string group,
                                                                                    std::vector<StreamId> ids) {
  // All ids are acknowledged in a single transaction. No entry value is touched, so the cipher key
  // plays no part.
  co_return co_await backend_.write([&](WriteTable& t) { return backend::acknowledge_entries(t, key, group, ids); });
}

asio::awaitable<BackendResult<backend::PendingSummary>> DataStore::pending_summary(std::string key,
                                                                                         std::string group) {
  co_return co_await backend_.read([&](ReadTable& t) { return backend::pending_summary(t, key, group); });
}

asio::awaitable<BackendResult<std::vector<backend::PendingEntry>>> DataStore::pending_entries(
    std::string key, std::string group, backend::PendingQuery query) {
  // The result describes pending deliveries and not entry contents, so it is returned without a
  // deciphering step.
  co_return co_await backend_.read([&](ReadTable& t) { return backend::pending_entries(t, key, group, query); });
}

asio::awaitable<BackendResult<backend::StreamInfo>> DataStore::stream_info(std::string key) {
  co_return co_await backend_.read([&](ReadTable& t) { return backend::stream_info(t, key); });
}

asio::awaitable<BackendResult<std::vector<backend::GroupInfo>>> DataStore::group_infos(std::string key) {
  co_return co_await backend_.read([&](ReadTable& t) { return backend::group_infos(t, key); });
}

asio::awaitable<BackendResult<std::vector<backend::ConsumerInfo>>> DataStore::consumer_infos(
    std::string key, std::string group) {
  // One reading of the clock serves the whole report, so every consumer is measured against the
  // same moment.
  const std::uint64_t now = now_millis();
  co_return co_await backend_.read([&](ReadTable& t) { return backend::consumer_infos(t, key, group, now); });
}

}  // namespace nuvrakv
