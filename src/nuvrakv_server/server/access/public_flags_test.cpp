/*
 * Plays a slow reader against a change on one thread, by making the lookup before the change and
 * the fill after it, and checks the bound on the map's size.
 */
#include "src/nuvrakv_server/server/access/public_flags.h"

#include <gtest/gtest.h>

namespace nuvrakv::server {
namespace {

TEST(PublicFlags, AFillStartedBeforeAChangeIsDropped) {
  PublicFlags flags;
  const auto before = flags.find(3);
  EXPECT_FALSE(before.flag);
  flags.set(3, true);        // DATABASE.PUBLIC lands while the read was under way
  flags.fill(3, false, before.generation);
  EXPECT_EQ(flags.find(3).flag, true);

  const auto stale = flags.find(4);
  flags.forget_all();        // a write to DB0 by a data command
  flags.fill(4, true, stale.generation);
  EXPECT_FALSE(flags.find(4).flag);
  EXPECT_FALSE(flags.find(3).flag);

  const auto fresh = flags.find(4);
  flags.fill(4, false, fresh.generation);
  // A cached false differs from no entry, which would be an empty optional.
  EXPECT_EQ(flags.find(4).flag, false);
}

TEST(PublicFlags, StaysBounded) {
  PublicFlags flags;
  // Each fill uses the generation of its own lookup, so none is dropped as outdated.
  for (std::uint64_t db = 0; db < 100'000; ++db) flags.fill(db, false, flags.find(db).generation);
  std::size_t cached = 0;
  for (std::uint64_t db = 0; db < 100'000; ++db) cached += flags.find(db).flag.has_value();
  EXPECT_LE(cached, 4096u);
}

}  // namespace
}  // namespace nuvrakv::server
