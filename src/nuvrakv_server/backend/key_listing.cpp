/*
 * Answers questions about key names from the raw records of one read snapshot: which names match a
 * pattern, how many records count as keys, and what type a name holds. Listing and counting sort
 * records by their key prefix, while the type probe tries one kind after another and returns at
 * the first hit. A storage failure ends the work and is passed to the caller.
 */
#include "src/nuvrakv_server/backend/key_listing.h"

#include "common/try.h"
#include "src/nuvrakv_server/backend/key_layout.h"

namespace nuvrakv::backend {

bool matches_pattern(std::string_view text, std::optional<std::string_view> pattern) {
  if (!pattern || *pattern == "*") return true;
  std::string core;
  // Inner stars are dropped as well once an outer one applies: "a*b*" asks for the prefix "ab".
  // "**" leaves an empty core, which every text contains.
  for (char c : *pattern) {
    if (c != '*') core.push_back(c);
  }
  const bool leading = pattern->starts_with('*');
  const bool trailing = pattern->ends_with('*');
  if (leading && trailing) return text.find(core) != std::string_view::npos;
  if (leading) return text.ends_with(core);
  if (trailing) return text.starts_with(core);
  return text == *pattern;
}

BackendResult<std::vector<std::string>> list_keys(ReadTable& table, std::optional<std::string_view> pattern) {
  const std::string_view stream_prefix = prefix_of(RecordKind::StreamRecord);
  const std::string meta_suffix = std::string(":") + std::string(kMetaSuffix);
  std::vector<std::string> names;
  auto walked = table.walk_prefix("", [&](std::string& key, std::string&) {
    switch (record_kind(key)) {
      case RecordKind::StringValue:
        if (matches_pattern(key, pattern)) names.push_back(std::move(key));
        break;
      case RecordKind::StreamRecord:
        // A stream is listed once, by its meta record.
        if (key.size() >= stream_prefix.size() + meta_suffix.size() && key.ends_with(meta_suffix)) {
          std::string name = key.substr(stream_prefix.size(), key.size() - stream_prefix.size() - meta_suffix.size());
          if (matches_pattern(name, pattern)) names.push_back(std::move(name));
        }
        break;
      default:
        break;
    }
    return Walk::Continue;
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  return names;
}

BackendResult<std::uint64_t> count_keys(ReadTable& table) {
  // Counts by subtraction: a string with a deadline plus a hash of two fields makes 4 records,
  // less 2 and 1, so 1. Each excluded kind costs a walk over its records.
  std::uint64_t uncounted = 0;
  for (RecordKind kind : {RecordKind::HashField, RecordKind::ListRecord, RecordKind::SetMember,
                          RecordKind::ExpiryDeadline}) {
    ASSIGN_OR_RETURN(std::uint64_t records, count_keys_with_prefix(table, prefix_of(kind)));
    uncounted += records;
  }
  return table.len() - uncounted;
}

BackendResult<std::optional<std::string>> probe_key_type(ReadTable& table, std::string_view key) {
  auto present = [&](const std::string& record) -> BackendResult<bool> {
    ASSIGN_OR_RETURN(auto found, table.get(record));
    return found.has_value();
  };
  // `owns` sees what follows the prefix and the walk ends at the first record it accepts; null
  // accepts the first record found.
  auto any_under = [&](const std::string& prefix, bool (*owns)(std::string_view)) -> BackendResult<bool> {
    bool found = false;
    RETURN_IF_ERROR(table.walk_prefix(prefix, [&](std::string& record, std::string&) {
      found = !owns || owns(std::string_view(record).substr(prefix.size()));
      return found ? Walk::Stop : Walk::Continue;
    }));
    return found;
  };
  ASSIGN_OR_RETURN(bool string_value, present(std::string(key)));
  if (string_value) return "string";
  ASSIGN_OR_RETURN(bool hash, any_under(hash_prefix(key), nullptr));
  if (hash) return "hash";
  ASSIGN_OR_RETURN(bool list, present(list_meta_key(key)));
  if (list) return "list";
  // "S:a:" also begins the records of a set named "a:b", so `is_set_rest` has to judge the rest of
  // each key.
  ASSIGN_OR_RETURN(bool set, any_under(set_prefix(key), is_set_rest));
  if (set) return "set";
  ASSIGN_OR_RETURN(bool stream, present(stream_meta_key(key)));
  if (stream) return "stream";
  return std::nullopt;
}

}  // namespace nuvrakv::backend
