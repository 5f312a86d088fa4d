/*
 * Builds record keys from client keys and tells from a record key what kind it is and whose it is.
 * The builders take their leading text from kRecordPrefixes through prefix_of, the same table
 * record_kind matches against, so writing and recognising cannot drift apart. The is_..._rest
 * tests then judge what follows a key's prefix, which callers need after a prefix walk because
 * longer client keys share that prefix.
 */
#include "src/nuvrakv_server/backend/key_layout.h"

#include "src/nuvrakv_server/backend/decimal.h"
#include "src/nuvrakv_server/backend/stream_records.h"

namespace nuvrakv::backend {
namespace {

// Unused parts default to empty and add nothing. Reserving the summed size first lets the appends
// run without growing the string.
std::string concat(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size());
  out.append(a).append(b).append(c).append(d);
  return out;
}

bool holds_no_separator(std::string_view rest) { return rest.find(':') == std::string_view::npos; }

}  // namespace

// "TTL:a" gives ExpiryDeadline, while a plain "a" matches no prefix and falls through to
// StringValue.
RecordKind record_kind(std::string_view record_key) {
  // "XG:", "XC:" and "XP:" do not begin with "X:", so the order of the
  // table does not matter.
  for (const RecordPrefix& form : kRecordPrefixes) {
    if (record_key.starts_with(form.prefix)) return form.kind;
  }
  return RecordKind::StringValue;
}

std::string_view prefix_of(RecordKind kind) {
  for (const RecordPrefix& form : kRecordPrefixes) {
    if (form.kind == kind) return form.prefix;
  }
  // StringValue has no row in the table, so it ends here with the empty prefix.
  return {};
}

std::string expiry_key(std::string_view key) { return concat(prefix_of(RecordKind::ExpiryDeadline), key); }
std::string hash_prefix(std::string_view key) { return concat(prefix_of(RecordKind::HashField), key, ":"); }
std::string hash_field_key(std::string_view key, std::string_view field) {
  return concat(prefix_of(RecordKind::HashField), key, ":", field);
}
std::string set_prefix(std::string_view key) { return concat(prefix_of(RecordKind::SetMember), key, ":"); }
std::string set_member_key(std::string_view key, std::string_view member_cipher) {
  return concat(prefix_of(RecordKind::SetMember), key, ":", member_cipher);
}
std::string list_prefix(std::string_view key) { return concat(prefix_of(RecordKind::ListRecord), key, ":"); }
std::string list_meta_key(std::string_view key) { return concat(list_prefix(key), kMetaSuffix); }
// The index is written as plain decimal, sign included, so -1 of list "a" is "L:a:-1". Bytewise
// key order is therefore not index order: "10" sorts before "9".
std::string list_element_key(std::string_view key, std::int64_t index) {
  return concat(list_prefix(key), std::to_string(index));
}
std::string stream_meta_key(std::string_view key) { return concat(stream_entry_prefix(key), kMetaSuffix); }
std::string stream_entry_prefix(std::string_view key) {
  return concat(prefix_of(RecordKind::StreamRecord), key, ":");
}
std::string stream_entry_key(std::string_view key, std::string_view id_text) {
  return concat(prefix_of(RecordKind::StreamRecord), key, ":", id_text);
}
std::string group_prefix(std::string_view key) { return concat(prefix_of(RecordKind::ConsumerGroup), key, ":"); }
std::string group_key(std::string_view key, std::string_view group) {
  return concat(prefix_of(RecordKind::ConsumerGroup), key, ":", group);
}
std::string consumer_prefix(std::string_view key, std::string_view group) {
  // The part after the key is joined first because concat takes four parts. The closing ":" keeps
  // group "g" from also matching the records of group "g2".
  return concat(prefix_of(RecordKind::Consumer), key, ":", concat(group, ":"));
}
std::string consumer_key(std::string_view key, std::string_view group, std::string_view consumer) {
  return concat(consumer_prefix(key, group), consumer);
}
std::string pending_prefix(std::string_view key, std::string_view group) {
  return concat(prefix_of(RecordKind::PendingEntry), key, ":", concat(group, ":"));
}
std::string pending_key(std::string_view key, std::string_view group, std::string_view id_text) {
  return concat(pending_prefix(key, group), id_text);
}

// Under "L:a:" the records of list "a:b" leave rests such as "b:_meta" or "b:3", which are neither
// the meta suffix nor a number, so they are not taken for records of "a".
bool is_list_rest(std::string_view rest) {
  return rest == kMetaSuffix || parse_signed_decimal(rest).has_value();
}

bool is_set_rest(std::string_view rest) { return holds_no_separator(rest); }

// The meta record counts as the stream's own here, so a caller that wants entries alone must still
// tell it apart, as deliver_new does by parsing the id.
bool is_stream_rest(std::string_view rest) { return rest == kMetaSuffix || parse_stream_id(rest).has_value(); }

// For the group prefix "XG:a:", the rest "g" is a group of "a", while "b:g" belongs to stream
// "a:b".
bool is_name_rest(std::string_view rest) { return holds_no_separator(rest); }

// Stricter than is_stream_rest: pending records have no meta record, so "_meta" is not accepted.
bool is_pending_rest(std::string_view rest) { return parse_stream_id(rest).has_value(); }

}  // namespace nuvrakv::backend
