#include <gtest/gtest.h>

#include <random>

#include "zelk/src/database_core.h"
#include "zelk/src/testing/database_fixture.h"
#include "zelk/src/testing/fault_injecting_storage.h"
#include "zelk/src/zelk.h"

namespace zelk {
namespace {

std::expected<DatabaseHandle, DatabaseOpenFailure> open_image(std::vector<std::uint8_t> image) {
  auto file = std::make_shared<testing::MemoryFile>();
  file->bytes = std::move(image);
  ASSIGN_OR_RETURN(auto core, open_database_storage(std::make_shared<testing::MemoryStorage>(std::move(file))));
  return DatabaseHandle(std::move(core));
}

// An image of a database after a few commits: taken while it is open
// (opening it runs repair) or after its clean close (no repair; the damage
// is met by reads and commits).
std::vector<std::uint8_t> database_image(bool closed) {
  auto file = std::make_shared<testing::MemoryFile>();
  std::vector<std::uint8_t> open_image;
  {
    auto core = open_database_storage(std::make_shared<testing::MemoryStorage>(file));
    EXPECT_TRUE(core);
    DatabaseHandle db(std::move(*core));
    for (int round = 0; round < 4; ++round) {
      testing::Pairs pairs;
      for (int i = 0; i < 400; ++i) pairs.emplace_back("k" + std::to_string(i), std::string(60 + round, 'v'));
      const auto durability = round % 2 ? CommitDurability::Durable : CommitDurability::NonDurable;
      EXPECT_TRUE(testing::write_pairs(db, pairs, durability));
    }
    open_image = file->snapshot();
  }
  return closed ? file->snapshot() : open_image;
}

constexpr std::size_t kFirstDataPage = 536576;

// Reads everything, ignoring the errors a damaged file may give.
void read_quietly(const DatabaseHandle& db) {
  auto txn = db.begin_read();
  if (!txn) return;
  auto table = txn->open_data_table();
  if (!table) return;
  (void)table->get("k7");
  auto range = table->iter();
  if (!range) return;
  for (auto entry = range->next(); entry && *entry; entry = range->next()) {
  }
}

// Opens `rounds` damaged copies of `image`, reading and committing in each
// one that opens; answers how many opened.
int open_damaged_copies(const std::vector<std::uint8_t>& image, std::mt19937& rng, int rounds) {
  int opened = 0;
  for (int round = 0; round < rounds; ++round) {
    auto damaged = image;
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int f = 0; f < flips; ++f) {
      // Damage the header (slots, layout) or the first data pages of region
      // 0, where the trees of this small database live. The flags byte is
      // spared: a cleared recovery_required cannot be told from a clean close.
      std::size_t at = rng() % 4 == 0 ? rng() % 320 : kFirstDataPage + rng() % (64 * 4096);
      if (at == 9) at = 10;
      damaged.at(at) ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    auto db = open_image(std::move(damaged));
    if (!db) continue;
    ++opened;
    read_quietly(*db);
    (void)testing::write_pairs(*db, {{"new", "value"}}, CommitDurability::Durable, {"k1"});
  }
  return opened;
}

// Damaged bytes give an error or a usable database on open, read, repair and
// commit; never a process abort or a bad access.
TEST(DamagedFile, RandomDamageNeverEndsTheProcess) {
  std::mt19937 rng(std::getenv("ZELK_DAMAGE_SEED") ? std::atoi(std::getenv("ZELK_DAMAGE_SEED")) : 7);
  const int rounds = std::getenv("ZELK_DAMAGE_ROUNDS") ? std::atoi(std::getenv("ZELK_DAMAGE_ROUNDS")) : 80;
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed file" : "crashed file");
    EXPECT_GT(open_damaged_copies(database_image(closed), rng, rounds), 0);
  }
}

}  // namespace
}  // namespace zelk
