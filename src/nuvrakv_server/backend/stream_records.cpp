/*
 * Turns stream ids, meta, group, consumer and pending records and entry fields into their stored
 * texts and back, and chooses the id of an appended entry. Each formatter and its parser must
 * agree on the order of pieces and on the separators: ":" between pieces, "-" inside an id and a
 * zero byte between entry fields. The parsers report no errors: damaged text reads as zeros,
 * defaults or an absent value. A bad id is refused with an error only in next_stream_id.
 */
#include "src/nuvrakv_server/backend/stream_records.h"

#include "src/nuvrakv_server/backend/decimal.h"
#include "src/nuvrakv_server/backend/key_layout.h"
#include "src/nuvrakv_server/backend/record_table.h"

namespace nuvrakv {
namespace {

// There is at least one piece, even for empty text, so callers may use pieces[0] unchecked. Empty
// pieces are kept: "a::b" gives "a", "" and "b". The pieces are views and live only as long as the
// text behind them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::uint64_t number_or_zero(std::string_view text) { return backend::parse_unsigned_decimal(text).value_or(0); }

constexpr std::string_view kInvalidId = "ERR Invalid stream ID";
constexpr std::string_view kNotGreater =
    "ERR The ID specified in XADD is equal or smaller than the target stream top item";
constexpr std::string_view kExhausted = "ERR The stream has exhausted the last possible ID, unable to add more items";

BackendResult<StreamId> refuse(std::string_view text) {
  return std::unexpected(BackendError::message(std::string(text)));
}

// The id after `last` within its millisecond.
BackendResult<StreamId> next_sequence(StreamId last) {
  // Adding 1 to the highest sequence would wrap to 0 and give an id below `last`.
  if (last.seq == StreamId::max().seq) return refuse(kExhausted);
  return StreamId{last.ms, last.seq + 1};
}

}  // namespace

std::string format_stream_id(StreamId id) { return std::to_string(id.ms) + "-" + std::to_string(id.seq); }

// "5" gives 5-0, "5-3" gives 5-3, and "5-*" gives 5 with the highest sequence; "1-2-3" and "x-1"
// give nothing.
std::optional<StreamId> parse_stream_id(std::string_view text) {
  if (text == "-") return StreamId{};
  if (text == "+") return StreamId::max();
  const auto pieces = split(text, '-');
  if (pieces.size() > 2) return std::nullopt;
  auto ms = backend::parse_unsigned_decimal(pieces[0]);
  if (!ms) return std::nullopt;
  if (pieces.size() == 1) return StreamId{*ms, 0};
  if (pieces[1] == "*") return StreamId{*ms, StreamId::max().seq};
  auto seq = backend::parse_unsigned_decimal(pieces[1]);
  if (!seq) return std::nullopt;
  return StreamId{*ms, *seq};
}

// Any id returned is greater than `last`, which keeps the ids of a stream rising. With last 100-4,
// "*" gives 101-0 at time 101 but 100-5 at time 90, "100-*" gives 100-5, and "99-*" and "100-4"
// are refused.
BackendResult<StreamId> next_stream_id(std::string_view id_text, StreamId last, std::uint64_t now_ms) {
  if (id_text == "*") {
    if (now_ms > last.ms) return StreamId{now_ms, 0};
    // A clock that stands still or steps back never lowers the ids.
    return next_sequence(last);
  }
  // This form has to be handled before parse_stream_id, which would read "100-*" as the highest
  // sequence of that millisecond instead of the next free one.
  if (id_text.size() >= 2 && id_text.ends_with("-*")) {
    while (id_text.ends_with("-*")) id_text.remove_suffix(2);
    const auto ms = backend::parse_unsigned_decimal(id_text);
    if (!ms) return refuse(kInvalidId);
    if (*ms < last.ms) return refuse(kNotGreater);
    if (*ms == last.ms) return next_sequence(last);
    return StreamId{*ms, 0};
  }
  const auto id = parse_stream_id(id_text);
  if (!id) return refuse(kInvalidId);
  if (*id <= last) return refuse(kNotGreater);
  return *id;
}

// The last id is written as two ":" pieces and the other two ids in their "-" form, six pieces in
// all. Last id 5-1, length 2, 3 entries added, first id 4-0 and highest deleted id 3-0 give
// "5:1:2:3:4-0:3-0".
std::string format_stream_meta(const StreamMeta& meta) {
  return std::to_string(meta.last_id.ms) + ":" + std::to_string(meta.last_id.seq) + ":" +
         std::to_string(meta.length) + ":" + std::to_string(meta.entries_added) + ":" +
         format_stream_id(meta.first_id) + ":" + format_stream_id(meta.max_deleted_id);
}

StreamMeta parse_stream_meta(std::string_view text) {
  const auto pieces = split(text, ':');
  // Text with too few pieces reads as the meta of an empty stream; pieces after the sixth are
  // ignored.
  if (pieces.size() < 6) return {};
  StreamMeta meta;
  meta.last_id = {number_or_zero(pieces[0]), number_or_zero(pieces[1])};
  meta.length = number_or_zero(pieces[2]);
  meta.entries_added = number_or_zero(pieces[3]);
  meta.first_id = parse_stream_id(pieces[4]).value_or(StreamId{});
  meta.max_deleted_id = parse_stream_id(pieces[5]).value_or(StreamId{});
  return meta;
}

// "7-2:15" gives id 7-2 and 15 entries read. An unreadable piece falls back to 0-0 or 0 without
// spoiling the other.
std::pair<StreamId, std::uint64_t> parse_group_record(std::string_view text) {
  const auto pieces = split(text, ':');
  if (pieces.size() < 2) return {StreamId{}, 0};
  return {parse_stream_id(pieces[0]).value_or(StreamId{}), number_or_zero(pieces[1])};
}

std::string format_group_record(StreamId last_delivered, std::uint64_t entries_read) {
  return format_stream_id(last_delivered) + ":" + std::to_string(entries_read);
}

ConsumerTimes parse_consumer_record(std::string_view text) {
  const auto pieces = split(text, ':');
  if (pieces.size() < 2) return {};
  return {number_or_zero(pieces[0]), number_or_zero(pieces[1])};
}

std::string format_consumer_record(ConsumerTimes times) {
  return std::to_string(times.seen_ms) + ":" + std::to_string(times.active_ms);
}

std::string format_pending_record(const PendingDelivery& delivery) {
  return delivery.consumer + ":" + std::to_string(delivery.delivery_ms) + ":" + std::to_string(delivery.delivery_count);
}

// Too few pieces give an absent value here, not zeros as in the group and consumer parsers, so a
// caller can tell a damaged record from a real one.
std::optional<PendingDelivery> parse_pending_record(std::string_view text) {
  const auto pieces = split(text, ':');
  if (pieces.size() < 3) return std::nullopt;
  return PendingDelivery{std::string(pieces[0]), number_or_zero(pieces[1]), number_or_zero(pieces[2])};
}

// Reads the name without parsing the numbers. Without a ":" the whole text is the name, and the
// view returned lives only as long as `text`.
std::string_view pending_consumer(std::string_view text) { return text.substr(0, text.find(':')); }

std::vector<std::pair<std::string, std::string>> parse_entry_fields(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> fields;
  // Splitting empty text would still give one empty piece, so the case of no fields is answered
  // first.
  if (value.empty()) return fields;
  const auto pieces = split(value, '\0');
  // Pieces pair up as field and value: a, 1, b, 2 gives (a, 1) and (b, 2). A last piece without a
  // partner is dropped.
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) fields.emplace_back(pieces[i], pieces[i + 1]);
  return fields;
}

std::string format_entry_fields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [field, value] : fields) {
    // After the first pair `out` holds at least the zero byte between field and value, so this
    // test finds the later pairs even when the first field and value are empty.
    if (!out.empty()) out.push_back('\0');
    out.append(field).push_back('\0');
    out.append(value);
  }
  return out;
}

BackendResult<std::optional<StreamId>> first_stream_entry_id(backend::WriteTable& table, std::string_view key) {
  const std::string prefix = backend::stream_entry_prefix(key);
  std::optional<StreamId> first;
  auto walked = table.walk_prefix(prefix, [&](std::string& record_key, std::string&) {
    auto id = parse_stream_id(std::string_view(record_key).substr(prefix.size()));
    // The walk goes in text order, where the lowest id need not come first, so it runs to the end
    // and keeps the smallest seen.
    if (id && (!first || *id < *first)) first = id;
    return backend::Walk::Continue;
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  return first;
}

}  // namespace nuvrakv
