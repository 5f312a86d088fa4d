#include <gtest/gtest.h>

#include "common/try.h"
#include "src/nuvrakv_server/backend/key_layout.h"
#include "src/nuvrakv_server/backend/records.h"
#include "src/nuvrakv_server/testing/backend_fixture.h"

namespace nuvrakv {
namespace {

using backend::WriteTable;
using testing::run;

class RecordTableTest : public ::testing::Test {
 protected:
  template <class F>
  auto write(F work) {
    return run(testing::raw_backend(db_).write(std::move(work)));
  }

  zelk::testing::TempDir dir_;
  DataStore db_ = testing::open_backend_or_die(dir_.path() / "db1.zelk");
};

// A write transaction looks for deadlines once; what it stores itself
// afterwards must still count, or a string stored over a deadline set in
// the same transaction would keep it.
TEST_F(RecordTableTest, AWriteSeesTheDeadlinesItStoresItself) {
  struct Case {
    const char* name;
    bool deadline_before;  // committed before the transaction
  };
  for (const Case& c : {Case{"none before", false}, Case{"one before", true}}) {
    SCOPED_TRACE(c.name);
    if (c.deadline_before) {
      ASSERT_TRUE(write([&](WriteTable& t) { return t.insert(backend::expiry_key("other"), "99999999999999"); }));
    }
    auto deadline = write([&](WriteTable& t) -> BackendResult<std::optional<std::uint64_t>> {
      EXPECT_EQ(t.holds_no_deadlines(), !c.deadline_before);
      RETURN_IF_ERROR(t.insert(backend::expiry_key("k"), "99999999999999"));
      EXPECT_FALSE(t.holds_no_deadlines());
      RETURN_IF_ERROR(backend::store_string(t, "k", "v"));
      return backend::read_deadline(t, "k");
    });
    ASSERT_TRUE(deadline) << deadline.error().text();
    EXPECT_EQ(*deadline, std::nullopt);
  }
}

// A work taken back may have stored a deadline the table counted: the
// look is made again.
TEST_F(RecordTableTest, ATakenBackWorkLeavesNoDeadlineBehindInTheCount) {
  auto holds_none = write([&](WriteTable& t) -> BackendResult<bool> {
    EXPECT_TRUE(t.holds_no_deadlines());
    t.start_work(true);
    RETURN_IF_ERROR(t.insert(backend::expiry_key("k"), "99999999999999"));
    EXPECT_FALSE(t.holds_no_deadlines());
    RETURN_IF_ERROR(t.undo_changes());
    return t.holds_no_deadlines();
  });
  ASSERT_TRUE(holds_none) << holds_none.error().text();
  EXPECT_TRUE(*holds_none);
}

}  // namespace
}  // namespace nuvrakv
