#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdlib>
#include <random>
#include <span>
#include <string>

#include "zelk/src/database_core.h"
#include "zelk/src/repair.h"
#include "zelk/src/testing/database_fixture.h"
#include "zelk/src/testing/power_loss_storage.h"
#include "zelk/src/tree_store/page_store/header.h"
#include "zelk/src/zelk.h"

namespace zelk {
namespace {

using testing::Contents;
using testing::PowerLossFile;
using Rng = std::mt19937_64;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

std::uint64_t pick(Rng& rng, std::uint64_t lo, std::uint64_t hi) {
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
}

// A stored value is `length` copies of `fill`; the model keeps only that
// recipe, so that copying a model state stays cheap.
struct Value {
  std::uint32_t length = 0;
  char fill = 0;
  std::string text() const { return std::string(length, fill); }
  friend bool operator==(const Value& a, const Value& b) {
    return a.length == b.length && (a.length == 0 || a.fill == b.fill);
  }
};
using Model = std::map<std::string, Value>;

// Mostly small values, some spanning several pages.
Value random_value(Rng& rng) {
  const std::uint64_t length = pick(rng, 0, 9) == 0 ? pick(rng, 2000, 12000) : pick(rng, 0, 120);
  return {static_cast<std::uint32_t>(length), static_cast<char>('a' + pick(rng, 0, 25))};
}

// What the table holds, as a model; a value that no recipe makes gets a fill
// of zero, which no model value has.
Model model_of(const Contents& contents) {
  Model model;
  for (const auto& [key, text] : contents) {
    const bool uniform = !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) { return c == text[0]; });
    model[key] = {static_cast<std::uint32_t>(text.size()), text.empty() ? 'a' : uniform ? text[0] : '\0'};
  }
  return model;
}

std::expected<DatabaseHandle, DatabaseOpenFailure> open_on(const std::shared_ptr<PowerLossFile>& file) {
  ASSIGN_OR_RETURN(auto core, open_database_storage(std::make_shared<testing::PowerLossStorage>(file)));
  return DatabaseHandle(std::move(core));
}

// The states a reopen may show: every commit from the last durable one that
// completed (`states[durable]`) to the last one started (`states.back()`).
struct CommitWindow {
  std::vector<Model> states;
  std::size_t durable = 0;

  void started(Model state) { states.push_back(std::move(state)); }
  void made_durable() { durable = states.size() - 1; }
};

// A failure is expected only once the power has gone; any other is a fault
// of the engine.
template <class Failure>
void expect_power_lost(PowerLossFile& file, const Failure& failure) {
  EXPECT_TRUE(file.power_lost()) << "failure without a power loss: " << failure.text();
}

// The handle opened on `file`, or nothing once the power has gone.
std::optional<DatabaseHandle> open_live(const std::shared_ptr<PowerLossFile>& file) {
  auto db = open_on(file);
  if (!db) {
    expect_power_lost(*file, db.error());
    return std::nullopt;
  }
  return std::move(*db);
}

CommitDurability random_durability(Rng& rng) {
  switch (pick(rng, 0, 5)) {
    case 0: return CommitDurability::DurableRelaxed;
    case 1: return CommitDurability::Durable;
    case 2: return CommitDurability::DurableTwoPhase;
    default: return CommitDurability::NonDurable;
  }
}

// One write transaction of random inserts, replaces and deletes; committed
// with a random durability, or now and then aborted. False when the power
// went (or the engine failed) and the life ends.
bool random_transaction(const DatabaseHandle& db, PowerLossFile& file, CommitWindow& window, Rng& rng) {
  auto txn = db.begin_write();
  if (!txn) { expect_power_lost(file, txn.error()); return false; }
  const CommitDurability durability = random_durability(rng);
  txn->set_durability(durability);
  auto table = txn->open_data_table();
  if (!table) { expect_power_lost(file, table.error()); return false; }
  Model next = window.states.back();
  const std::uint64_t ops = pick(rng, 1, 24);
  for (std::uint64_t i = 0; i < ops; ++i) {
    const std::string key = "key" + std::to_string(pick(rng, 0, 299));
    if (pick(rng, 0, 3) == 0) {
      auto removed = table->remove(key);
      if (!removed) { expect_power_lost(file, removed.error()); return false; }
      EXPECT_EQ(*removed, next.erase(key) == 1) << key;
    } else {
      const Value value = random_value(rng);
      auto inserted = table->insert(key, value.text());
      if (!inserted) { expect_power_lost(file, inserted.error()); return false; }
      next[key] = value;
    }
  }
  table->close();
  if (pick(rng, 0, 9) == 0) {
    auto aborted = txn->abort();
    if (!aborted) expect_power_lost(file, aborted.error());
    return aborted.has_value();
  }
  window.started(std::move(next));
  auto committed = txn->commit();
  if (!committed) { expect_power_lost(file, committed.error()); return false; }
  if (durability != CommitDurability::NonDurable) window.made_durable();
  return true;
}

// Runs a random workload on `file` (which starts at `state`) until the power
// goes or the workload ends; a clean close now and then, and maybe at the end.
CommitWindow live(const std::shared_ptr<PowerLossFile>& file, const Model& state, Rng& rng) {
  CommitWindow window;
  window.started(state);
  auto db = open_live(file);
  const std::uint64_t transactions = pick(rng, 1, 40);
  for (std::uint64_t t = 0; t < transactions && db; ++t) {
    if (pick(rng, 0, 14) == 0) {
      db.reset();
      if (file->power_lost()) return window;
      window.made_durable();
      db = open_live(file);
      if (!db) return window;
    }
    if (!random_transaction(*db, *file, window, rng)) return window;
  }
  if (db && pick(rng, 0, 1) == 0) {
    db.reset();
    if (!file->power_lost()) window.made_durable();
  }
  return window;
}

bool page_in_use(const BuddyAllocator& allocator, std::uint32_t page) {
  for (std::uint8_t order = 0; order <= allocator.max_order(); ++order) {
    if (allocator.is_free(page >> order, order)) return false;
  }
  return true;
}

// The allocation state of the open store marks exactly the pages that the
// engine's own repair marks when it rebuilds the state from a copy of the
// file: every page reachable from the latest commit or awaiting release (a
// page listed twice fails the repair) and nothing else.
void expect_every_page_accounted(const DatabaseHandle& db, PowerLossFile& file) {
  const auto& store = db.core().store();
  const Allocators actual = store->allocators_copy();
  auto copy = std::make_shared<PowerLossFile>(file.contents());
  StoreFactory scratch_store = [&](const DatabaseHeader& header) {
    auto cached = std::make_unique<CachedPageFile>(std::make_unique<testing::PowerLossStorage>(copy), kPageSize,
                                                   kReadCacheBytes, kWriteBufferBytes);
    return std::make_shared<PageStore>(PageStore::Settings{std::move(cached), header, Allocators::make(header.layout()),
                                                           true, store->format_version()});
  };
  auto scratch = scratch_store(store->header_copy());
  auto repaired = repair(scratch, scratch_store, {});
  ASSERT_TRUE(repaired) << "repair of a copy: " << repaired.error().text();
  const Allocators expected = scratch->allocators_copy();
  ASSERT_EQ(actual.region_allocators.size(), expected.region_allocators.size());
  int reported = 0;
  for (std::size_t r = 0; r < expected.region_allocators.size(); ++r) {
    const BuddyAllocator& a = actual.region_allocators[r];
    const BuddyAllocator& e = expected.region_allocators[r];
    ASSERT_EQ(a.len(), e.len()) << "region " << r;
    for (std::uint32_t page = 0; page < e.len() && reported < 5; ++page) {
      if (page_in_use(a, page) == page_in_use(e, page)) continue;
      ++reported;
      ADD_FAILURE() << "region " << r << " page " << page
                    << (page_in_use(a, page) ? ": allocated but neither reachable nor awaiting release"
                                             : ": reachable or awaiting release but free");
    }
  }
}

// What a failing reopen started from.
std::string header_summary(PowerLossFile& file) {
  auto length = file.byte_length();
  auto bytes = file.read_at(0, std::min<std::uint64_t>(length.value_or(0), DatabaseHeader::kSize));
  if (!length || !bytes) return "unreadable";
  auto header = DatabaseHeader::from_bytes(*bytes);
  if (!header) return std::to_string(*length) + " bytes, header: " + header.error().text();
  return std::to_string(*length) + " bytes, layout " + std::to_string(header->layout().len()) +
         ", recovery_required " + std::to_string(header->recovery_required) + ", two-phase " +
         std::to_string(header->two_phase_commit) + ", primary transaction " +
         std::to_string(header->primary().transaction_id) + ", other " +
         std::to_string(header->slots[1 - header->primary_slot].transaction_id);
}

// Open, contents in the window, trees, page accounting; then a further
// durable write and a clean close. Returns the state the file then holds.
void expect_sound_reopen(const char* after, const std::shared_ptr<PowerLossFile>& file, const CommitWindow& window,
                         Rng& rng, Model& state) {
  SCOPED_TRACE(::testing::Message() << after << "; the file before: " << header_summary(*file));
  std::optional<DatabaseHandle> db;
  {
    auto opened = open_on(file);
    ASSERT_TRUE(opened) << "reopen: " << opened.error().text();
    db.emplace(std::move(*opened));
  }
  state = model_of(testing::read_all(*db));
  bool found = false;
  for (std::size_t i = window.durable; i < window.states.size() && !found; ++i) found = window.states[i] == state;
  ASSERT_TRUE(found) << "contents (" << state.size() << " keys) match no commit from the last durable one ("
                     << window.durable << ") to the last started (" << window.states.size() - 1 << ")";
  auto intact = verify_latest_roots(db->core().store());
  ASSERT_TRUE(intact && *intact) << (intact ? "a tree fails its checksums" : intact.error().text());
  expect_every_page_accounted(*db, *file);
  const std::string key = "key" + std::to_string(pick(rng, 0, 299));
  const Value value = random_value(rng);
  auto written = testing::write_pairs(*db, {{key, value.text()}}, CommitDurability::Durable);
  ASSERT_TRUE(written) << "write after reopen: " << written.error().text();
  state[key] = value;
  db.reset();  // the clean close
  ASSERT_FALSE(file->power_lost());
}

// Opens what survived with the power going again early, inside the open's
// repair or its first commit, and returns what that second loss leaves.
std::vector<std::uint8_t> interrupted_open(std::vector<std::uint8_t> image, Rng& rng) {
  auto file = std::make_shared<PowerLossFile>(std::move(image));
  file->lose_power_at(pick(rng, 1, 24));
  if (auto db = open_on(file); !db) expect_power_lost(*file, db.error());
  return file->lose_power(rng);
}

// A round: from an empty file, a few lives that each end in a power loss at
// a random write or sync, each followed by a checked reopen of what survived.
// With `interrupt_reopens`, one or two opens of the survivor lose the power
// again first; their draws come from a second generator, so the seeds of
// plain rounds keep replaying the same rounds.
void run_round(std::uint64_t seed, bool interrupt_reopens) {
  SCOPED_TRACE(::testing::Message() << "power-loss round seed " << seed << " (replay: ZELK_POWER_LOSS_SEED=" << seed
                                    << " ZELK_POWER_LOSS_ROUNDS=1)");
  Rng rng(seed);
  Rng interruptions(~seed);
  std::vector<std::uint8_t> image;
  Model state;
  const std::uint64_t lives = pick(rng, 1, 3);
  for (std::uint64_t life = 0; life < lives; ++life) {
    auto file = std::make_shared<PowerLossFile>(image);
    file->lose_power_at(pick(rng, 1, 400));
    const CommitWindow window = live(file, state, rng);
    if (::testing::Test::HasFailure()) return;
    std::vector<std::uint8_t> survived = file->lose_power(rng);
    for (std::uint64_t i = interrupt_reopens ? pick(interruptions, 1, 2) : 0; i > 0; --i) {
      survived = interrupted_open(std::move(survived), interruptions);
      if (::testing::Test::HasFailure()) return;
    }
    auto survivor = std::make_shared<PowerLossFile>(std::move(survived));
    expect_sound_reopen("reopen after the power loss", survivor, window, rng, state);
    if (::testing::Test::HasFailure()) return;
    // The clean close's saved allocator state is loaded, not rebuilt: check it too.
    CommitWindow closed;
    closed.started(state);
    auto reopened = std::make_shared<PowerLossFile>(survivor->lose_power(rng));
    expect_sound_reopen("reopen after the clean close", reopened, closed, rng, state);
    if (::testing::Test::HasFailure()) return;
    image = reopened->lose_power(rng);
  }
}

// ZELK_POWER_LOSS_ROUNDS rounds (else `default_rounds`) from seed
// ZELK_POWER_LOSS_SEED (else 1), after `regression_seeds`.
void run_rounds(bool interrupt_reopens, std::uint64_t default_rounds, std::span<const std::uint64_t> regression_seeds) {
  const std::uint64_t rounds = env_or("ZELK_POWER_LOSS_ROUNDS", default_rounds);
  const std::uint64_t first_seed = env_or("ZELK_POWER_LOSS_SEED", 1);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t seed : regression_seeds) run_round(seed, interrupt_reopens);
  for (std::uint64_t i = 0; i < rounds && !::testing::Test::HasFailure(); ++i) {
    run_round(first_seed + i, interrupt_reopens);
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("power-loss rounds from seed %llu: %llu in %.1f s\n", static_cast<unsigned long long>(first_seed),
              static_cast<unsigned long long>(rounds), seconds);
}

// Seeds that found faults, replayed every run: 13, loading a saved
// allocator state leaked the region-tracker page; 68, a header naming a grown
// layout reached the disk before the growth did, and the open refused it.
constexpr std::uint64_t kRegressionSeeds[] = {13, 68};

TEST(PowerLoss, RandomRoundsReopenAtACommitInTheDurabilityWindow) { run_rounds(false, 200, kRegressionSeeds); }

// Seed 2 found that the end of a repair could mark the file closed before
// the rebuilt region headers were synced; seed 356, that the commit after a
// repair could shrink the file while its header said it was closed.
constexpr std::uint64_t kInterruptedRegressionSeeds[] = {2, 356};

// Power lost again while the open repairs what the first loss left.
TEST(PowerLoss, InterruptedRepairsStillReopenInTheDurabilityWindow) {
  run_rounds(true, 80, kInterruptedRegressionSeeds);
}

// A power loss keeps, drops or tears each unsynced write (a torn one keeps a
// prefix of whole sectors; the rest of the extent it added reads zero), and
// never touches what a sync made durable.
TEST(PowerLoss, UnsyncedWritesAreKeptDroppedOrTornAtSectorBoundaries) {
  const std::vector<std::uint8_t> synced(4096, 's');
  int kept = 0, dropped = 0, torn = 0;
  for (std::uint64_t seed = 1; seed <= 64; ++seed) {
    PowerLossFile file;
    ASSERT_TRUE(file.write_at(0, synced));
    ASSERT_TRUE(file.sync());
    ASSERT_TRUE(file.write_at(4096, std::vector<std::uint8_t>(4096, 'u')));
    Rng rng(seed);
    const auto image = file.lose_power(rng);
    ASSERT_TRUE(std::equal(synced.begin(), synced.end(), image.begin()));
    ASSERT_TRUE(image.size() == 4096 || image.size() == 8192) << image.size();
    const auto tail = std::span(image).subspan(4096);
    const auto written = static_cast<std::size_t>(
        std::find_if(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 'u'; }) - tail.begin());
    ASSERT_EQ(written % testing::kSectorBytes, 0u);
    ASSERT_TRUE(std::all_of(tail.begin() + written, tail.end(), [](std::uint8_t b) { return b == 0; }));
    kept += written == 4096;
    dropped += tail.empty();
    torn += !tail.empty() && written < 4096;
    EXPECT_FALSE(file.write_at(0, synced)) << "no write after the power is gone";
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(dropped, 0);
  EXPECT_GT(torn, 0);
}

}  // namespace
}  // namespace zelk
