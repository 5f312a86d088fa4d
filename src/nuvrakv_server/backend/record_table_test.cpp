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

// The one-descent writes answer what the read they replace answered, and a
// work taken back puts back what they changed, and only that.
TEST_F(RecordTableTest, UpdatesAnswerPresenceAndAreTakenBack) {
  ASSERT_TRUE(write([&](WriteTable& t) { return t.insert("held", "old"); }));
  auto answers = write([&](WriteTable& t) -> BackendResult<std::vector<bool>> {
    t.start_work(true);
    std::vector<bool> seen;
    ASSIGN_OR_RETURN(bool replaced, t.replace("held", "new"));
    seen.push_back(replaced);
    ASSIGN_OR_RETURN(bool added, t.insert_absent("held", "other"));
    seen.push_back(added);
    ASSIGN_OR_RETURN(bool fresh, t.insert_absent("fresh", "1"));
    seen.push_back(fresh);
    std::optional<std::string> old;
    ASSIGN_OR_RETURN(bool present, t.update("held", [&](std::optional<std::string_view> value) {
                       old = value;
                       return std::optional<std::string_view>();
                     }));
    seen.push_back(present);
    EXPECT_EQ(old, "new");
    EXPECT_TRUE(t.work_changed());
    ASSIGN_OR_RETURN(auto fresh_value, t.get("fresh"));
    EXPECT_EQ(fresh_value, "1");
    RETURN_IF_ERROR(t.undo_changes());
    ASSIGN_OR_RETURN(auto held, t.get("held"));
    EXPECT_EQ(held, "old");
    ASSIGN_OR_RETURN(auto gone, t.get("fresh"));
    EXPECT_EQ(gone, std::nullopt);
    return seen;
  });
  ASSERT_TRUE(answers) << answers.error().text();
  EXPECT_EQ(*answers, (std::vector<bool>{true, false, true, true}));
}

// A kept record is no change: a work that kept everything and failed
// leaves nothing to take back.
TEST_F(RecordTableTest, AKeptUpdateIsNoChange) {
  ASSERT_TRUE(write([&](WriteTable& t) { return t.insert("held", "v"); }));
  auto changed = write([&](WriteTable& t) -> BackendResult<bool> {
    t.start_work(false);
    ASSIGN_OR_RETURN(bool inserted, t.insert_absent("held", "w"));
    EXPECT_FALSE(inserted);
    return t.work_changed();
  });
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_FALSE(*changed);
}

}  // namespace
}  // namespace nuvrakv
