#pragma once

// The record layout of the table "data": every kind of record, told apart by
// the form of its key alone. Keys and values are UTF-8 text; nothing in a key
// is escaped, so ":" only separates. This header is the one place that forms
// record keys and decides which key a record belongs to.
//
// | record           | key                                         | value                                 |
// |------------------|---------------------------------------------|---------------------------------------|
// | string value     | key                                         | cipher text of the value              |
// | expiry deadline  | "TTL:" key                                  | deadline, ms since the epoch, decimal |
// | hash field       | "H:" key ":" field                           | cipher text of the field's value      |
// | set member       | "S:" key ":" deterministic cipher of member | "1"                                   |
// | list meta        | "L:" key ":_meta"                           | head ":" tail, signed decimals        |
// | list element     | "L:" key ":" index (signed decimal)         | cipher text of the element            |
// | stream meta      | "X:" key ":_meta"                           | six fields joined by ":"              |
// | stream entry     | "X:" key ":" ms "-" seq                     | field NUL cipher NUL field NUL ...    |
// | consumer group   | "XG:" key ":" group                         | last delivered id ":" entries read    |
// | consumer         | "XC:" key ":" group ":" consumer            | seen ms ":" active ms                 |
// | pending entry    | "XP:" key ":" group ":" ms "-" seq          | consumer ":" delivery ms ":" count    |
//
// Keys sort bytewise, a prefix before its extensions, so all records whose
// keys begin with one text lie together. A prefix such as "L:a:" also begins
// the records of the list "a:b"; the ownership tests below keep one key's
// records apart from another's (hash fields may hold ":", so a hash's prefix
// overlap stays: field "c:f" of "a" is field "f" of "a:c").

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nuvrakv::backend {

enum class RecordKind : std::uint8_t {
  StringValue,
  ExpiryDeadline,
  HashField,
  SetMember,
  ListRecord,  // meta or element
  StreamRecord,  // meta or entry
  ConsumerGroup,
  Consumer,
  PendingEntry,
};

struct RecordPrefix {
  RecordKind kind;
  std::string_view prefix;
};

// Every prefixed record kind. A key that begins with none of these prefixes
// is a client's string value.
inline constexpr std::array<RecordPrefix, 8> kRecordPrefixes = {{
    {RecordKind::ExpiryDeadline, "TTL:"},
    {RecordKind::HashField, "H:"},
    {RecordKind::SetMember, "S:"},
    {RecordKind::ListRecord, "L:"},
    {RecordKind::StreamRecord, "X:"},
    {RecordKind::ConsumerGroup, "XG:"},
    {RecordKind::Consumer, "XC:"},
    {RecordKind::PendingEntry, "XP:"},
}};

inline constexpr std::string_view kMetaSuffix = "_meta";

// The kind of the record stored under `record_key`.
RecordKind record_kind(std::string_view record_key);

// The prefix of a kind's records, "" for string values.
std::string_view prefix_of(RecordKind kind);

// Record keys of one client key.
std::string expiry_key(std::string_view key);
std::string hash_prefix(std::string_view key);
std::string hash_field_key(std::string_view key, std::string_view field);
std::string set_prefix(std::string_view key);
std::string set_member_key(std::string_view key, std::string_view member_cipher);
std::string list_prefix(std::string_view key);
std::string list_meta_key(std::string_view key);
std::string list_element_key(std::string_view key, std::int64_t index);
std::string stream_meta_key(std::string_view key);
std::string stream_entry_prefix(std::string_view key);
std::string stream_entry_key(std::string_view key, std::string_view id_text);
std::string group_prefix(std::string_view key);
std::string group_key(std::string_view key, std::string_view group);
std::string consumer_prefix(std::string_view key, std::string_view group);
std::string consumer_key(std::string_view key, std::string_view group, std::string_view consumer);
std::string pending_prefix(std::string_view key, std::string_view group);
std::string pending_key(std::string_view key, std::string_view group, std::string_view id_text);

// Whether a record whose key is a kind's prefix + key + ":" + `rest` is the
// key's own. A list's rest is "_meta" or a signed decimal index; a set
// member's rest holds no ":" (cipher texts are Base64); a stream's rest is
// "_meta" or a stream id. Any other rest belongs to a longer key that begins
// with this key and ":".
bool is_list_rest(std::string_view rest);
bool is_set_rest(std::string_view rest);
bool is_stream_rest(std::string_view rest);
// The same for a stream's group records (rest after the group prefix) and a
// group's consumer records (rest after the consumer prefix): the rest is a
// name, and group and consumer names never hold ":". A pending record's rest
// after the pending prefix is a stream id.
bool is_name_rest(std::string_view rest);
bool is_pending_rest(std::string_view rest);

}  // namespace nuvrakv::backend
