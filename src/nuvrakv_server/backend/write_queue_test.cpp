#include "src/nuvrakv_server/backend/write_queue.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "src/nuvrakv_server/backend/backend_internal.h"
#include "src/nuvrakv_server/testing/backend_fixture.h"

namespace nuvrakv {
namespace {

using backend::PendingWrite;
using backend::WriteTable;
using zelk::CommitDurability;

// The leader is whoever finds no batch running; the writes that queue behind
// it are woken done once their batch is finished. Writes that queued while
// a batch committed are left to the caller (the drain task), and once the
// queue is empty the next writer leads again.
TEST(WriteQueueTest, LeadersAndMembers) {
  backend::WriteQueue queue;
  Backend::WriteWork nothing = [](WriteTable&) -> BackendResult<void> { return {}; };
  PendingWrite first(nothing), second(nothing), third(nothing), fourth(nothing);
  asio::io_context io;
  std::map<const PendingWrite*, bool> joined;  // write -> told to lead
  auto join = [&](PendingWrite& write) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { joined[&write] = co_await queue.join(write); },
                   asio::detached);
    io.poll();
    io.restart();
  };
  join(first);
  join(second);
  EXPECT_EQ(joined, (std::map<const PendingWrite*, bool>{{&first, true}}));  // the second waits

  auto batch = queue.take();
  EXPECT_EQ(batch, (std::vector<PendingWrite*>{&first, &second}));
  join(third);  // arrives while the batch commits
  queue.wake(batch, &first);
  EXPECT_TRUE(queue.hand_off());
  io.poll();
  io.restart();
  EXPECT_EQ(joined, (std::map<const PendingWrite*, bool>{{&first, true}, {&second, false}}));

  batch = queue.take();
  EXPECT_EQ(batch, (std::vector<PendingWrite*>{&third}));
  EXPECT_FALSE(queue.hand_off());
  queue.wake(batch, nullptr);
  join(fourth);
  EXPECT_EQ(joined, (std::map<const PendingWrite*, bool>{{&first, true}, {&second, false}, {&third, false},
                                                         {&fourth, true}}));
}

class CommitBatchTest : public ::testing::Test {
 protected:
  // Commits one batch of `works` and answers each result's text ("" for
  // success).
  std::vector<std::string> commit(std::vector<Backend::WriteWork> works,
                                  CommitDurability durability = CommitDurability::NonDurable) {
    std::vector<PendingWrite> writes;
    writes.reserve(works.size());
    for (auto& work : works) writes.emplace_back(work);
    std::vector<PendingWrite*> batch;
    for (auto& write : writes) batch.push_back(&write);
    non_durable_ = commit_batch(shared_, **shared_.db.try_write(), durability, batch);
    std::vector<std::string> results;
    for (auto& write : writes) results.push_back(write.result ? "" : write.result.error().text());
    return results;
  }
  zelk::testing::Contents durable_image() { return testing::crash_image(path_, dir_.path() / "crash.zelk"); }
  zelk::testing::Contents contents() { return zelk::testing::read_all(*(*shared_.db.try_read())->handle); }

  zelk::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "db1.zelk";
  Backend::Shared shared_{path_, {}, nullptr, zelk::testing::open_or_die(path_.string())};
  bool non_durable_ = false;
};

Backend::WriteWork insert(std::string key, std::string value) {
  return [=](WriteTable& t) { return t.insert(key, value); };
}

// Changes some records, then fails: its changes must go, and no other's.
Backend::WriteWork change_then_fail(std::string changed, std::string removed) {
  return [=](WriteTable& t) -> BackendResult<void> {
    RETURN_IF_ERROR(t.insert(changed, "from the failed work"));
    RETURN_IF_ERROR(t.insert("fresh-from-failed", "x"));
    ASSIGN_OR_RETURN(bool was_there, t.remove(removed));
    if (!was_there) return std::unexpected(BackendError::message("expected " + removed));
    // A second change of one key is taken back to the value before the first.
    RETURN_IF_ERROR(t.insert(changed, "twice"));
    return std::unexpected(BackendError::message("refused"));
  };
}

TEST_F(CommitBatchTest, AFailingWorkLeavesNoTraceAndTheOthersCommitInOrder) {
  std::vector<Backend::WriteWork> first;
  first.push_back(insert("old", "1"));
  ASSERT_EQ(commit(std::move(first)), std::vector<std::string>{""});
  std::vector<Backend::WriteWork> works;
  works.push_back(insert("a", "first"));
  works.push_back(change_then_fail("a", "old"));
  works.push_back(change_then_fail("b", "old"));
  // Sees what the works before it left: "a" as the first one wrote it.
  works.push_back([](WriteTable& t) -> BackendResult<void> {
    ASSIGN_OR_RETURN(auto a, t.get("a"));
    ASSIGN_OR_RETURN(bool old, t.contains("old"));
    return t.insert("seen", a.value_or("none") + (old ? "+old" : ""));
  });
  // A refusal of the engine is one work's failure too.
  works.push_back([](WriteTable& t) -> BackendResult<void> {
    RETURN_IF_ERROR(t.insert("c", "kept?"));
    return t.insert("bad", std::string("\xff", 1));
  });
  auto results = commit(std::move(works));
  EXPECT_EQ(results[0], "");
  EXPECT_EQ(results[1], "refused");
  EXPECT_EQ(results[2], "refused");
  EXPECT_EQ(results[3], "");
  EXPECT_NE(results[4], "");
  EXPECT_TRUE(non_durable_);
  EXPECT_EQ(contents(), (zelk::testing::Contents{{"a", "first"}, {"old", "1"}, {"seen", "first+old"}}));
}

TEST_F(CommitBatchTest, ABatchIsCommittedWithTheDurabilityAskedFor) {
  std::vector<Backend::WriteWork> works;
  works.push_back(insert("a", "1"));
  works.push_back(insert("b", "2"));
  commit(std::move(works), CommitDurability::NonDurable);
  EXPECT_TRUE(non_durable_);
  EXPECT_TRUE(durable_image().empty());
  works.clear();
  works.push_back(insert("c", "3"));
  works.push_back(insert("d", "4"));
  commit(std::move(works), CommitDurability::Durable);
  EXPECT_FALSE(non_durable_);
  EXPECT_EQ(durable_image(), (zelk::testing::Contents{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));
}

TEST_F(CommitBatchTest, ABatchWhoseWorksAllFailCommitsNothing) {
  std::vector<Backend::WriteWork> works;
  works.push_back(change_then_fail("a", "missing"));
  works.push_back(change_then_fail("b", "missing"));
  EXPECT_EQ(commit(std::move(works)), (std::vector<std::string>{"expected missing", "expected missing"}));
  EXPECT_FALSE(non_durable_);
  EXPECT_TRUE(contents().empty());
  // A closed database fails every write of the batch.
  {
    auto slot = shared_.db.try_write();
    (*slot)->handle.reset();
    (*slot)->closed = true;
  }
  works.clear();
  works.push_back(insert("a", "1"));
  works.push_back(insert("b", "1"));
  EXPECT_EQ(commit(std::move(works)), (std::vector<std::string>{"database is closed", "database is closed"}));
}

// Many writers at once on one database: every command atomic, each
// writer's own order kept, and a failing write beside them changes nothing.
TEST(GroupCommitTest, ConcurrentWritersKeepAtomicityAndOrder) {
  zelk::testing::TempDir dir;
  DataStore db = testing::open_backend_or_die(dir.path() / "db1.zelk");
  ASSERT_TRUE(testing::run(db.set("text", "not a number")));
  testing::run_in_parallel(8, [&](int task) -> asio::awaitable<void> {
    const std::string me = std::to_string(task);
    for (int i = 0; i < 500; ++i) {
      EXPECT_TRUE(co_await db.incr_by("counter", 1));
      std::vector<std::string> element(1, me + ":" + std::to_string(i));
      EXPECT_TRUE(co_await db.rpush("list", std::move(element)));
      auto refused = co_await db.incr_by("text", 1);
      EXPECT_EQ(refused ? "no error" : refused.error().text(), "invalid integer value for key 'text': 'not a number'");
    }
  }, 8);
  EXPECT_EQ(testing::run(db.get("counter")).value(), "4000");
  EXPECT_EQ(testing::run(db.get("text")).value(), "not a number");
  auto list = testing::run(db.lrange("list", 0, -1)).value();
  ASSERT_EQ(list.size(), 4000u);
  std::map<std::string, int> next;
  for (const auto& element : list) {
    const auto colon = element.find(':');
    EXPECT_EQ(std::stoi(element.substr(colon + 1)), next[element.substr(0, colon)]++) << element;
  }
}

}  // namespace
}  // namespace nuvrakv
