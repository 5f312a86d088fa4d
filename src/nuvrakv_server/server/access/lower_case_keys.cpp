/*
 * Brings the public keys stored in DB0 to their canonical lower-case text, first in the two key
 * sets and then in the access lists of the database records. Each step reads what is stored, picks
 * the entries that differ from their canonical form and writes just those, so a run over converted
 * data writes nothing. The first failure ends the run with its text; changes made before it stay,
 * and a later run picks up the rest.
 */
#include "src/nuvrakv_server/server/access/lower_case_keys.h"

#include <array>
#include <utility>
#include <vector>

#include "src/nuvrakv_server/server/access/access_checks.h"
#include "src/nuvrakv_server/server/access/db0_access.h"
#include "src/nuvrakv_server/server/access/ed25519.h"
#include "src/nuvrakv_server/logging/logging.h"

namespace nuvrakv::server {
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::array<std::string_view, 2> key_sets = {admins_key, users_key};

// A right's place in the order admin, write, read; a word that is none of
// them comes last.
int right_rank(std::string_view word) {
  auto permission = parse_permission(word);
  // Adding 1 keeps 0 free for unknown words. The ranks follow the enumerators' values, which must
  // therefore rise from read over write to admin.
  return permission ? static_cast<int>(*permission) + 1 : 0;
}

// Adds each member's lower-case form before it removes the old one, so a
// stop in between leaves both, which the next start finishes.
asio::awaitable<std::expected<std::size_t, std::string>> lower_case_members(DataStore& db0,
                                                                             std::string_view set) {
  auto members = co_await db0.smembers(std::string(set));
  if (!members) co_return Failure(members.error().text());
  std::vector<std::string> old_forms;
  std::vector<std::string> new_forms;
  for (const std::string& member : *members) {
    std::string canonical = canonical_key_text(member);
    if (canonical == member) continue;
    old_forms.push_back(member);
    new_forms.push_back(std::move(canonical));
  }
  if (old_forms.empty()) co_return 0;
  auto added = co_await db0.sadd(std::string(set), std::move(new_forms));
  if (!added) co_return Failure(added.error().text());
  auto removed = co_await db0.srem(std::string(set), old_forms);
  if (!removed) co_return Failure(removed.error().text());
  // Counts old forms, so two spellings of one key that end as a single member count as 2.
  co_return old_forms.size();
}

asio::awaitable<std::expected<std::size_t, std::string>> lower_case_records(DataStore& db0) {
  auto keys = co_await db0.keys(std::string(database_record_pattern));
  if (!keys) co_return Failure(keys.error().text());
  std::size_t rewritten = 0;
  for (const std::string& key : *keys) {
    auto text = co_await db0.get(key);
    if (!text) co_return Failure(text.error().text());
    // The key was listed but has no value by now, for instance because the record was deleted in
    // between.
    if (!*text) continue;
    auto record = DatabaseMetadata::from_json(**text);
    // A record that does not parse is left as it is, and one without upper-case keys is not
    // written back.
    if (!record || !lower_case_acl(*record)) continue;
    auto written = co_await db0.set(key, record->to_json());
    if (!written) co_return Failure(written.error().text());
    ++rewritten;
  }
  co_return rewritten;
}

}  // namespace

bool lower_case_acl(DatabaseMetadata& record) {
  // Moved entries wait here until the loop is done, so that the map gains no entries while it is
  // being walked.
  std::vector<std::pair<AclIdentity, std::string>> moved;
  for (auto entry = record.acl.begin(); entry != record.acl.end();) {
    std::string canonical = canonical_key_text(entry->first);
    if (canonical == entry->first) {
      ++entry;
      continue;
    }
    moved.emplace_back(std::move(canonical), std::move(entry->second));
    entry = record.acl.erase(entry);
  }
  for (auto& [identity, word] : moved) {
    // `word` is copied here and stays usable for the comparison below. If "AB" held admin and "ab"
    // holds read, nothing is inserted, admin ranks higher and "ab" ends with admin; on equal ranks
    // the stored word stays.
    auto [slot, inserted] = record.acl.try_emplace(identity, word);
    if (!inserted && right_rank(word) > right_rank(slot->second)) slot->second = std::move(word);
  }
  // Also true when a moved right lost to the one already there, since the old key is gone and the
  // record must be written.
  return !moved.empty();
}

asio::awaitable<std::expected<void, std::string>> lower_case_stored_keys(DataStore& db0) {
  std::size_t moved = 0;
  for (const std::string_view set : key_sets) {
    auto members = co_await lower_case_members(db0, set);
    if (!members) co_return Failure(members.error());
    moved += *members;
  }
  auto records = co_await lower_case_records(db0);
  if (!records) co_return Failure(records.error());
  if (moved > 0 || *records > 0) {
    logging::info(logging::kServerTarget, "Rewrote {} public key(s) and {} database record(s) in lower case", moved,
                  *records);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace nuvrakv::server
