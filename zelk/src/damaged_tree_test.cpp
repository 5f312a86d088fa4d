#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "zelk/src/database_core.h"
#include "zelk/src/testing/database_fixture.h"
#include "zelk/src/testing/fault_injecting_storage.h"
#include "zelk/src/tree_store/page_store/bytes.h"
#include "zelk/src/tree_store/table_tree.h"
#include "zelk/src/zelk.h"

// Structure-aware damage to a database of three tree levels: every damaged
// copy either fails with an error or works, through open, reads, scans,
// commits and a reopen; nothing aborts, hangs or reads back wrong data.
// ZELK_DAMAGE_ROUNDS runs longer; ZELK_DAMAGE_CASE replays the one case
// whose seed a failure names.

namespace zelk {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kFirstDataPage = 536576;  // data page 0 of region 0
constexpr int kKeys = 1500;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Long keys keep branch pages narrow, so 1,500 pairs make three levels.
std::string key_of(int i) {
  char head[16];
  std::snprintf(head, sizeof head, "key%05d", i);
  return head + std::string(180, static_cast<char>('a' + i % 26));
}
std::string value_of(int i, int round) { return std::string(60 + round, static_cast<char>('A' + (i + round) % 26)); }

struct Image {
  std::vector<std::uint8_t> bytes;
  testing::Contents contents;  // what a sound read of the image returns
  bool closed = false;
};

// Four commits, durable and not, with updates and removals; the image is
// taken while the database is open (its open repairs) or after the close.
Image build_image(bool closed) {
  auto file = std::make_shared<testing::MemoryFile>();
  Image image{{}, {}, closed};
  std::vector<std::uint8_t> open_bytes;
  {
    auto core = open_database_storage(std::make_shared<testing::MemoryStorage>(file));
    EXPECT_TRUE(core);
    DatabaseHandle db(std::move(*core));
    for (int round = 0; round < 4; ++round) {
      testing::Pairs pairs;
      std::vector<std::string> removals;
      for (int i = round; i < kKeys; i += round + 1) pairs.emplace_back(key_of(i), value_of(i, round));
      for (int i = 7 * round; round > 0 && i < kKeys; i += 97) removals.push_back(key_of(i));
      const auto durability = round % 2 ? CommitDurability::NonDurable : CommitDurability::Durable;
      EXPECT_TRUE(testing::write_pairs(db, pairs, durability, removals));
    }
    image.contents = testing::read_all(db);
    open_bytes = file->snapshot();
  }
  image.bytes = closed ? file->snapshot() : std::move(open_bytes);
  return image;
}

// Page numbers (in region 0) of the live pages of the catalog and of "data".
struct TreePages {
  std::vector<std::size_t> all;
  std::vector<std::size_t> branches;
};

TreePages find_tree_pages(const std::vector<std::uint8_t>& bytes) {
  auto file = std::make_shared<testing::MemoryFile>();
  file->bytes = bytes;
  auto core = open_database_storage(std::make_shared<testing::MemoryStorage>(file));
  EXPECT_TRUE(core);
  const std::shared_ptr<PageStore> store = (*core)->store();
  TreePages pages;
  auto collect = [&](PageId root) {
    EXPECT_TRUE(visit_tree_pages(*store, root, [&](std::span<const PageId> path) {
      const PageId page = path.back();
      pages.all.push_back(page.index);
      auto read = store->read_page(page, ReadHint::Committed);
      if (read && read->bytes()[0] == 2) pages.branches.push_back(page.index);
    }));
  };
  const auto catalog_root = store->user_root();
  collect(catalog_root->root);
  auto catalog = TreeReader::make(catalog_root, ReadHint::Committed, store, kCatalogTypes);
  auto data = lookup_table_definition(*catalog, "data");
  EXPECT_TRUE(data && *data && (**data).root);
  collect((**data).root->root);
  return pages;
}

std::size_t offset_of(std::size_t page) { return kFirstDataPage + page * kPage; }

enum class Mutation { FlipBytes, Truncate, ZeroPage, CopyPage, SwapPages, RedirectChild, kCount };
constexpr const char* kMutationNames[] = {"flip", "truncate", "zero", "copy", "swap", "redirect"};

// Applies one mutation of `kind` and says what it did.
std::string mutate(std::vector<std::uint8_t>& bytes, const TreePages& pages, Mutation kind, std::mt19937_64& rng) {
  auto pick = [&](const std::vector<std::size_t>& from) { return from[rng() % from.size()]; };
  switch (kind) {
    case Mutation::FlipBytes: {
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        // The header's flags byte is spared: a cleared recovery_required
        // cannot be told from a clean close.
        std::size_t at = rng() % 5 == 0 ? rng() % 320 : offset_of(pick(pages.all)) + rng() % kPage;
        if (at == 9) at = 10;
        bytes.at(at) ^= static_cast<std::uint8_t>(1 + rng() % 255);
      }
      return "flipped " + std::to_string(flips) + " bytes";
    }
    case Mutation::Truncate: {
      const std::size_t len = rng() % 2 ? rng() % bytes.size() : offset_of(pick(pages.all));
      bytes.resize(len);
      return "truncated to " + std::to_string(len);
    }
    case Mutation::ZeroPage: {
      const std::size_t page = pick(pages.all);
      std::fill_n(bytes.begin() + offset_of(page), kPage, 0);
      return "zeroed page " + std::to_string(page);
    }
    case Mutation::CopyPage:
    case Mutation::SwapPages: {
      const std::size_t a = pick(pages.all), b = pick(pages.all);
      auto pa = bytes.begin() + offset_of(a), pb = bytes.begin() + offset_of(b);
      if (kind == Mutation::CopyPage) {
        std::copy_n(pa, kPage, pb);
      } else {
        std::swap_ranges(pa, pa + kPage, pb);
      }
      return std::string(kind == Mutation::CopyPage ? "copied page " : "swapped page ") + std::to_string(a) +
             (kind == Mutation::CopyPage ? " over " : " with ") + std::to_string(b);
    }
    case Mutation::RedirectChild: {
      if (pages.branches.empty()) return "no branch to redirect";
      const std::size_t branch = pick(pages.branches);
      const std::size_t at = offset_of(branch);
      const std::uint64_t n = le::u16(std::span(bytes).subspan(at), 2);
      const std::uint64_t i = rng() % (n + 1);
      // Another tree page, the branch itself, or a page that is not a tree page.
      const std::size_t roll = rng() % 4;
      const std::size_t target = roll == 0 ? branch : roll == 1 ? rng() % 400 : pick(pages.all);
      const std::uint64_t packed = PageId{0, static_cast<std::uint32_t>(target), 0}.to_packed();
      le::put_u64(std::span(bytes).subspan(at), 24 + 16 * n + 8 * i, packed);
      return "child " + std::to_string(i) + " of page " + std::to_string(branch) + " to page " + std::to_string(target);
    }
    case Mutation::kCount:
      break;
  }
  return "";
}

// Ends the process, naming the case, when one case runs past its limit: a
// hang is then a failure with a replayable seed, not a stuck test.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto started = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since_.load()));
            if (std::chrono::steady_clock::now() - started > limit) {
              std::fprintf(stderr, "damage case %llu ran past its time limit\n",
                           static_cast<unsigned long long>(case_.load()));
              std::abort();
            }
          }
        }) {
    begin(0);
  }
  void begin(std::uint64_t case_seed) {
    case_.store(case_seed);
    since_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }

 private:
  std::atomic<std::uint64_t> case_{0};
  std::atomic<std::chrono::steady_clock::rep> since_{0};
  std::jthread thread_;
};

struct Tally {
  std::map<std::string, int> outcomes;  // "<mutation> <outcome>" -> count
  int cases = 0;
};

std::expected<DatabaseHandle, DatabaseOpenFailure> open_file(const std::shared_ptr<testing::MemoryFile>& file) {
  ASSIGN_OR_RETURN(auto core, open_database_storage(std::make_shared<testing::MemoryStorage>(file)));
  return DatabaseHandle(std::move(core));
}

// Reads every entry, a range and some keys; an entry that a successful read
// returns must be the stored one (damage is an error, never other data).
void read_everything(const DatabaseHandle& db, const testing::Contents* expected) {
  auto txn = db.begin_read();
  if (!txn) return;
  auto table = txn->open_data_table();
  if (!table) return;
  for (int i = 0; i < kKeys; i += 53) {
    auto got = table->get(key_of(i));
    if (!expected || !got || !*got) continue;
    auto want = expected->find(key_of(i));
    ASSERT_TRUE(want != expected->end()) << "key " << i << " read back but never stored";
    EXPECT_EQ(**got, want->second) << "key " << i;
  }
  for (bool from_middle : {false, true}) {
    auto range = from_middle ? table->range_from(key_of(kKeys / 2)) : table->iter();
    if (!range) continue;
    for (auto entry = range->next(); entry && *entry; entry = range->next()) {
      if (!expected) continue;
      auto want = expected->find((*entry)->first);
      ASSERT_TRUE(want != expected->end()) << "a scan returned a key never stored";
      ASSERT_EQ((*entry)->second, want->second);
    }
  }
}

// Inserts, removes, reads and walks in a write transaction, then commits.
StorageResult<void> change_and_commit(const DatabaseHandle& db, int round, CommitDurability durability) {
  auto txn = db.begin_write();
  if (!txn) return std::unexpected(StorageFailure::corrupted(txn.error().text()));
  txn->set_durability(durability);
  auto table = txn->open_data_table();
  if (!table) return std::unexpected(StorageFailure::corrupted(table.error().text()));
  for (int i = round; i < kKeys; i += 71) {
    (void)table->insert(key_of(i), value_of(i, 10 + round));
    (void)table->remove(key_of(i + 13));
    (void)table->get(key_of(i + 5));
  }
  if (auto range = table->range_from(key_of(round * 100))) {
    for (int n = 0; n < 50; ++n) {
      auto entry = range->next();
      if (!entry || !*entry) break;
    }
  }
  table->close();
  return txn->commit();
}

std::string outcome_of(const StorageResult<void>& result) {
  if (result) return "committed";
  return result.error().is<StorageFailure::Corrupted>() ? "corruption" : "other-error";
}

void run_case(const Image& image, const TreePages& pages, std::uint64_t seed, Tally& tally) {
  std::mt19937_64 rng(seed);
  const auto kind = static_cast<Mutation>(rng() % static_cast<int>(Mutation::kCount));
  auto file = std::make_shared<testing::MemoryFile>();
  file->bytes = image.bytes;
  const std::string what = mutate(file->bytes, pages, kind, rng);
  SCOPED_TRACE("seed " + std::to_string(seed) + ": " + what);
  std::string outcome;
  {
    auto db = open_file(file);
    if (!db) {
      outcome = "refused";
    } else {
      read_everything(*db, image.closed ? &image.contents : nullptr);
      outcome = outcome_of(change_and_commit(*db, 1, CommitDurability::NonDurable)) + "/" +
                outcome_of(change_and_commit(*db, 2, CommitDurability::Durable));
      read_everything(*db, nullptr);
    }
  }
  // Whatever the commits left must open, or be refused, again.
  if (auto again = open_file(file)) read_everything(*again, nullptr);
  ++tally.cases;
  ++tally.outcomes[std::string(kMutationNames[static_cast<int>(kind)]) + " " + outcome];
}

// The failure a full scan meets, opening the range or on the way.
template <class Range>
StorageFailure first_scan_failure(Range range) {
  if (!range) return range.error();
  for (auto entry = range->next();; entry = range->next()) {
    if (!entry) return entry.error();
    if (!*entry) return StorageFailure::corrupted("(the scan ended without an error)");
  }
}

// A leaf copied over another live leaf of a closed file (no repair runs):
// the first read of the damaged page fails against its parent's checksum,
// and a write transaction that met it can only abort.
TEST(DamagedTree, CopiedPageIsFoundAtItsFirstReadAndPoisonsTheWriter) {
  const Image image = build_image(true);
  const TreePages pages = find_tree_pages(image.bytes);
  std::vector<std::size_t> leaves;
  for (std::size_t page : pages.all) {
    if (image.bytes[offset_of(page)] == 1) leaves.push_back(page);
  }
  // leaves[0] is the catalog's; the first leaf of "data" stays intact.
  ASSERT_GE(leaves.size(), 3u);
  auto file = std::make_shared<testing::MemoryFile>();
  file->bytes = image.bytes;
  std::copy_n(image.bytes.begin() + offset_of(leaves[1]), kPage, file->bytes.begin() + offset_of(leaves[2]));
  auto db = open_file(file);
  ASSERT_TRUE(db) << db.error().text();

  {
    auto txn = db->begin_read();
    auto table = txn->open_data_table();
    const StorageFailure failure = first_scan_failure(table->iter());
    EXPECT_TRUE(failure.is<StorageFailure::Corrupted>()) << failure.text();
    EXPECT_NE(failure.text().find("Checksum"), std::string::npos) << failure.text();
  }

  auto txn = db->begin_write();
  auto table = txn->open_data_table();
  ASSERT_TRUE(table->insert("a fresh key", "v"));
  const StorageFailure met = first_scan_failure(table->iter());
  EXPECT_TRUE(met.is<StorageFailure::Corrupted>()) << met.text();
  table->close();
  auto committed = txn->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().text(), met.text());
  auto reader = db->begin_read();
  EXPECT_FALSE(*reader->open_data_table()->get("a fresh key"));
}

TEST(DamagedTree, MutationsGiveErrorsNeverAbortsHangsOrWrongData) {
  const std::uint64_t seed = env_or("ZELK_DAMAGE_SEED", 1);
  const std::uint64_t rounds = env_or("ZELK_DAMAGE_ROUNDS", 150);
  Watchdog watchdog(std::chrono::seconds(env_or("ZELK_DAMAGE_CASE_SECONDS", 60)));
  Tally tally;
  const std::uint64_t only = env_or("ZELK_DAMAGE_CASE", 0);
  for (bool closed : {true, false}) {
    if (only && (only % 2 == 1) == closed) continue;
    const Image image = build_image(closed);
    const TreePages pages = find_tree_pages(image.bytes);
    ASSERT_GE(pages.branches.size(), 3u) << "the image has three levels";
    for (std::uint64_t r = 0; r < rounds; ++r) {
      const std::uint64_t case_seed = only ? only : seed * 2000006 + r * 2 + (closed ? 0 : 1);
      if (only && r > 0) break;
      watchdog.begin(case_seed);
      run_case(image, pages, case_seed, tally);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  std::printf("%d damaged copies:\n", tally.cases);
  for (const auto& [outcome, count] : tally.outcomes) std::printf("  %-40s %d\n", outcome.c_str(), count);
}

}  // namespace
}  // namespace zelk
