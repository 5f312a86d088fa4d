/*
 * Runs the transaction rules of the database against a file in a temporary directory: one writer
 * at a time, readers bound to their snapshot, what each durability level leaves on disk, and how
 * closing treats transactions that are still open. The tests change data through write_pairs or an
 * explicit write transaction, then check it through read_all, or through the header bytes read
 * straight from the file. Order matters within a test: a table is closed before its transaction
 * commits, and a reader is taken before the commits it must not see. Tests with a second thread
 * order their steps with atomic flags and joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "zelk/src/database_core.h"
#include "zelk/src/testing/database_fixture.h"
#include "zelk/src/tree_store/page_store/header.h"
#include "zelk/src/zelk.h"

namespace zelk {
namespace {

using testing::Contents;
using testing::read_all;
using testing::TempDir;
using testing::write_pairs;

class TransactionSemantics : public ::testing::Test {
 protected:
  // Must stay the first member: path is built from it and db from path, and destruction in reverse
  // order drops the handle before the directory object.
  TempDir dir;
  std::string path = dir.file("db1.zelk");
  DatabaseHandle db = testing::open_or_die(path);
};

// The flag is set only once the second begin_write has returned, so false after the pause shows it
// waiting, and true after the join shows that the first commit let it through.
TEST_F(TransactionSemantics, SecondWriterWaitsUntilTheFirstAndItsTablesAreGone) {
  auto first = db.begin_write();
  ASSERT_TRUE(first);
  auto table = first->open_data_table();
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->insert("a", "1"));
  std::atomic<bool> second_began{false};
  std::thread waiter([&] {
    // This transaction ends uncommitted with the lambda, so the final read expects the first
    // writer's pair alone.
    auto txn = db.begin_write();
    EXPECT_TRUE(txn);
    second_began = true;
  });
  // Gives the waiter time to reach begin_write. A waiter that starts late leaves the flag false
  // too, so slow scheduling cannot fail the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_began.load());
  table->close();
  ASSERT_TRUE(first->commit());
  waiter.join();
  EXPECT_TRUE(second_began.load());
  EXPECT_EQ(read_all(db), (Contents{{"a", "1"}}));
}

TEST_F(TransactionSemantics, ReadersKeepTheirSnapshotWhileAWriterCommits) {
  ASSERT_TRUE(write_pairs(db, {{"k", "old"}}, CommitDurability::Durable));
  auto reader = db.begin_read();
  ASSERT_TRUE(reader);
  // The table is opened before the two commits but read only after them, so "old" can come only
  // from the snapshot and not from an earlier read.
  auto before = reader->open_data_table();
  ASSERT_TRUE(before);
  for (auto durability : {CommitDurability::NonDurable, CommitDurability::Durable}) {
    ASSERT_TRUE(write_pairs(db, {{"k", "new"}, {"other", "x"}}, durability));
  }
  EXPECT_EQ(read_all(*before), (Contents{{"k", "old"}}));
  EXPECT_EQ(read_all(db), (Contents{{"k", "new"}, {"other", "x"}}));
}

// A walk holds its snapshot after its table and transaction are gone, while
// later commits free and reuse the pages of older snapshots; a read
// transaction holds its snapshot past the close of its handle, and the file
// closes when the reader goes.
TEST_F(TransactionSemantics, WalksAndReadersOutliveTheirTransactionAndHandle) {
  // Each round writes the same 400 keys with 300-byte values of one letter, 120,000 bytes of
  // values, so a commit replaces everything the previous one wrote and a mix of rounds shows at
  // once.
  auto pairs = [](char fill) {
    testing::Pairs written;
    for (int i = 0; i < 400; ++i) written.emplace_back("k" + std::to_string(i), std::string(300, fill));
    return written;
  };
  const auto first = pairs('a');
  ASSERT_TRUE(write_pairs(db, first, CommitDurability::Durable));
  const Contents old_contents(first.begin(), first.end());
  // Lives outside the block below, so it is all that remains of the first snapshot once that
  // block's table and transaction are destroyed.
  std::optional<DataRange> walk;
  {
    auto reader = db.begin_read();
    ASSERT_TRUE(reader);
    auto table = reader->open_data_table();
    ASSERT_TRUE(table);
    auto range = table->iter();
    ASSERT_TRUE(range);
    walk.emplace(std::move(*range));
  }
  std::optional<ReadTxn> reader;
  std::optional<TableReader> table;
  const auto round_pairs = [&](int round) { return pairs(static_cast<char>('a' + round % 26)); };
  for (int round = 1; round < 40; ++round) {
    // Rounds 4, 8 and so on to 36 are durable. The last, 39, is not, so finding it after the
    // reopen also shows that closing made it durable.
    auto durability = round % 4 ? CommitDurability::NonDurable : CommitDurability::Durable;
    ASSERT_TRUE(write_pairs(db, round_pairs(round), durability));
    // This reader is taken right after round 20 commits, with values of 'a' + 20, which is 'u'.
    // Rounds 21 to 39 then go on beneath it.
    if (round == 20) {
      reader.emplace(db.begin_read().value());
      table.emplace(reader->open_data_table().value());
    }
  }
  Contents walked;
  for (;;) {
    // The result has two layers: a failed outer one is a read error and fails the test, an empty
    // inner one is the end of the walk.
    auto next = walk->next();
    ASSERT_TRUE(next);
    if (!*next) break;
    walked.insert(std::move(**next));
  }
  EXPECT_EQ(walked, old_contents);
  // With the walk gone, only `reader` and `table` still hold a snapshot, so the refused open
  // further down is down to them.
  walk.reset();

  ASSERT_TRUE(db.close());
  const auto held = round_pairs(20);
  EXPECT_EQ(read_all(*table), Contents(held.begin(), held.end()));
  EXPECT_FALSE(DatabaseHandle::open(path));  // the reader still holds the file
  table.reset();
  reader.reset();
  auto reopened = DatabaseHandle::open(path);
  ASSERT_TRUE(reopened);
  // Round 39 wraps round the alphabet: 39 % 26 is 13, so the values are filled with 'n'.
  const auto last = round_pairs(39);
  EXPECT_EQ(read_all(*reopened), Contents(last.begin(), last.end()));
}

// Readers of one state share its id; a commit, durable or not, makes a new
// one, an aborted write none.
TEST_F(TransactionSemantics, SnapshotIdsNameTheStateAReaderSees) {
  ASSERT_TRUE(write_pairs(db, {{"k", "1"}}, CommitDurability::Durable));
  auto first = db.begin_read();
  auto same = db.begin_read();
  ASSERT_TRUE(first && same);
  EXPECT_EQ(first->snapshot_id(), same->snapshot_id());
  std::uint64_t previous = first->snapshot_id();
  // `previous` moves on with each pass, so the non-durable commit has to raise the id by itself
  // and the durable one has to raise it again.
  for (auto durability : {CommitDurability::NonDurable, CommitDurability::Durable}) {
    ASSERT_TRUE(write_pairs(db, {{"k", "2"}}, durability));
    auto later = db.begin_read();
    ASSERT_TRUE(later);
    EXPECT_GT(later->snapshot_id(), previous);
    previous = later->snapshot_id();
  }
  ASSERT_TRUE(db.begin_write()->abort());
  EXPECT_EQ(db.begin_read()->snapshot_id(), previous);
  // Both readers have been held since before the two commits and still agree with each other.
  EXPECT_EQ(first->snapshot_id(), same->snapshot_id());
}

TEST_F(TransactionSemantics, AbortedAndDroppedWritesLeaveNoTrace) {
  ASSERT_TRUE(write_pairs(db, {{"keep", "1"}}, CommitDurability::Durable));
  const auto size = testing::file_size(path);
  // The first pass aborts by call; the second lets the transaction go out of scope uncommitted.
  // Both must give the same result.
  for (bool explicit_abort : {true, false}) {
    {
      // The inner block ends the transaction before the read below, which in the second pass is
      // the only thing that aborts it.
      auto txn = db.begin_write();
      ASSERT_TRUE(txn);
      auto table = txn->open_data_table();
      ASSERT_TRUE(table);
      for (int i = 0; i < 2000; ++i) ASSERT_TRUE(table->insert("junk" + std::to_string(i), std::string(100, 'j')));
      table->close();
      if (explicit_abort) {
        ASSERT_TRUE(txn->abort());
      }
    }
    EXPECT_EQ(read_all(db), (Contents{{"keep", "1"}}));
  }
  // The aborted pages are free again: the same work committed does not grow
  // the file beyond what one such transaction needs.
  testing::Pairs junk;
  for (int i = 0; i < 2000; ++i) junk.emplace_back("junk" + std::to_string(i), std::string(100, 'j'));
  ASSERT_TRUE(write_pairs(db, junk, CommitDurability::Durable));
  const auto after_commit = testing::file_size(path);
  // The junk is 200,000 bytes of values and 14,890 of keys, so 2 MiB leaves almost ten times its
  // size for page overhead and for how the file grows.
  EXPECT_LE(after_commit, size + 2 * 1024 * 1024);
}

TEST_F(TransactionSemantics, NonDurableCommitIsVisibleButDoesNotReachTheHeader) {
  ASSERT_TRUE(write_pairs(db, {{"durable", "1"}}, CommitDurability::Durable));
  ASSERT_TRUE(write_pairs(db, {{"fast", "2"}}, CommitDurability::NonDurable));
  EXPECT_EQ(read_all(db), (Contents{{"durable", "1"}, {"fast", "2"}}));
  // Reads the file beside the open handle, so what the store knows only in memory does not count.
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(DatabaseHeader::kSize);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto on_disk = DatabaseHeader::from_bytes(bytes);
  ASSERT_TRUE(on_disk);
  // The store's own latest id includes the non-durable commit, while the header still names an
  // older one, hence strictly less.
  auto latest = db.core().store()->last_committed_txn_id();
  ASSERT_TRUE(latest);
  EXPECT_LT(on_disk->primary().transaction_id, *latest);
}

// The last durability set before the commit decides; DurableTwoPhase leaves
// its two-phase flag set whatever follows.
TEST_F(TransactionSemantics, LastDurabilitySetDecidesTheCommit) {
  using D = CommitDurability;
  // `durable` says whether the commit must move the primary transaction id in the file's header.
  // `two_phase` is compared only when it does, since otherwise the header still describes the
  // commit before.
  struct Case {
    std::vector<D> calls;
    bool durable;
    bool two_phase;
  };
  // The empty list covers the default, which is a durable commit without two phases.
  const Case cases[] = {
      {{}, true, false},
      {{D::NonDurable, D::Durable}, true, false},
      {{D::Durable, D::NonDurable}, false, false},
      {{D::DurableTwoPhase, D::Durable}, true, true},
      {{D::DurableTwoPhase, D::NonDurable}, false, false},
      {{D::DurableRelaxed}, true, false},
  };
  auto header_on_disk = [&] {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(DatabaseHeader::kSize);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return *DatabaseHeader::from_bytes(bytes);
  };
  int n = 0;
  for (const auto& c : cases) {
    // Brings the header up to date before each case. Without it, a case after a non-durable one
    // would start from a header that lags behind.
    ASSERT_TRUE(write_pairs(db, {{"settle", std::to_string(n)}}, D::Durable));
    const auto before = header_on_disk();
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    for (D d : c.calls) txn->set_durability(d);
    auto table = txn->open_data_table();
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->insert("k", std::to_string(n)));
    table->close();
    ASSERT_TRUE(txn->commit());
    const auto after = header_on_disk();
    SCOPED_TRACE(n);
    // Compares two booleans, so a header that moves after a non-durable commit fails just like one
    // that stays put after a durable commit.
    EXPECT_EQ(after.primary().transaction_id != before.primary().transaction_id, c.durable);
    if (c.durable) {
      EXPECT_EQ(after.two_phase_commit, c.two_phase);
    }
    // Visibility does not depend on durability: the new value is read back in each case, whether
    // or not the header moved.
    EXPECT_EQ(read_all(db).at("k"), std::to_string(n));
    ++n;
  }
}

TEST_F(TransactionSemantics, DurabilityLevelsAllCommit) {
  int n = 0;
  // The two-phase level comes last on purpose, because the check after the loop asks the store
  // about it once all four commits are done.
  for (auto durability : {CommitDurability::NonDurable, CommitDurability::DurableRelaxed, CommitDurability::Durable,
                          CommitDurability::DurableTwoPhase}) {
    ASSERT_TRUE(write_pairs(db, {{"k" + std::to_string(n), "v"}}, durability));
    ++n;
  }
  EXPECT_EQ(read_all(db).size(), 4u);
  EXPECT_TRUE(db.core().store()->used_two_phase_commit());
}

TEST_F(TransactionSemantics, ReadBeforeFirstCommitSaysDataDoesNotExist) {
  auto open_writer = db.begin_write();
  ASSERT_TRUE(open_writer);
  ASSERT_TRUE(open_writer->open_data_table());
  // Beginning a read does not wait for the open writer. The writer's table is uncommitted, so
  // opening it here is an error and not an empty table.
  auto reader = db.begin_read();
  ASSERT_TRUE(reader);
  auto table = reader->open_data_table();
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().text(), "Table 'data' does not exist");
}

TEST_F(TransactionSemantics, SecondOpenOfDataNamesTheFirstCallSite) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  auto first = txn->open_data_table();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->insert("a", "1"));
  auto second = txn->open_data_table();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text().starts_with("Table 'data' already opened at: ")) << second.error().text();
  // The message must carry the place of the first open in this very file, so the call site is
  // taken from the caller and not from inside the library.
  EXPECT_NE(second.error().text().find("transaction_semantics_test.cpp:"), std::string::npos);
  // Closing the first table allows another open in the same transaction, and the third table sees
  // the pair inserted through the first.
  first->close();
  auto third = txn->open_data_table();
  ASSERT_TRUE(third);
  auto seen = third->get("a");
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "1");
}

TEST_F(TransactionSemantics, TableOperationsSeeTheTransactionsOwnChanges) {
  ASSERT_TRUE(write_pairs(db, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, CommitDurability::Durable));
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  auto table = txn->open_data_table();
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->insert("bb", "22"));
  auto removed = table->remove("a");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // Removing an absent key succeeds and reports false; it is not an error.
  removed = table->remove("zz");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  // Three committed pairs, plus "bb", minus "a"; the failed removal of "zz" changes nothing.
  EXPECT_EQ(table->len(), 3u);
  // The start bound is inclusive, and "bb" sorts between "b" and "c" because a prefix comes before
  // the longer key.
  auto range = table->range_from("b");
  ASSERT_TRUE(range);
  std::vector<std::string> keys;
  while (true) {
    auto entry = range->next();
    ASSERT_TRUE(entry);
    if (!*entry) break;
    keys.push_back((*entry)->first);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "bb", "c"}));
}

// Reads into a caller's buffer and walks as views give what the copying
// forms give, in a write transaction (its own changes) and a read one.
TEST_F(TransactionSemantics, BufferReadsAndViewWalksMatchTheCopies) {
  // The values run from empty to 5000 bytes, so the reused buffer has to shrink as well as grow.
  ASSERT_TRUE(write_pairs(db, {{"a", "1"}, {"b", std::string(5000, 'x')}, {"c", ""}}, CommitDurability::Durable));
  auto check = [](auto& table, const Contents& expected) {
    // A lookup that finds nothing must leave the caller's buffer as it was, which this starting
    // text makes visible.
    std::string out = "kept";
    auto absent = table.get_into("zz", out);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    EXPECT_EQ(out, "kept");
    Contents viewed;
    auto range = table.iter();
    ASSERT_TRUE(range);
    // An error ends this loop just as the end of the tree does, and then shows as missing pairs in
    // the comparison after it. Key and value are copied out before next_view is called again.
    for (auto view = range->next_view(); view && *view; view = range->next_view()) {
      auto found = table.get_into((*view)->key, out);
      ASSERT_TRUE(found && *found);
      EXPECT_EQ(out, (*view)->value);
      viewed.emplace((*view)->key, (*view)->value);
    }
    EXPECT_EQ(viewed, expected);
  };
  {
    auto txn = db.begin_write();
    auto table = txn->open_data_table();
    ASSERT_TRUE(table->insert("bb", "22"));
    check(*table, {{"a", "1"}, {"b", std::string(5000, 'x')}, {"bb", "22"}, {"c", ""}});
  }
  // The write transaction above ended without a commit, so this check expects the three committed
  // pairs and no "bb".
  auto txn = db.begin_read();
  auto table = txn->open_data_table();
  check(*table, read_all(db));
}

// Text that is not UTF-8 is refused before anything is written, and the
// refusal leaves the transaction usable: its other writes commit.
TEST_F(TransactionSemantics, InsertsOfTextThatIsNotUtf8AreRefused) {
  struct Case {
    const char* what;
    std::string key, value;
    const char* refused;
  };
  // In order: 80 has no lead byte; E2 82 lacks its third byte; C0 AF spells "/" in two bytes
  // instead of one; ED A0 80 would be U+D800; F4 90 80 80 would be U+110000, one past the last
  // code point.
  const Case cases[] = {
      {"a lone continuation byte in the key", "k\x80", "v", "key"},
      {"a truncated sequence in the value", "k", "v\xE2\x82", "value"},
      {"an overlong form", "k", "\xC0\xAF", "value"},
      {"a surrogate", "\xED\xA0\x80", "v", "key"},
      {"a code point past U+10FFFF", "k", "\xF4\x90\x80\x80", "value"},
  };
  for (const Case& c : cases) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    auto table = txn->open_data_table();
    ASSERT_TRUE(table);
    auto refused = table->insert(c.key, c.value);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().text(), std::string("The ") + c.refused + " being inserted is not valid UTF-8") << c.what;
    // Uses the table that has just refused an insert. The value differs from case to case, so
    // reading it back proves that this case's commit went through.
    ASSERT_TRUE(table->insert("kept", c.what));
    // Valid text of two, three and four bytes per character must pass the same check.
    ASSERT_TRUE(table->insert("ключ", "値 \xF0\x9F\x94\x91"));
    table->close();
    ASSERT_TRUE(txn->commit()) << c.what;
    const Contents after = read_all(db);
    EXPECT_EQ(after.count(c.key), 0u) << c.what;
    EXPECT_EQ(after.at("kept"), c.what);
  }
}

// Readers on other threads always see one whole commit, while the writer's
// commits free and reuse the pages of older snapshots.
TEST_F(TransactionSemantics, ConcurrentReadersSeeWholeCommits) {
  auto round_pairs = [](int round) {
    testing::Pairs pairs;
    // Within a round all 50 values are equal, so a reader can spot a mix of two commits without
    // knowing which round it sees.
    for (int i = 0; i < 50; ++i) pairs.emplace_back("k" + std::to_string(i), std::string(300, 'a' + round % 26));
    return pairs;
  };
  ASSERT_TRUE(write_pairs(db, round_pairs(0), CommitDurability::Durable));
  std::atomic<bool> done{false};
  // Readers count mismatches instead of asserting, and the main thread checks the total after
  // joining them.
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const auto seen = read_all(db);
        if (seen.size() != 50) ++torn;
        for (const auto& [k, v] : seen) {
          if (v != seen.begin()->second) ++torn;
        }
      }
    });
  }
  for (int round = 1; round < 150; ++round) {
    auto durability = round % 3 ? CommitDurability::NonDurable : CommitDurability::Durable;
    ASSERT_TRUE(write_pairs(db, round_pairs(round), durability));
  }
  // Readers loop until this is set, so it has to come before the joins.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// A close while another thread's write transaction is open waits for it to
// end and then makes every commit durable: the non-durable one before it and,
// when the writer commits non-durably, the writer's own. A close on the
// thread of the open writer cannot wait and says so.
TEST_F(TransactionSemantics, CloseWaitsForTheLiveWriterAndKeepsNonDurableCommits) {
  enum class End { Abort, CommitNonDurably };
  // Covers both ways to close, destroying the handle and calling close, each with a writer that
  // aborts and one that commits. The four files are close-00, close-01, close-10 and close-11.
  for (bool drop : {false, true}) {
    for (End end : {End::Abort, End::CommitNonDurably}) {
      const std::string file = dir.file("close-" + std::to_string(drop) + std::to_string(static_cast<int>(end)));
      std::optional<DatabaseHandle> handle = testing::open_or_die(file);
      ASSERT_TRUE(write_pairs(*handle, {{"durable", "1"}}, CommitDurability::Durable));
      ASSERT_TRUE(write_pairs(*handle, {{"acknowledged", "2"}}, CommitDurability::NonDurable));
      std::atomic<bool> begun{false}, closing{false};
      std::thread writer([&] {
        auto txn = handle->begin_write();
        ASSERT_TRUE(txn);
        begun = true;
        while (!closing) std::this_thread::yield();
        // `closing` is set just before the main thread closes, so the pause lets it get into the
        // close while this transaction is still open.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Returning drops the transaction uncommitted, which aborts it.
        if (end == End::Abort) return;
        txn->set_durability(CommitDurability::NonDurable);
        auto table = txn->open_data_table();
        ASSERT_TRUE(table);
        ASSERT_TRUE(table->insert("writer", "3"));
        table->close();
        ASSERT_TRUE(txn->commit());
      });
      while (!begun) std::this_thread::yield();
      // Set only after `begun`, so the writer's transaction is certain to be open when the close
      // starts.
      closing = true;
      if (drop) {
        handle.reset();
      } else {
        auto closed = handle->close();
        EXPECT_TRUE(closed) << closed.error().text();
      }
      writer.join();
      handle.reset();
      Contents expected{{"durable", "1"}, {"acknowledged", "2"}};
      if (end == End::CommitNonDurably) expected.emplace("writer", "3");
      // Opens the file anew, so the pairs must have reached it and not just the memory of the old
      // handle.
      EXPECT_EQ(read_all(testing::open_or_die(file)), expected) << "drop " << drop;
    }
  }
  ASSERT_TRUE(write_pairs(db, {{"k", "v"}}, CommitDurability::NonDurable));
  // This writer lives on the thread that calls close, which could only wait for itself; the close
  // has to return an error instead.
  auto own = db.begin_write();
  ASSERT_TRUE(own);
  EXPECT_FALSE(db.close());
}

}  // namespace
}  // namespace zelk
